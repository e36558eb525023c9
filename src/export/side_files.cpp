#include "src/export/side_files.hpp"

#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>

#include "lib/integrity/hashing.hpp"
#include "lib/platform/atomic_file.hpp"
#include "lib/platform/csv.hpp"
#include "lib/platform/utf.hpp"
#include "lib/uicore/utc_text.hpp"

namespace halvoren::exports {

namespace fs = std::filesystem;

namespace {

// The first `n` Unicode scalar values of UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::string generated_text(std::int64_t unix_seconds) {
  return uicore::civil_text(uicore::civil_from_unix(unix_seconds < 0 ? 0 : static_cast<std::uint64_t>(unix_seconds)));
}

constexpr std::string_view kMboxVerification =
    "1. Recompute SHA-256 of the source PST/OST file:\n"
    "\n"
    "certutil -hashfile <source.pst> SHA256\n"
    "\n"
    "The result must match the Source SHA-256 above. A mismatch means\n"
    "either the source file was altered after this export, or the wrong\n"
    "file is being verified.\n"
    "\n";

}  // namespace

std::string line_breaks_to_spaces(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

fs::path side_file_path(const fs::path& output, std::string_view suffix) {
  const std::string name = platform::sanitize_utf8(output.filename().string());
  return output.parent_path() / (name + std::string(suffix));
}

std::string report_head(const ExportReportDetails& d, const ReportFacts& f) {
  const bool pst = f.variant == ReportVariant::Pst;
  std::string o;
  o += "HALVOREN PST VIEWER \u00b7 FORENSIC EXPORT REPORT\n";
  o += std::string(44, '=') + "\n\n";
  o += fmt::format("Tool:           Halvoren PST Viewer {}\n", d.program_version);
  o += fmt::format("Session ID:     {}\n", d.session_id);
  o += fmt::format("Generated:      {}\n\n", generated_text(f.generated_unix));
  o += "Source evidence\n---------------\n";
  o += fmt::format("Path:           {}\n", d.source_path);
  if (f.source_size) o += fmt::format("Size:           {} bytes\n", *f.source_size);
  if (d.source_sha256) o += fmt::format("SHA-256:        {}\n", *d.source_sha256);
  else o += "SHA-256:        (not available; computation in progress when export started)\n";
  o += "\nExport\n------\n";
  if (pst) o += "Format:         Outlook PST (Unicode, NDB v23)\n";
  o += fmt::format("Folder:         {}\n", d.folders);
  o += fmt::format("Output:         {}\n", f.output_path.string());
  o += fmt::format("Output size:    {} bytes\n", f.output_size);
  o += fmt::format("Output SHA-256: {}\n", f.output_sha256);
  if (pst && f.stubs > 0)
    o += fmt::format("Messages:       {} (including {} metadata-only stub(s) whose original could not be read from "
                     "the source or written to the PST)\n",
                     f.messages, f.stubs);
  else
    o += fmt::format("Messages:       {}\n", f.messages);
  if (d.withheld_summary) o += fmt::format("Withheld:       {}\n", *d.withheld_summary);
  if (pst && f.stubs > 0) {
    o += "\nMessages preserved as metadata-only stubs\n";
    o += std::string(41, '-') + "\n";
    o += "These contents-table rows could not be exported whole: the message object could\n"
         "not be read from the source (commonly OST sync stubs such as \"Pending Message\n"
         "Delete Data\"), its attachments could not be read, or the PST writer could not\n"
         "write it. Each was written into the output PST as a stub carrying its row\n"
         "metadata and the reason, and ALSO dumped to the sidecar file\n"
         "<output>.unexported.csv. Nothing was dropped.\n\n";
  }
  return o;
}

std::string report_stub_lines(const UnexportedRow& u) {
  return fmt::format("[{:>5}] node=0x{:08X}  {}\n        reason: {}\n", u.index, u.node_id,
                     first_chars(line_breaks_to_spaces(u.subject), 80), u.reason);
}

std::string report_rows_head() {
  return "\nPer-message integrity (SHA-256 of canonical EML serialization)\n" + std::string(62, '-') + "\n";
}

std::string report_row_line(const IntegrityRow& r) {
  return fmt::format("[{:>5}] {}  {}  <{}>  {}\n", r.index, r.hash, r.date.empty() ? "0000-00-00 00:00:00" : r.date,
                     r.sender.empty() ? "(no sender)" : r.sender, first_chars(line_breaks_to_spaces(r.subject), 80));
}

std::string report_tail(ReportVariant variant) {
  const bool pst = variant == ReportVariant::Pst;
  std::string o;
  o += "\nVerification procedure\n";
  o += std::string(22, '-') + "\n";
  o += kMboxVerification;
  if (pst) {
    o += "2. Recompute SHA-256 of the output PST file:\n\n"
         "certutil -hashfile <output.pst> SHA256\n\n"
         "The result must match the Output SHA-256 above. A mismatch means\n"
         "the export file has been altered since generation.\n\n"
         "3. Per-message hashes are computed over each message's canonical EML\n"
         "serialization (the same value the mbox export records), so they are\n"
         "stable across export formats and reproducible from an unmodified\n"
         "source file.\n";
  } else {
    o += "2. Recompute SHA-256 of the output mbox file:\n\n"
         "certutil -hashfile <output.mbox> SHA256\n\n"
         "The result must match the Output SHA-256 above. A mismatch means\n"
         "the export file has been altered since generation.\n\n"
         "3. Per-message hashes are reproducible: re-running this export\n"
         "against an unmodified source file will produce the same hashes.\n\n"
         "Note: mbox members use mboxrd \"From \" quoting. A leading '>' is\n"
         "added to any message-body line matching >*From  so it is not misread\n"
         "as a message separator. To verify a single member's SHA-256 above,\n"
         "strip one leading '>' from each such line first; the result is the\n"
         "canonical message the hash was computed over.\n";
  }
  o += "\nForensic guarantees\n";
  o += std::string(19, '-') + "\n";
  o += "- Halvoren PST Viewer is a read-only viewer. It opens source PST/OST\n"
       "files for reading and does not write back to them.\n";
  if (pst)
    o += "- The PST writer ONLY ever creates a NEW output file; it never opens\n"
         "an existing PST for write.\n";
  o += "- All hashing is performed locally; no message content is transmitted\n"
       "off this machine.\n";
  return o;
}

std::string export_report_text(const ExportReportDetails& d, const ReportFacts& f,
                               const std::vector<IntegrityRow>& rows, const std::vector<UnexportedRow>& stubs) {
  std::string o = report_head(d, f);
  if (f.variant == ReportVariant::Pst && f.stubs > 0)
    for (const UnexportedRow& u : stubs) o += report_stub_lines(u);
  o += report_rows_head();
  for (const IntegrityRow& r : rows) o += report_row_line(r);
  o += report_tail(f.variant);
  return o;
}

std::string unexported_csv_line(const UnexportedRow& u, const ListedRow* r) {
  return fmt::format("{},0x{:08X},{},{},{},{},{},{}\n", u.index, u.node_id,
                     r ? platform::csv_field(uicore::filetime_text(r->received)) : "",
                     r ? platform::csv_field(r->sender) : "", r ? platform::csv_field(r->display_to) : "",
                     r ? platform::csv_field(r->subject) : "", r && r->has_attachment ? "yes" : "no",
                     platform::csv_field(u.reason));
}

std::string unexported_csv_text(const std::vector<ListedRow>& list, const std::vector<UnexportedRow>& rows) {
  std::string o(kUnexportedCsvHeader);
  for (const UnexportedRow& u : rows) {
    const std::size_t at = u.index == 0 ? 0 : u.index - 1;
    o += unexported_csv_line(u, at < list.size() ? &list[at] : nullptr);
  }
  return o;
}

std::optional<std::string> write_text_file(const fs::path& path, std::string_view text) {
  auto w = platform::AtomicFileWriter::open(path);
  if (!w) return w.error();
  if (auto r = w->write(text); !r) return r.error();
  if (auto r = w->commit(); !r) return r.error();
  return std::nullopt;
}

std::optional<std::string> write_unexported_csv(const fs::path& output, const std::vector<ListedRow>& list,
                                                const std::vector<UnexportedRow>& rows) {
  if (auto e = write_text_file(side_file_path(output, ".unexported.csv"), unexported_csv_text(list, rows)))
    return "write unexported csv: " + *e;
  return std::nullopt;
}

std::string withheld_csv_line(std::string_view source_archive, const WithheldRow& w,
                              const std::optional<std::string>& date_label) {
  const std::string date_reason = "received before " + date_label.value_or("the date limit");
  std::string reason;
  if (w.marked && w.before_cutoff) reason = "marked; " + date_reason;
  else if (w.marked) reason = "marked";
  else if (w.before_cutoff) reason = date_reason;
  return fmt::format("{},{},{},{},{},{},{},{},{}\r\n", platform::csv_field(source_archive),
                     platform::csv_field(w.folder), uicore::filetime_text(w.received), platform::csv_field(w.from),
                     platform::csv_field(w.to), platform::csv_field(w.subject), w.has_attachments ? "yes" : "no",
                     platform::csv_field(w.item_id), platform::csv_field(reason));
}

std::string withheld_csv_text(std::string_view source_archive, const std::vector<WithheldRow>& rows,
                              const std::optional<std::string>& date_label) {
  std::string o(kWithheldCsvHeader);
  for (const WithheldRow& w : rows) o += withheld_csv_line(source_archive, w, date_label);
  return o;
}

std::optional<std::string> write_withheld_csv(const fs::path& list_path, std::string_view source_archive,
                                              const std::vector<WithheldRow>& rows,
                                              const std::optional<std::string>& date_label, std::string* sha256) {
  const std::string text = withheld_csv_text(source_archive, rows, date_label);
  if (auto e = write_text_file(list_path, text)) return fmt::format("write withheld list {}: {}", list_path.string(), *e);
  if (sha256) *sha256 = integrity::sha256_hex(text);
  return std::nullopt;
}

ExportSideFiles::ExportSideFiles(ReportVariant variant, ExportReportDetails details, fs::path output, Spool rows,
                                 Spool stubs, Spool unexported)
    : variant_(variant),
      details_(std::move(details)),
      output_(std::move(output)),
      rows_(std::move(rows)),
      stub_lines_(std::move(stubs)),
      unexported_(std::move(unexported)) {}

std::expected<ExportSideFiles, std::string> ExportSideFiles::create(ReportVariant variant, ExportReportDetails details,
                                                                    fs::path output) {
  auto rows = Spool::create();
  if (!rows) return std::unexpected(rows.error());
  auto stubs = Spool::create();
  if (!stubs) return std::unexpected(stubs.error());
  auto unexported = Spool::create();
  if (!unexported) return std::unexpected(unexported.error());
  return ExportSideFiles(variant, std::move(details), std::move(output), std::move(*rows), std::move(*stubs),
                         std::move(*unexported));
}

std::expected<void, std::string> ExportSideFiles::add(const IntegrityRow& row) {
  ++messages_;
  return rows_.append(report_row_line(row));
}

std::expected<void, std::string> ExportSideFiles::add_stub(const UnexportedRow& stub, const ListedRow& listed) {
  ++stubs_;
  if (auto r = stub_lines_.append(report_stub_lines(stub)); !r) return r;
  return unexported_.append(unexported_csv_line(stub, &listed));
}

std::string side_file_hashes(const ExportSummary& s) {
  std::string out;
  if (!s.report_sha256.empty()) out += " report_sha256=" + s.report_sha256;
  if (!s.unexported_sha256.empty()) out += " unexported_sha256=" + s.unexported_sha256;
  return out;
}

std::expected<ExportSummary, std::string> ExportSideFiles::finish(std::uint64_t output_size,
                                                                  const std::string& output_sha256) {
  ExportSummary s;
  s.output_path = output_;
  s.report_path = side_file_path(output_, ".report.txt");
  s.output_sha256 = output_sha256;
  s.messages = messages_;
  s.stubs = stubs_;
  ReportFacts facts;
  facts.variant = variant_;
  struct stat st {};
  if (::stat(details_.source_path.c_str(), &st) == 0) facts.source_size = static_cast<std::uint64_t>(st.st_size);
  facts.output_path = output_;
  facts.output_size = output_size;
  facts.output_sha256 = output_sha256;
  facts.messages = messages_;
  facts.stubs = stubs_;
  facts.generated_unix =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  {
    auto w = platform::AtomicFileWriter::open(s.report_path);
    if (!w) return std::unexpected("write report: " + w.error());
    integrity::Sha256 hash;
    const auto put = [&](std::string_view piece) {
      hash.update(piece);
      return w->write(piece);
    };
    std::expected<void, std::string> r = put(report_head(details_, facts));
    if (r && variant_ == ReportVariant::Pst && stubs_ > 0) r = stub_lines_.copy_to(put);
    if (r) r = put(report_rows_head());
    if (r) r = rows_.copy_to(put);
    if (r) r = put(report_tail(variant_));
    if (r) r = w->commit();
    if (!r) return std::unexpected("write report: " + r.error());
    s.report_sha256 = hash.finish_hex();
  }
  if (stubs_ > 0) {
    auto w = platform::AtomicFileWriter::open(side_file_path(output_, ".unexported.csv"));
    if (!w) return std::unexpected("write unexported csv: " + w.error());
    integrity::Sha256 hash;
    const auto put = [&](std::string_view piece) {
      hash.update(piece);
      return w->write(piece);
    };
    std::expected<void, std::string> r = put(kUnexportedCsvHeader);
    if (r) r = unexported_.copy_to(put);
    if (r) r = w->commit();
    if (!r) return std::unexpected("write unexported csv: " + r.error());
    s.unexported_sha256 = hash.finish_hex();
  }
  return s;
}

std::expected<WithheldListWriter, std::string> WithheldListWriter::create(std::string source_archive,
                                                                          std::optional<std::string> date_label) {
  auto lines = Spool::create();
  if (!lines) return std::unexpected(lines.error());
  return WithheldListWriter(std::move(source_archive), std::move(date_label), std::move(*lines));
}

std::expected<void, std::string> WithheldListWriter::add(const WithheldRow& row) {
  ++count_;
  marked_ += row.marked ? 1 : 0;
  early_ += row.before_cutoff ? 1 : 0;
  return lines_.append(withheld_csv_line(source_, row, label_));
}

std::expected<std::string, std::string> WithheldListWriter::commit(const fs::path& list_path) {
  const auto failed = [&](const std::string& e) {
    return std::unexpected(fmt::format("write withheld list {}: {}", list_path.string(), e));
  };
  auto w = platform::AtomicFileWriter::open(list_path);
  if (!w) return failed(w.error());
  integrity::Sha256 hash;
  const auto put = [&](std::string_view piece) {
    hash.update(piece);
    return w->write(piece);
  };
  std::expected<void, std::string> r = put(kWithheldCsvHeader);
  if (r) r = lines_.copy_to(put);
  if (r) r = w->commit();
  if (!r) return failed(r.error());
  return hash.finish_hex();
}

}  // namespace halvoren::exports
