/*
 * Turns the counters and removal rows gathered for each source into the finished copy and its two
 * side files. write_sanitize_report drives the sequence: it sums the sources, saves and hashes the
 * PST, then writes the ledger and last the report, which quotes that hash. The text builders only
 * return strings and touch no file. removal_notice_text works from a single RemovalRow, the same
 * record the ledger lists, so the row's hash, rule and reason must be filled in before either is
 * built.
 */
#include "src/cleaned_copy/report.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "lib/platform/atomic_file.hpp"
#include "lib/platform/csv.hpp"
#include "lib/platform/product.hpp"
#include "lib/platform/utf.hpp"
#include "src/export/pst_export.hpp"

namespace halvoren::cleaned_copy {

namespace fs = std::filesystem;

// Seconds and milliseconds are split from one clock reading, so they cannot disagree: 5007 ms
// gives second 5 and fraction 007.
std::string utc_millis_now() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

// The suffix follows the complete file name, extension included: "out.pst" with ".report.txt"
// becomes "out.pst.report.txt" in the same folder.
fs::path side_file_path(const fs::path& output, std::string_view suffix) {
  fs::path p = output;
  p.replace_filename(output.filename().string() + std::string(suffix));
  return p;
}

// Doubles the marks inside the text only, so a"b becomes a""b; the enclosing quotes are not added.
std::string double_quote_marks(std::string_view text) {
  std::string o;
  o.reserve(text.size());
  for (const char c : text) {
    o += c;
    if (c == '"') o += '"';
  }
  return o;
}

std::string ledger_cell(std::string_view text) { return platform::csv_quoted_field(text); }

// The header names ten columns and the format string below fills ten in the same order, so a new
// column has to be added to both. No rows gives a header line alone.
std::string ledger_text(const std::vector<RemovalRow>& rows) {
  std::string t = "source_pst,message_label,source_node_id,filename,size_bytes,sha256,rule,severity,detail,removed_utc\n";
  for (const auto& r : rows) {
    // Free text such as labels, file names and reasons goes through ledger_cell. The columns
    // written bare must hold no comma, quote or line break; the rule and severity texts are fixed
    // words that meet this.
    t += fmt::format("{},{},{},{},{},{},{},{},{},{}\n", ledger_cell(platform::sanitize_utf8(r.source_pst.string())),
                     ledger_cell(r.message_label), r.source_node_id, ledger_cell(r.filename), r.size_bytes, r.sha256,
                     rule_text(r.rule), severity_name(r.severity), ledger_cell(r.detail), r.removed_utc);
  }
  return t;
}

namespace {

std::string joined(const std::vector<std::string>& v) {
  std::string o;
  // The separator goes in front of a piece once something has been written, so "pdf" and "docx"
  // give "pdf, docx" with nothing trailing.
  for (const auto& s : v) o += (o.empty() ? "" : ", ") + s;
  return o;
}

}  // namespace

// Needs the sources with their removal rows still attached, because the count by rule is taken
// from the rows while the other totals come from the counters. The caller must keep a source's
// removed counter equal to its number of rows, or the two sections of the report will disagree.
std::string report_text(const std::vector<CleanedSourceSummary>& sources, const SanitizePolicy& policy,
                        const fs::path& output, std::string_view output_sha256, std::string_view produced_utc) {
  std::string t;
  const auto line = [&t](std::string_view s) {
    t += s;
    t += "\r\n";
  };
  std::uint64_t written = 0, seen = 0, not_examined = 0, kept_unexamined = 0, removed = 0;
  // Keyed by the rule's text, so the rules print in alphabetical order and one that removed
  // nothing gets no line.
  std::map<std::string_view, std::uint64_t> by_rule;
  for (const auto& s : sources) {
    written += s.messages_written;
    seen += s.attachments_seen;
    not_examined += s.not_examined;
    kept_unexamined += s.not_examined_kept;
    removed += s.removed;
    for (const auto& r : s.removals) ++by_rule[rule_text(r.rule)];
  }
  line("HALVOREN PST VIEWER - SANITISATION REPORT");
  line(std::string(40, '='));
  line("");
  line(fmt::format("Produced      : {} by Halvoren PST Viewer {}", produced_utc, product::kProductVersion));
  line(sources.size() == 1 ? fmt::format("Source archive: {}", platform::sanitize_utf8(sources[0].source_path.string()))
                           : std::string("Source archive: Multiple source archives (listed below)"));
  line(fmt::format("Cleaned copy  : {}", platform::sanitize_utf8(output.string())));
  line(fmt::format("Cleaned SHA256: {}", output_sha256));
  line("");
  line("WHAT THIS IS, AND WHAT IT IS NOT");
  line(std::string(32, '-'));
  line("The cleaned copy is a NEW file. The source archive was opened read-only and has not been modified.");
  line("");
  line("Attachments were removed according to the policy below. Every removal left a placeholder in the message it "
       "came from, and every removal is listed in the CSV ledger beside this report.");
  line("");
  line("This is NOT an anti-virus scan. There is no signature database here. An attachment that was kept is one that "
       "this policy did not exclude and that the checks we ran did not object to - which is not the same as an "
       "attachment that is safe. Where that distinction matters, route the attachments through the organisation's "
       "own AV or ICAP gateway as well.");
  line("");
  line("POLICY APPLIED");
  line(std::string(14, '-'));
  // No list and an empty list mean opposite things to decide_removal: the first lets every type
  // through, the second removes everything. They are therefore worded separately.
  if (!policy.permitted_types) line("Permitted types : all (no allow-list in force)");
  else if (policy.permitted_types->empty()) line("Permitted types : none (empty allow-list)");
  else line("Permitted types : " + joined(*policy.permitted_types));
  line(policy.always_removed.empty() ? std::string("Always removed  : (none)")
                                     : "Always removed  : " + joined(policy.always_removed));
  // "At or above" matches the >= comparison decide_removal makes against this threshold.
  line(policy.scanner_threshold
           ? fmt::format("Scanner verdict : removed at or above {}", severity_name(policy.scanner_threshold))
           : std::string("Scanner verdict : not used"));
  line(fmt::format("Unexaminable    : {}", policy.remove_unexaminable ? "removed" : "kept"));
  line("");
  line("RESULT");
  line(std::string(6, '-'));
  line(fmt::format("Messages written      : {}", written));
  line(fmt::format("Attachments seen      : {}", seen));
  line("Scope: normal messages in reachable folders; associated configuration messages and carved remnants excluded.");
  line(fmt::format("Attachments removed   : {}", removed));
  // The counters are unsigned, so removed is capped at seen before subtracting; 3 seen and 5
  // removed would print 0 and not a huge wrapped number.
  line(fmt::format("Attachments retained  : {}", seen - std::min(seen, removed)));
  line(fmt::format("Could not be examined : {}", not_examined));
  // Said of the unexamined attachments only as far as it is true of them:
  // all kept, or how many of them were kept.
  if (kept_unexamined > 0 && kept_unexamined == not_examined)
    line("  ^ these were KEPT. Nothing we ran could look inside them, so no statement about their contents is made "
         "here.");
  else if (kept_unexamined > 0)
    line(fmt::format("  ^ {} of these were KEPT. Nothing we ran could look inside them, so no statement about their "
                     "contents is made here.",
                     kept_unexamined));
  line("");
  line("Removals by rule:");
  if (by_rule.empty()) line("  (nothing was removed)");
  // The longest rule text has 21 characters, so a width of 24 keeps the counts in one column.
  for (const auto& [rule, n] : by_rule) line(fmt::format("  {:<24} {}", rule, n));
  line("");
  line("The per-attachment detail is in the CSV ledger beside this report.");
  line("");
  line("SOURCE ARCHIVES");
  line(std::string(15, '-'));
  for (const auto& s : sources) {
    line(platform::sanitize_utf8(s.source_path.string()));
    line(fmt::format("  Output folder: {}", s.top_folder_name.empty() ? std::string("Original folder hierarchy")
                                                                      : s.top_folder_name));
    line(fmt::format("  Messages: {}; attachments: {}; removed: {}; unexamined: {}", s.messages_written,
                     s.attachments_seen, s.removed, s.not_examined));
    for (const auto& k : s.skipped)
      line(fmt::format("  Not reproduced: {} ({} message(s)) - {}", k.path, k.message_count, k.reason));
  }
  return t;
}

// Builds the notice from the row alone, with no reference to the policy, so whatever a reader of
// the message needs to know has to be in the row's detail.
std::string removal_notice_text(const RemovalRow& row) {
  std::string t;
  const auto line = [&t](std::string_view s) {
    t += s;
    t += "\r\n";
  };
  // Labels are padded to 18 characters so that the colons line up; a longer label would push its
  // own colon out of line.
  const auto field = [&](std::string_view label, std::string_view value) {
    line(fmt::format("{:<18}: {}", label, value));
  };
  line("ATTACHMENT REMOVED");
  line(std::string(18, '='));
  line("");
  line("An attachment that was part of this message has been removed from this copy of the mailbox. This file is "
       "standing in its place.");
  line("");
  field("Original filename", row.filename);
  field("Size", fmt::format("{} bytes", row.size_bytes));
  field("SHA-256", row.sha256);
  field("Removed (UTC)", row.removed_utc);
  field("Rule", rule_text(row.rule));
  // The severity is independent of the rule: an attachment removed for its type can still show a
  // scanner verdict here, and the line is left out when the row has none.
  if (row.severity) field("Scanner verdict", severity_name(row.severity));
  line("");
  line("Why it was removed");
  line(std::string(18, '-'));
  line(row.detail);
  line("");
  line("What this means");
  line(std::string(15, '-'));
  line("The message itself is unchanged. Only the attachment named above was taken out. The original archive was not "
       "modified and still contains the file; this copy was produced from it.");
  line("");
  line("If you need the original attachment, quote the SHA-256 above to whoever holds the source archive - it "
       "identifies the exact file that was removed.");
  line("");
  line(fmt::format("Produced by Halvoren PST Viewer {}.", product::kProductVersion));
  return t;
}

// The text appears under its final name only at the commit, which fails if that name is already
// taken. A failed open or write returns before that step, so no partial file is put at the path.
std::expected<void, std::string> write_new_text_file(const fs::path& path, std::string_view text) {
  auto w = platform::AtomicFileWriter::open(path);
  if (!w) return std::unexpected(w.error());
  if (auto r = w->write(text); !r) return std::unexpected(r.error());
  if (auto r = w->commit_no_replace(); !r) return std::unexpected(r.error().text);
  return {};
}

// Takes the writer and the sources by value because it uses both up: the writer is moved into the
// save and the rows are cleared from the summaries. Cancellation is looked at once, on entry;
// after that the three outputs are carried through to the end or to the first error. An error from
// the ledger or the report comes after the PST has been saved, and nothing here takes the PST
// back.
std::expected<CleanedCopyResult, std::string> write_sanitize_report(writer::PstWriter writer,
                                                                    std::vector<CleanedSourceSummary> sources,
                                                                    const SanitizePolicy& policy,
                                                                    const fs::path& output,
                                                                    const platform::CancelFlag& cancel) {
  if (cancel.cancelled()) return std::unexpected(std::string("Cancelled"));
  CleanedCopyResult result;
  result.output = output;
  result.ledger = side_file_path(output, kLedgerSuffix);
  result.report = side_file_path(output, kReportSuffix);
  for (auto& s : sources) {
    result.messages_written += s.messages_written;
    result.attachments_seen += s.attachments_seen;
    result.not_examined += s.not_examined;
    // Copied and not moved, since report_text still counts the rows in each source. Appending in
    // source order also fixes the order of the ledger.
    result.removals.insert(result.removals.end(), s.removals.begin(), s.removals.end());
  }
  // Names the store after the file, so "case.pst" shows as "case". This has to happen before the
  // writer is moved into the save; an empty stem leaves the writer's own name in place.
  const std::string stem = platform::sanitize_utf8(output.stem().string());
  if (!stem.empty()) writer.set_store_display_name(stem);
  auto hash = exports::save_and_hash_pst(std::move(writer), output, false);
  // The in_hash flag tells a failure while hashing from one while writing, so the message names
  // the step that failed.
  if (!hash) return std::unexpected((hash.error().in_hash ? "Hash output: " : "Write cleaned PST: ") + hash.error().text);
  result.output_sha256 = *hash;
  if (auto r = write_new_text_file(result.ledger, ledger_text(result.removals)); !r)
    return std::unexpected("Write ledger: " + r.error());
  if (auto r = write_new_text_file(result.report,
                                   report_text(sources, policy, output, result.output_sha256, utc_millis_now()));
      !r)
    return std::unexpected("Write report: " + r.error());
  // The rows now live in result.removals, so the summaries drop theirs instead of returning every
  // row twice. This must stay after the report has been written, or its count by rule would come
  // out empty.
  for (auto& s : sources) s.removals.clear();
  result.sources = std::move(sources);
  return result;
}

}  // namespace halvoren::cleaned_copy
