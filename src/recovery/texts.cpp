#include "src/recovery/texts.hpp"

#include <fmt/format.h>

#include "lib/platform/utf.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::recovery {

std::string limit_shown_text(std::string_view text, std::size_t limit) {
  const std::u32string u = platform::utf8_to_utf32(text);
  if (u.size() <= limit) return std::string(text);
  const std::string head = platform::utf32_to_utf8(std::u32string_view(u).substr(0, limit));
  return head + "\n" +
         uicore::translate_fill("[... {p0} more characters not shown. Use \"Save raw bytes\" below to take the "
                                "complete fragment, which is the copy to work from.]",
                                {{"p0", std::to_string(u.size() - limit)}});
}

std::string recovered_item_details(const RecoveredItem& item) {
  const RecoveredFields& f = item.fields;
  std::string out;
  auto line = [&](const std::string& l) {
    if (!out.empty()) out += '\n';
    out += l;
  };
  auto tidy = [](std::string_view t) { return checkpoints::tidy_recovered_text(t); };
  line(fmt::format("Method:         {}", method_label(item.method)));
  line(fmt::format("Confidence:     {}", confidence_label(item.confidence)));
  line(fmt::format("Kind:           {}", kind_label(item.kind)));
  line(fmt::format("Source offset:  0x{:08x} ({})", item.source_offset, item.source_offset));
  line(fmt::format("Source size:    {} bytes", item.source_size));
  if (f.subject) line("Subject:        " + checkpoints::recovered_subject_text(*f.subject));
  if (f.from_display) line("From (display): " + tidy(*f.from_display));
  if (f.from_smtp) line("From (SMTP):    " + tidy(*f.from_smtp));
  if (f.to_display) line("To:             " + tidy(*f.to_display));
  if (f.message_id) line("Message-ID:     " + tidy(*f.message_id));
  if (f.original_message_id) line("Original Message-ID: " + tidy(*f.original_message_id));
  if (f.sent_filetime) line(fmt::format("Sent (FILETIME): {}", *f.sent_filetime));
  if (f.received_filetime) line(fmt::format("Received (FILETIME): {}", *f.received_filetime));
  if (!f.attachment_filenames.empty()) line("Attachments:    " + fmt::format("{}", fmt::join(f.attachment_filenames, ", ")));
  auto block = [&](std::string_view label, const checkpoints::RecoveredText& v) {
    if (!v) return;
    const std::string t = tidy(*v);
    line(fmt::format("{} ({} chars):", label, platform::utf8_to_utf32(t).size()));
    line(limit_shown_text(t));
  };
  block("Body preview", f.body_preview);
  block("Headers blob", f.headers_blob);
  if (item.note) line("Note: " + std::string(*item.note));
  return out;
}

std::uint64_t diagnostic_count(const MethodRun& run) {
  std::uint64_t d = 0;
  for (const RecoveredItem& i : run.items) d += i.kind == RecoveredKind::Diagnostic ? 1 : 0;
  return d;
}

std::string run_custody_detail(const MethodRun& run) {
  return fmt::format("items={} bytes_scanned={} elapsed_ms={}", run.items.size(), run.bytes_scanned, run.elapsed_ms);
}

std::string complete_custody_detail(const MethodRun& run) {
  const std::uint64_t d = diagnostic_count(run);
  std::string list;
  for (const auto& [m, n] : run.method_counts) {
    if (!list.empty()) list += ' ';
    list += fmt::format("{}={}", method_label(m), n);
  }
  const std::string gap(22, ' ');
  return fmt::format("artifacts={} diagnostics={}{}scan_incomplete={} bytes_scanned={}{}elapsed_ms={} [{}]",
                     run.items.size() - d, d, gap, run.stopped_early ? "true" : "false", run.bytes_scanned, gap,
                     run.elapsed_ms, list);
}

std::string saved_bytes_name(std::uint64_t offset, std::uint64_t size) {
  return fmt::format("recovered-0x{:08x}-{}b.bin", offset, size);
}

std::string save_custody_detail(std::uint64_t offset, std::uint64_t size, std::uint64_t written,
                                std::string_view sha256) {
  return fmt::format("offset=0x{:08x} size={} written={} sha256={}", offset, size, written, sha256);
}

std::string feed_byte_text(std::uint64_t b) {
  if (b < 1048576ull) return fmt::format("{} KB", b / 1024);
  if (b < 1073741824ull) return fmt::format("{:.1f} MB", static_cast<double>(b) / 1048576.0);
  return fmt::format("{:.1f} GB", static_cast<double>(b) / 1073741824.0);
}

std::string feed_elapsed_text(std::uint64_t s) { return fmt::format("{}:{:02}", s / 60, s % 60); }

std::string scan_time_text(std::uint64_t ms) {
  return fmt::format("{:.1f}s", static_cast<double>(ms) / 1000.0);
}

}  // namespace halvoren::recovery
