/*
 * Runs one bulk extraction on a worker, from choosing the messages to writing the manifest and
 * reporting the end. The three extract_*_attachments entry points settle which messages to visit
 * and how files are numbered, then pass each message through extract_message to extract_one. Those
 * fill one shared Run with rows, failures and coverage lines, from which finish or cancelled_end
 * builds the manifest, so an omission must reach the Run before that point. Progress leaves only
 * as events through the sender, and apply_extraction_event folds them into the state the window
 * shows. The entry points send Started before they visit messages, and each path ends with one
 * Done, Failed or Cancelled.
 */
#include "src/features/attachments/core/extraction.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "lib/integrity/hashing.hpp"
#include "lib/platform/atomic_file.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/utc_text.hpp"
#include "src/attachments/save_names.hpp"
#include "src/evidence/attachment/attachment_content.hpp"
#include "src/evidence/message/message.hpp"

namespace halvoren::attachments_feature {

namespace fs = std::filesystem;
using namespace extraction_event;

namespace {

// Folds ASCII letters only, independent of the locale; the bytes of UTF-8 characters beyond ASCII
// pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Looks at the entry itself without following links, so a link whose target is gone still takes
// its name. A lookup error counts as not taken, which leaves the outcome to the write that
// follows.
bool taken(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// What one worker has written so far.
struct Run {
  // Rows and failures leave with the final event, while not_extracted becomes the manifest's
  // coverage section. A row is added only once its file is written, so the table lists nothing
  // that is absent from the folder.
  std::vector<ExtractionRow> rows;
  std::vector<ExtractionFailure> failures;
  std::vector<std::string> not_extracted;
  std::uint64_t bytes = 0;
  // Used only when the caller gives no fixed number. It moves on after a successful save, so a
  // failed attachment leaves no gap: if number 5 fails, the next file saved is still 0005.
  std::uint64_t next_number = 1;
};

// One attachment: read, filter, numbered name, streamed write with hash.
// False when the cancel flag stopped it.
// `listed`: the attachment as the message lists it (its node id and name
// label a read failure).
bool extract_one(evidence::EvidenceSource& source, std::uint64_t message, std::size_t index,
                 const reading_pane::SourceAttachment& listed, std::string_view where,
                 std::optional<std::uint64_t> number, const fs::path& out, const AttachmentTypeFilter& filter,
                 const platform::CancelFlag& cancel, const ExtractionSender& tx, Run& run) {
  // Records a read failure in three places: the event for the window, the manifest line and the
  // failure list for the custody log. An attachment with node id 0x8025 is labelled "attachment
  // 00008025"; without an id, index 0 becomes "attachment 1".
  const auto read_failed = [&](const std::string& error) {
    const std::string label = listed.attachment_id ? fmt::format("attachment {:08x}", listed.attachment_id)
                                                   : fmt::format("attachment {}", index + 1);
    tx(Skipped{label, "read failed: " + error});
    const std::string named = listed.name.empty() ? label : fmt::format("{} ({})", label, listed.name);
    run.not_extracted.push_back(fmt::format("{} / {}: read failed: {}", where, named, error));
    run.failures.push_back({listed.name.empty() ? label : listed.name, {}, error, true});
  };
  auto content = open_attachment_content(source, message, index, {});
  // True means "go on with the next attachment": a failure is recorded and the run continues, as
  // false is kept for cancellation.
  if (!content) {
    read_failed(content.error());
    return true;
  }
  std::string name = content->file_name;
  // Done before the filter, so the filter judges the name the file will really get: "report"
  // becomes "report.url.txt", which passes Documents by its txt extension but not PdfsOnly. An
  // ending already there in any letter case is not doubled.
  if (content->kind == ContentKind::NoBytes && !lower(name).ends_with(".url.txt")) name += ".url.txt";
  const std::string mime = content->mime_type;
  if (!attachment_passes_type_filter(filter, name, mime)) {
    // A filtered attachment is only reported to the window. It is left out of not_extracted on
    // purpose of the filter's choice, so it does not make the coverage INCOMPLETE.
    tx(Skipped{name, "filtered out: type filter"});
    return true;
  }
  // With a fixed number all attachments of a message share it: message 7 with a.pdf and b.pdf
  // gives 0007__a.pdf and 0007__b.pdf.
  const std::uint64_t n = number ? *number : run.next_number;
  // Choosing a free name and creating the file are separate steps, so another program can take the
  // name in between. Each pass searches the folder again with the same n; collisions on attempts 0
  // to 7 are retried, and the ninth attempt is the last.
  for (int attempt = 0;; ++attempt) {
    const auto rel = extraction_file_name(n, name, out);
    if (!rel) {
      const std::string why = fmt::format("write failed: every numbered name of {} is taken", name);
      tx(Skipped{name, why});
      run.not_extracted.push_back(fmt::format("{} / {}: {}", where, name, why));
      run.failures.push_back({name, {}, why, false});
      return true;
    }
    SavedFile f = write_content(*content, name, out / *rel, WriteMode::NeverReplace, cancel);
    // Both conditions matter: a file completed just as the flag was set has no error, so it goes
    // on to get its row and the manifest still lists it.
    if (cancel.cancelled() && f.error) return false;
    if (f.exists && attempt < 8) {
      // Taken between the choice and the commit: read again, next number.
      auto again = open_attachment_content(source, message, index, {});
      if (again) content = std::move(again);
      continue;
    }
    // Tested before the general error, because bytes can fail to read in mid-stream; that must be
    // reported as a read failure of the evidence and not as a problem of the output folder.
    if (f.error && f.read_failed) {
      read_failed(*f.error);
      return true;
    }
    if (f.error) {
      tx(Skipped{name, "write failed: " + *f.error});
      run.not_extracted.push_back(fmt::format("{} / {}: write failed: {}", where, name, *f.error));
      run.failures.push_back({name, (out / *rel).string(), "write failed: " + *f.error, false});
      return true;
    }
    run.rows.push_back({*rel, f.bytes, f.sha256, content->method, name});
    run.bytes += f.bytes;
    if (!number) ++run.next_number;
    tx(Saved{*rel, f.bytes});
    return true;
  }
}

// One message: its attachments in list order.
bool extract_message(evidence::EvidenceSource& source, std::uint64_t id, std::string_view where,
                     std::optional<std::uint64_t> number, const fs::path& out, const AttachmentTypeFilter& filter,
                     const platform::CancelFlag& cancel, const ExtractionSender& tx, Run& run) {
  auto message = source.open_message(id);
  // No attachment is known here, so the gap is recorded as one manifest line for the whole
  // message, without a failure entry or a Skipped event.
  if (!message) {
    run.not_extracted.push_back(fmt::format("{}: the message did not open ({}) - its attachments were NOT extracted",
                                            where, evidence::evidence_error_text(message.error())));
    return !cancel.cancelled();
  }
  // No return here: the attachments the message does list are still extracted below, and the line
  // keeps the coverage INCOMPLETE.
  if (message->attachments_not_read)
    run.not_extracted.push_back(fmt::format("{}: attachment table unreadable ({}) - its attachments were NOT extracted",
                                            where, *message->attachments_not_read));
  for (std::size_t i = 0; i < message->attachments.size(); ++i) {
    if (cancel.cancelled()) return false;
    if (!extract_one(source, id, i, message->attachments[i], where, number, out, filter, cancel, tx, run)) return false;
  }
  // Checked once more so that a cancel arriving during the last attachment ends the run as
  // cancelled and not as done.
  return !cancel.cancelled();
}

// A cancelled run: the manifest (and its sidecar) of what was written,
// marked CANCELLED, then the event with those rows.
void cancelled_end(const fs::path& out, const ManifestContext& context, Run& run, std::uint64_t messages,
                   const ExtractionSender& tx) {
  // Must come before manifest_text: this line makes the coverage INCOMPLETE even when nothing else
  // failed, and it stands last in the list.
  run.not_extracted.push_back(
      "CANCELLED - the examiner stopped the extraction; what follows the last file listed was not read");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned value; it
  // is written as 0 instead.
  const std::string text =
      manifest_text(out, context, run.rows, run.bytes, messages, run.not_extracted, now > 0 ? static_cast<std::uint64_t>(now) : 0);
  Cancelled c;
  // The hash leaves with the event only when the manifest and its sidecar were both written. A run
  // without rows has no hash and so no sidecar.
  if (auto w = platform::write_file_atomic(out / "attachments.manifest.txt", text); !w) {
    tx(Skipped{"attachments.manifest.txt", "write manifest: " + w.error()});
  } else if ((c.manifest_sha256 = manifest_integrity(run.rows))) {
    if (auto s = platform::write_file_atomic(out / "attachments.manifest.sha256", *c.manifest_sha256 + "\n"); !s) {
      tx(Skipped{"attachments.manifest.sha256", "integrity sidecar NOT written: " + s.error()});
      c.manifest_sha256.reset();
    }
  }
  c.rows = std::move(run.rows);
  c.failures = std::move(run.failures);
  tx(std::move(c));
}

void finish(const fs::path& out, const ManifestContext& context, Run& run, std::uint64_t messages,
            const ExtractionSender& tx) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string text =
      manifest_text(out, context, run.rows, run.bytes, messages, run.not_extracted, now > 0 ? static_cast<std::uint64_t>(now) : 0);
  const fs::path manifest = out / "attachments.manifest.txt";
  // The extracted files stay on disk even without a manifest, so the Failed event carries their
  // rows and failures. No sidecar is attempted, as it would vouch for a table that does not exist.
  if (auto w = platform::write_file_atomic(manifest, text); !w) {
    tx(Failed{"write manifest: " + w.error(), std::move(run.rows), std::move(run.failures)});
    return;
  }
  ExtractionSummary s;
  s.output_dir = out;
  s.manifest_path = manifest;
  s.manifest_sha256 = manifest_integrity(run.rows);
  if (s.manifest_sha256) {
    const fs::path sidecar = out / "attachments.manifest.sha256";
    // A missing sidecar does not fail the run. The hash stays in the summary, since the message
    // sends the reader to the copy in the custody log.
    if (auto w = platform::write_file_atomic(sidecar, *s.manifest_sha256 + "\n"); !w)
      tx(Skipped{sidecar.string(), "integrity sidecar NOT written: " + w.error() +
                                       ". The attachments and manifest were saved, but this file is absent - verify "
                                       "against the hash recorded in the chain-of-custody log instead."});
  }
  s.messages = messages;
  // Counted, like the hash above, before the rows are moved out; after the move the vector can no
  // longer be relied on.
  s.attachments = run.rows.size();
  s.bytes = run.bytes;
  s.rows = std::move(run.rows);
  s.failures = std::move(run.failures);
  s.not_extracted = std::move(run.not_extracted);
  tx(Done{std::move(s)});
}

}  // namespace

// The extension decides and the MIME type is asked only when there is none: "scan.pdf" declared as
// image/png passes PdfsOnly and fails ImagesOnly. Custom has no MIME fallback.
bool attachment_passes_type_filter(const AttachmentTypeFilter& filter, std::string_view file_name,
                                   std::string_view mime_type) {
  const std::size_t dot = file_name.rfind('.');
  // A trailing dot is no extension, so "notes." is judged by its MIME type, while ".pdf" counts as
  // having the extension pdf.
  const bool has_ext = dot != std::string_view::npos && dot + 1 < file_name.size();
  const std::string ext = has_ext ? lower(file_name.substr(dot + 1)) : std::string();
  const std::string mime = lower(mime_type);
  const auto in = [&](std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), ext) != list.end();
  };
  // Prefixes cover whole families of types and also let parameters through, as in "text/plain;
  // charset=utf-8".
  const auto mime_starts = [&](std::initializer_list<std::string_view> list) {
    for (std::string_view p : list)
      if (mime.starts_with(p)) return true;
    return false;
  };
  using C = AttachmentTypeFilter::Class;
  switch (filter.kind) {
    case C::All: return true;
    case C::PdfsOnly: return has_ext ? ext == "pdf" : mime_starts({"application/pdf"});
    case C::ImagesOnly:
      return has_ext ? in({"png", "jpg", "jpeg", "gif", "bmp", "webp", "tif", "tiff", "heic", "heif"}) : mime_starts({"image/"});
    case C::Documents:
      return has_ext ? in({"pdf", "doc", "docx", "docm", "dot", "dotx", "xls", "xlsx", "xlsm", "xlsb", "xlt", "xltx", "csv",
                           "ppt", "pptx", "pptm", "pps", "ppsx", "pot", "potx", "odt", "ods", "odp", "rtf", "txt", "pages",
                           "numbers", "key"})
                     : mime_starts({"application/pdf", "application/msword", "application/vnd.ms-",
                                    "application/vnd.openxmlformats-", "application/vnd.oasis.opendocument", "text/plain",
                                    "text/csv", "application/rtf"});
    case C::Custom:
      if (!has_ext) return false;
      // Entries match in any letter case but must come without the dot, because ext holds only
      // what follows the last one.
      for (const std::string& e : filter.extensions)
        if (lower(e) == ext) return true;
      return false;
  }
  return false;
}

