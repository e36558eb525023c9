/*
 * Counts an archive's messages and attachments and adds up their bytes, then renders the totals as
 * a status line or a full text summary. A first pass walks the folders and collects their message
 * rows, which fixes the total; a second pass opens the messages in that same order. The number of
 * messages checked doubles as the resume position, so a continued count depends on the archive and
 * the walk order being unchanged. Failures on single messages or attachments are collected as
 * issues in the totals and do not stop the count.
 */
#include "src/features/archive_tools/core/census.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "lib/mapi/property_tags.hpp"
#include "lib/platform/utf.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::archive_tools {

namespace fs = std::filesystem;

namespace {

constexpr std::int32_t kMsgFlagHasAttach = 0x10;

// A missing property or one of another kind counts as no flag; the kind is checked before the
// integer is read. A value of 0x12 has the bit set, 0x02 does not.
bool has_attach_flag(const bodies::MessagePropertySource& p) {
  const bodies::MessageProperty* v = p.find(mapi::prop::kMessageFlags);
  return v && v->kind == bodies::MessagePropertyKind::Integer32 && (v->integer & kMsgFlagHasAttach);
}

}  // namespace

// An error comes back only when the archive cannot be stat'ed or opened, or when the resumed
// totals do not fit it. A cancel is a normal result with `cancelled` set, so the partial totals
// can be passed back as `resume`.
std::expected<ArchiveInventory, std::string> measure_archive_inventory(const CensusInput& in,
                                                                       const platform::CancelFlag& cancel,
                                                                       const InventoryProgress& progress) {
  struct stat st {};
  if (::stat(in.path.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
  const std::int64_t modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  const bool exact = in.mode == CountMode::ExactSizes;
  if (in.resume) {
    // Resuming skips messages by position, which means nothing if the archive differs. Totals
    // without a recorded modification time are refused too.
    if (in.resume->source_size != size || !in.resume->source_modified || *in.resume->source_modified != modified)
      return std::unexpected(std::string(kArchiveChanged));
    // Quick and exact totals cannot be mixed, because a quick count leaves the measured bytes at
    // zero for the messages it has passed.
    if (in.resume->exact_sizes != exact) return std::unexpected(std::string(kModeChanged));
  }
  auto opened = in.open();
  if (!opened) return std::unexpected(evidence::evidence_error_text(opened.error()));
  evidence::EvidenceSource& source = **opened;
  // The folder walk: every folder from the root with its listed rows.
  const auto& folders = source.folders_from(evidence::WalkFrom::Root);
  std::vector<std::vector<evidence::SourceRow>> rows(folders.size());
  const evidence::WalkSummary walk = evidence::walk_messages(
      source,
      [&](std::size_t folder, const evidence::SourceRow& row) {
        // Rows are kept per folder so that the counting pass can visit them in folder order; an
        // index outside the list has no slot and is dropped.
        if (folder < rows.size()) rows[folder].push_back(row);
      },
      cancel, evidence::WalkFrom::Root);
  if (walk.cancelled) {
    ArchiveInventory t = in.resume ? *in.resume : ArchiveInventory{};
    t.cancelled = true;
    // Fresh totals still record size, time and mode, since a later resume compares all three.
    // `walked` stays false, which tells that resume to take over the folder count and issues.
    if (!in.resume) {
      t.source_size = size;
      t.source_modified = modified;
      t.exact_sizes = exact;
    }
    if (progress) progress(t);
    return t;
  }
  ArchiveInventory t;
  std::vector<std::string> walk_issues = walk.notes;
  // An unread root goes first in the list, ahead of the walk's own notes.
  if (auto why = source.root_not_read()) walk_issues.insert(walk_issues.begin(), "root folder: " + *why);
  if (in.resume) {
    t = *in.resume;
    // Totals cancelled during their folder walk have no folder count or
    // walk issues yet: this walk's are taken.
    if (!t.walked) {
      t.folders = walk.folders;
      t.read_issues.insert(t.read_issues.begin(), walk_issues.begin(), walk_issues.end());
    }
  } else {
    t.read_issues = walk_issues;
    t.folders = walk.folders;
    t.source_size = size;
    t.source_modified = modified;
  }
  t.walked = true;
  t.messages_total = walk.messages;
  t.complete = t.cancelled = false;
  t.exact_sizes = exact;
  // A fixed copy, because messages_checked grows during the loop. With 3 messages checked,
  // positions 0 to 2 are skipped and counting goes on at position 3.
  const std::uint64_t skip = t.messages_checked;
  if (progress) progress(t);
  std::uint64_t position = 0;
  for (std::size_t f = 0; f < folders.size() && !t.cancelled; ++f) {
    const std::string folder_path = evidence::folder_path_in(folders, f);
    for (const auto& row : rows[f]) {
      if (position++ < skip) continue;
      // Tested before the message is counted, so the message at hand is the first one a resume
      // handles. An attachment being read is finished first, as the reading loop does not look at
      // the flag.
      if (cancel.cancelled()) {
        t.cancelled = true;
        break;
      }
      // Counted before it is opened: an unreadable message leaves an issue but still advances the
      // position, so a resume does not report it twice.
      ++t.messages_checked;
      const std::string label = folder_path + " / " + row.subject;
      auto m = source.open_message_listing(row.id);
      if (!m) {
        t.read_issues.push_back(fmt::format("{}: {}", label, evidence::evidence_error_text(m.error())));
        if (progress) progress(t);
        continue;
      }
      if (m->attachments_not_read) {
        t.read_issues.push_back(fmt::format("{}: attachments not read: {}", label, *m->attachments_not_read));
      } else if (m->attachments.empty() && has_attach_flag(m->props)) {
        t.read_issues.push_back(label + ": attachment flag set but table unavailable");
      }
      for (std::size_t i = 0; i < m->attachments.size(); ++i) {
        const auto& a = m->attachments[i];
        ++t.attachments;
        if (a.not_read) ++t.unknown_sizes;
        else t.reported_bytes += a.size;
        // A quick count ends here for the attachment; its contents are not opened.
        if (!exact) continue;
        // A missing method is treated like 0, 1 and 6. Other methods are counted as unmeasured
        // without being opened, and no issue is recorded.
        const bool by_value = !a.method || *a.method == 0 || *a.method == 1 || *a.method == 6;
        if (!by_value) {
          ++t.unmeasured_attachments;
          continue;
        }
        auto s = source.open_attachment(row.id, i);
        // An embedded message or an attachment without a reader is merely unmeasured; only a
        // failed open adds an issue.
        if (!s || s->is_message || !s->next) {
          ++t.unmeasured_attachments;
          if (!s)
            t.read_issues.push_back(fmt::format("{}: attachment 0x{:x}: {}", label, a.attachment_id,
                                                evidence::evidence_error_text(s.error())));
          continue;
        }
        std::uint64_t n = 0;
        std::optional<std::string> failed;
        // Reads block by block until an empty block marks the end. The sum is kept in `n` so that
        // a failure halfway adds nothing to measured_bytes.
        for (;;) {
          auto b = s->next();
          if (!b) {
            failed = evidence::evidence_error_text(b.error());
            break;
          }
          if (b->empty()) break;
          n += b->size();
        }
        if (failed) {
          ++t.unmeasured_attachments;
          t.read_issues.push_back(fmt::format("{}: attachment 0x{:x}: {}", label, a.attachment_id, *failed));
        } else {
          t.measured_bytes += n;
        }
      }
      if (!m->attachments.empty()) ++t.messages_with_attachments;
      if (progress) progress(t);
    }
  }
  t.complete = !t.cancelled;
  if (progress) progress(t);
  return t;
}

std::string census_status_line(const ArchiveInventory& t) {
  return fmt::format("{}: {} / {} messages",
                     uicore::translate(t.exact_sizes ? uicore::translatable("Measuring file data")
                                                     : uicore::translatable("Counting from attachment metadata")),
                     t.messages_checked, t.messages_total);
}

std::string archive_summary_text(const ArchiveInventory& t, const fs::path& archive) {
  // Any issue or an unfinished count marks the attachment figures as partial in the text.
  const bool coverage = !t.read_issues.empty() || !t.complete;
  // The cancel is tested first, so cancelled totals are not reported as still in progress.
  const std::string status = t.cancelled   ? "Cancelled - partial totals retained"
                             : t.complete ? "Finished"
                                          : "In progress - partial totals";
  std::string issues;
  for (std::size_t i = 0; i < t.read_issues.size(); ++i) issues += (i ? "\n" : "") + t.read_issues[i];
  // The values fill the placeholders by position, and messages_checked is passed twice because the
  // text shows it twice. A change to the text needs the same change in the argument order.
  return fmt::format(
      "Status: {}\nMessages checked: {} / {}\nArchive: {}\nFolders: {}\nMessages checked: {}\nMessages with "
      "attachments: {}\nAttachments: {}{}\nReported attachment bytes: {}{}\nAttachments with unknown reported size: "
      "{}\nMeasured file payload bytes: {}\nUnmeasured payloads (embedded messages, references, or unreadable): "
      "{}\nCoverage issues: {}\n\nScope: normal messages in all reachable folders, including hidden folders and "
      "inline attachments. Each occurrence counts separately. Embedded messages count as one attachment; their inner "
      "attachments are not counted separately. Associated configuration messages and carved remnants are excluded. "
      "Reported sizes include attachment property values. File payload bytes exclude that metadata; unmeasured "
      "payloads are excluded from this sum. Neither figure is compressed disk usage.\n{}",
      status, t.messages_checked, t.messages_total, platform::sanitize_utf8(archive.string()), t.folders,
      t.messages_checked, t.messages_with_attachments, t.attachments, coverage ? " (partial)" : "", t.reported_bytes,
      coverage || t.unknown_sizes > 0 ? " (known sizes only)" : "", t.unknown_sizes,
      t.exact_sizes ? std::to_string(t.measured_bytes) : std::string("Not measured (metadata-only count)"),
      t.unmeasured_attachments, t.read_issues.size(), issues);
}

}  // namespace halvoren::archive_tools
