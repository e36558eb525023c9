/*
 * Turns the matcher's rows and their ticks into marks, a notice for the user, a custody line and a
 * CSV report. Ticked candidates are reduced to unique slot and node pairs, grouped by slot and
 * added to the mark store of that slot's archive; counts gathered on the way feed the notice and
 * the custody line. The CSV is built separately from the same rows, unticked candidates included,
 * and changes no marks. RunArchives serves both by turning slot numbers into paths and labels.
 */
#include "src/review_import/marking.hpp"

#include <algorithm>
#include <set>

#include "lib/platform/csv.hpp"
#include "lib/platform/utf.hpp"
#include "lib/uicore/timezone.hpp"
#include "lib/uicore/translate.hpp"
#include "src/marks/parked_marks.hpp"
#include "src/review_import/match_job.hpp"

namespace halvoren::review_import {

std::vector<TickedEmail> collect_ticked_emails(const std::vector<RowMatch>& results) {
  std::vector<TickedEmail> out;
  // The loop ends at the shorter list, so a candidate without an entry in ticked counts as not
  // ticked.
  for (const auto& r : results)
    for (std::size_t i = 0; i < r.candidates.size() && i < r.ticked.size(); ++i)
      if (r.ticked[i]) out.push_back({r.candidates[i].message->archive_slot, r.candidates[i].message->node_id});
  // std::unique drops only neighbouring equals, so the sort must come first. Ticks (0,7), (1,3),
  // (0,7) become (0,7), (1,3), and an email matched by two rows counts once.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<std::filesystem::path> RunArchives::slot_path(std::uint64_t slot) const {
  if (slot == 0) return open;
  // Slot 0 has returned already, so slot - 1 cannot wrap. With two further archives, slot 2 gives
  // extra[1] and slot 3 gives nothing.
  if (slot - 1 < extra.size()) return extra[slot - 1];
  return std::nullopt;
}

std::string RunArchives::slot_label(std::uint64_t slot) const {
  auto p = slot_path(slot);
  return p ? archive_file_label(*p) : std::string();
}

AddToMarked add_ticked_to_marked(const std::vector<RowMatch>& results, const RunArchives& archives,
                                 const std::filesystem::path& workbook_path, marks::MarkStore& open_marks,
                                 const std::function<marks::MarkStore&(const std::filesystem::path&)>& parked_for) {
  AddToMarked r;
  r.outcome.workbook_path = workbook_path;
  const auto ticked = collect_ticked_emails(results);
  r.outcome.selected = ticked.size();
  std::vector<std::string> identifying, failed;
  for (std::uint64_t slot = 0; slot <= archives.extra.size(); ++slot) {
    std::vector<std::uint32_t> nodes;
    for (const auto& t : ticked)
      if (t.archive_slot == slot) nodes.push_back(t.node_id);
    if (nodes.empty()) continue;
    auto path = archives.slot_path(slot);
    if (!path) continue;
    // A reference, so the marks land in the caller's store and not in a copy. parked_for is called
    // only for archives that have ticks.
    marks::MarkStore& store = slot == 0 ? open_marks : parked_for(*path);
    const std::size_t before = store.marked.size();
    // set_marks_many records pending marks while the identity is unknown,
    // stamps new marks and saves once when anything was new.
    marks::set_marks_many(store, nodes, true);
    // Counts the growth of the store, not the ticks: 10 marks before and 12 after setting 3 nodes
    // adds 2.
    r.outcome.added += store.marked.size() - before;
    const std::string name = archive_file_label(*path);
    if (slot >= 1 && !store.source_sha256) identifying.push_back(name);
    // A save error left from earlier is not reported when this call added nothing to the store.
    if (store.marked.size() != before && store.save_error)
      failed.push_back(uicore::translate_fill("Saving the marks of {p0} failed: {e}. They are kept until the next save.",
                                              {{"p0", name}, {"e", *store.save_error}}));
    r.outcome.archives.push_back({*path, nodes.size()});
  }
  const std::string already = std::to_string(r.outcome.selected - r.outcome.added);
  if (r.outcome.archives.size() < 2) {
    r.notice = uicore::translate_fill(
        "Added {added} emails to MARKED ({p0} were already marked). Existing marks are unchanged.",
        {{"added", std::to_string(r.outcome.added)}, {"p0", already}});
  } else {
    std::string list;
    // These counts are ticked emails, marked before or not, so they can add up to more than the
    // added total.
    for (const auto& a : r.outcome.archives)
      list += (list.empty() ? "" : ", ") + archive_file_label(a.path) + " " + std::to_string(a.count);
    r.notice = uicore::translate_fill(
        "Added {added} emails to MARKED ({p0} were already marked), in {p1} archives: {p2}. Existing marks are "
        "unchanged.",
        {{"added", std::to_string(r.outcome.added)},
         {"p0", already},
         {"p1", std::to_string(r.outcome.archives.size())},
         {"p2", list}});
  }
  if (!identifying.empty()) {
    std::string names;
    for (const auto& n : identifying) names += (names.empty() ? "" : ", ") + n;
    r.notice += " " + uicore::translate_fill(
        "{p0} is still being identified; its marks are saved when that finishes, so keep the viewer open until "
        "MARKED shows it as ready.",
        {{"p0", names}});
  }
  for (const auto& f : failed) r.notice += " " + f;
  return r;
}

std::string custody_detail(const MarksAdded& m) {
  std::string list;
  // Full paths, unlike the notice, so two archives with the same file name stay apart.
  for (const auto& a : m.archives)
    list += (list.empty() ? "" : "; ") + platform::sanitize_utf8(a.path.string()) + "=" + std::to_string(a.count);
  return "selected=" + std::to_string(m.selected) + " added=" + std::to_string(m.added) + " archives=[" + list + "]";
}

std::string format_unix_secs_display(std::int64_t secs, const std::string& zone) {
  // 0 stands for no time, so the first second of 1970 in UTC also shows as empty.
  if (secs == 0) return {};
  // Goes back to FILETIME, 100-nanosecond ticks since 1601: 1 second becomes 116444736010000000.
  // The fraction dropped by filetime_to_unix does not come back.
  return uicore::format_filetime_display(secs * 10000000 + 116444736000000000LL, zone);
}

std::string match_report_csv(const std::vector<RowMatch>& results, const RunArchives& archives,
                             const std::string& zone) {
  std::string out =
      "sheet_row,item,status,reason,row_subject,row_from,row_sent,row_received,selected,archive,folder,"
      "message_subject,message_from,message_sent,message_received,evidence\r\n";
  auto q = [](std::string_view v) { return platform::csv_quoted_field(v); };
  for (const auto& r : results) {
    std::string row = q(std::to_string(r.row.sheet_row)) + "," + q(r.row.item_number) + "," + q(outcome_word(r.outcome)) +
                      "," + q(r.reason) + "," + q(r.row.subject) + "," + q(r.row.from) + "," + q(r.row.sent_text) +
                      "," + q(r.row.received_text);
    if (r.candidates.empty()) {
      // Eight commas leave the eight candidate columns empty and keep the 16 columns of the
      // header.
      out += row + ",,,,,,,,\r\n";
      continue;
    }
    for (std::size_t i = 0; i < r.candidates.size() && i < r.ticked.size(); ++i) {
      const MatchCandidate& c = r.candidates[i];
      const ReviewMessage& m = *c.message;
      const std::string from = m.sender_address.empty() ? m.sender_name : m.sender_name + " <" + m.sender_address + ">";
      out += row + "," + q(r.ticked[i] ? "yes" : "no") + "," + q(archives.slot_label(m.archive_slot)) + "," +
             q(m.folder) + "," + q(m.subject) + "," + q(from) + "," + q(format_unix_secs_display(m.sent_secs, zone)) +
             "," + q(format_unix_secs_display(m.received_secs, zone)) + "," + q(agreement_details(c)) + "\r\n";
    }
  }
  return out;
}

}  // namespace halvoren::review_import