// The number is part of the name before it is shortened, so the limit covers both. Four digits are
// a minimum: 12345 gives "12345__". If 0007__a.pdf is taken, 0007__a_1.pdf is tried next. The
// result is only free at this moment, so the caller must still write without replacing.
std::optional<std::string> extraction_file_name(std::uint64_t n, std::string_view name, const fs::path& folder) {
  // Room is left for the "_{i}" of a numbered name; the file system takes
  // 255 bytes at most.
  const std::string base = uicore::fit_file_name(fmt::format("{:04}__{}", n, uicore::sanitize_file_name_strict(name)),
                                                 uicore::kMaxFileNameBytes - 8);
  if (!taken(folder / base)) return base;
  const auto [stem, ext] = attachments::split_file_name(base);
  for (unsigned i = 1; i <= attachments::kMaxNumberedName; ++i) {
    std::string candidate = ext.empty() ? fmt::format("{}_{}", stem, i) : fmt::format("{}_{}.{}", stem, i, ext);
    if (!taken(folder / candidate)) return candidate;
  }
  return std::nullopt;
}

// Builds the text in memory so that the callers can write it in one atomic step. The verification
// steps at its end describe what manifest_integrity computes; a change to either must be made in
// both.
std::string manifest_text(const fs::path& output_dir, const ManifestContext& c, const std::vector<ExtractionRow>& rows,
                          std::uint64_t total_bytes, std::uint64_t messages, const std::vector<std::string>& not_extracted,
                          std::uint64_t generated) {
  using attachments::manifest_cell;
  std::string t;
  t.reserve(16384);
  const auto line = [&](std::string_view s) {
    t += s;
    t += '\n';
  };
  const auto field = [&](std::string_view label, std::string_view value) { line(fmt::format("{:<16}{}", label, value)); };
  line("HALVOREN PST VIEWER · ATTACHMENT EXTRACTION MANIFEST");
  line(std::string(52, '='));
  line("");
  field("Session ID:", c.session_id);
  // Clamped to the last second the text form can show, so an absurd clock still gives a date.
  field("Generated:", uicore::civil_text(uicore::civil_from_unix(std::min(generated, uicore::kUtcTextEndSeconds - 1))));
  line("");
  line("Source evidence");
  line(std::string(15, '-'));
  field("Path:", c.evidence_path);
  field("SHA-256:", c.evidence_sha256.value_or("(not available)"));
  if (!c.folder_label.empty()) field("Folder:", c.folder_label);
  line("");
  line("Extraction");
  line(std::string(10, '-'));
  field("Output dir:", output_dir.string());
  field("Messages:", std::to_string(messages));
  field("Attachments:", std::to_string(rows.size()));
  // Coverage rests on not_extracted alone, so callers must have added every omission by now. The
  // count is of lines, not folders: two failed attachments and a cancellation make 3.
  if (not_extracted.empty()) {
    field("Coverage:", "complete - every folder in the IPM sub-tree was read");
  } else {
    field("Coverage:", fmt::format("INCOMPLETE - {} location(s) could not be read", not_extracted.size()));
    line("");
    line("NOT EXTRACTED (the totals above EXCLUDE these):");
    for (const std::string& n : not_extracted) line("  - " + manifest_cell(n));
  }
  field("Total bytes:", std::to_string(total_bytes));
  line("");
  // The doubled backslashes print a visible \t in this heading; the rows below are separated by
  // real tabs.
  line("Per-attachment (TSV: relpath\\tbytes\\tsha256\\tmethod\\toriginal_filename)");
  line(std::string(71, '-'));
  for (const ExtractionRow& r : rows)
    line(fmt::format("{}\t{}\t{}\t{}\t{}", manifest_cell(r.relpath), r.bytes, r.sha256, r.method,
                     manifest_cell(r.original_filename)));
  line("");
  line("Verification procedure");
  line(std::string(22, '-'));
  line("1. Recompute SHA-256 of any extracted file and compare against the");
  line("corresponding row in the table above.");
  line("2. `attachments.manifest.sha256` (adjacent) is SHA-256 over sorted");
  line("`relpath<TAB>sha256\\n` lines - rebuild from this manifest's table and");
  line("the two values must match, proving the manifest itself is unaltered.");
  line("");
  return t;
}

std::optional<std::string> manifest_integrity(const std::vector<ExtractionRow>& rows) {
  if (rows.empty()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const ExtractionRow& r : rows) pairs.emplace_back(r.relpath, r.sha256);
  // Sorted as text and not by number, so "10000__a.txt" comes before "9999__b.txt"; whoever
  // rebuilds the value must sort the same way. Sorting a copy leaves the manifest's table in
  // saving order.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  integrity::Sha256 h;
  h.update(uicore::join_pair_lines(pairs));
  return h.finish_hex();
}

void extract_archive_attachments(evidence::EvidenceSource& source, const fs::path& out, const ManifestContext& context,
                                 const AttachmentTypeFilter& filter, const platform::CancelFlag& cancel,
                                 const ExtractionSender& tx, const std::set<std::size_t>* only_folders) {
  // The rows first (a cheap walk of the folder tables), then each message.
  std::vector<std::pair<std::size_t, evidence::SourceRow>> found;
  // All rows are collected before anything is written, which gives the window its total at the
  // start. Messages without attachments are counted too.
  const evidence::WalkSummary walk = evidence::walk_messages(
      source,
      [&](std::size_t folder, const evidence::SourceRow& row) {
        // A null set means every folder; an empty set matches none.
        if (!only_folders || only_folders->contains(folder)) found.emplace_back(folder, row);
      },
      cancel);
  // Nothing has been written yet, so this cancellation leaves no manifest and carries no rows.
  if (walk.cancelled || cancel.cancelled()) {
    tx(Cancelled{});
    return;
  }
  Run run;
  // What the walk could not read joins the coverage lines first, so a skipped folder is not passed
  // off as complete.
  for (const std::string& n : walk.notes) run.not_extracted.push_back(n + " - its attachments were NOT extracted");
  tx(Started{found.size()});
  for (const auto& [folder, row] : found) {
    if (cancel.cancelled()) {
      cancelled_end(out, context, run, found.size(), tx);
      return;
    }
    tx(Progress{row.subject});
    const std::string where = evidence::source_folder_path(source, folder) + ": " + row.subject;
    // No fixed number: files are numbered through the whole run by Run::next_number.
    if (!extract_message(source, row.id, where, std::nullopt, out, filter, cancel, tx, run)) {
      cancelled_end(out, context, run, found.size(), tx);
      return;
    }
  }
  finish(out, context, run, found.size(), tx);
}

// Numbers may repeat or have gaps, as clashing names get a suffix. Unlike a cancel during the
// archive walk, one before the first message still writes a manifest, with no rows.
void extract_folder_attachments(evidence::EvidenceSource& source, const std::vector<ExtractionMessage>& messages,
                                const fs::path& out, const ManifestContext& context, const AttachmentTypeFilter& filter,
                                const platform::CancelFlag& cancel, const ExtractionSender& tx) {
  Run run;
  tx(Started{messages.size()});
  for (const ExtractionMessage& m : messages) {
    if (cancel.cancelled()) {
      cancelled_end(out, context, run, messages.size(), tx);
      return;
    }
    tx(Progress{m.label});
    if (!extract_message(source, m.id, m.label, m.number, out, filter, cancel, tx, run)) {
      cancelled_end(out, context, run, messages.size(), tx);
      return;
    }
  }
  finish(out, context, run, messages.size(), tx);
}

void extract_one_folder_attachments(evidence::EvidenceSource& source, std::size_t folder, const fs::path& out,
                                    const ManifestContext& context, const AttachmentTypeFilter& filter,
                                    const platform::CancelFlag& cancel, const ExtractionSender& tx) {
  std::vector<ExtractionMessage> messages;
  std::uint64_t position = 0;
  auto rows = source.rows(folder);
  for (;;) {
    if (cancel.cancelled()) {
      tx(Cancelled{});
      return;
    }
    evidence::SourceRowBatch b = rows->next(2000);
    for (const evidence::SourceRow& r : b.rows) {
      // Counted for rows without attachments as well, so the number matches the place in the
      // folder: if only the 2nd and 5th rows have attachments, the files start with 0002__ and
      // 0005__.
      ++position;
      if (r.has_attachment) messages.push_back(ExtractionMessage{position, r.id, r.subject});
    }
    // A partly read folder ends the run before any file is written, rather than extracting only
    // the messages found so far.
    if (b.not_read) {
      tx(Failed{"read folder: " + *b.not_read, {}});
      return;
    }
    // Tested after the rows are taken, since the final batch can still carry some.
    if (b.done) break;
  }
  extract_folder_attachments(source, messages, out, context, filter, cancel, tx);
}

void apply_extraction_event(ExtractionProgress& p, const ExtractionEvent& e) {
  using namespace extraction_event;
  if (const auto* s = std::get_if<Started>(&e)) {
    p.total = s->messages;
  } else if (const auto* g = std::get_if<Progress>(&e)) {
    // Progress is sent before its message is worked on, so this counts messages begun, and the
    // count stops at the maximum instead of wrapping to 0.
    if (p.done < UINT64_MAX) ++p.done;
    p.current = g->label;
  } else if (const auto* v = std::get_if<Saved>(&e)) {
    ++p.files;
    p.bytes += v->bytes;
  } else if (const auto* k = std::get_if<Skipped>(&e)) {
    p.skips.push_back("skip " + k->label + ": " + k->reason);
    while (p.skips.size() > 6) p.skips.pop_front();
  } else if (std::holds_alternative<Cancelled>(e)) {
    // The counters keep what the Saved events added up; the event's rows and failures are not
    // copied here.
    p.finished = p.cancelled = true;
  } else if (const auto* f = std::get_if<Failed>(&e)) {
    p.failure = f->message;
    p.failed_written = f->rows.size();
    p.failed_not_written = f->failures;
    p.finished = true;
  } else if (const auto* d = std::get_if<Done>(&e)) {
    p.summary = d->summary;
    // The summary's totals replace the running ones, so the window ends on the same figures as the
    // manifest.
    p.files = d->summary.attachments;
    p.bytes = d->summary.bytes;
    p.finished = true;
  }
}

}  // namespace halvoren::attachments_feature
