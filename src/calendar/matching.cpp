/*
 * Groups the copies of a meeting by uid, lower-cased organizer and recurrence id, and reduces each
 * group to a single entry. match_invitations_and_responses builds the groups and hands each to
 * fold, which sorts by sequence and stamp first because all its later picks search from the newest
 * copy backwards. Entries without a uid skip the folding and come out first, in input order; the
 * folded ones follow in key order.
 */
#include "src/calendar/matching.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "src/bodies/text_util.hpp"

namespace halvoren::calendar {

namespace {

using MeetingKey = std::tuple<std::string, std::string, std::string>;

CalendarEntry fold(std::vector<CalendarEntry>& group) {
  std::stable_sort(group.begin(), group.end(), [](const CalendarEntry& a, const CalendarEntry& b) {
    if (a.sequence != b.sequence) return a.sequence < b.sequence;
    return a.stamp < b.stamp;  // an empty stamp comes first
  });
  // The newest copy that is no invitation wins, even over an invitation with a higher sequence.
  // Failing that, the newest copy other than a reply wins, and a group of replies alone keeps its
  // last one.
  std::size_t chosen = group.size() - 1;
  bool found = false;
  for (std::size_t i = group.size(); i-- > 0;)
    if (!group[i].from_invitation) {
      chosen = i;
      found = true;
      break;
    }
  if (!found)
    for (std::size_t i = group.size(); i-- > 0;)
      if (group[i].method != "REPLY") {
        chosen = i;
        found = true;
        break;
      }
  CalendarEntry result = group[chosen];
  if (!result.start && result.cancelled) {
    // Only copies sorted before the chosen one are searched. Start, end and all_day are taken from
    // the same copy so that they agree.
    for (std::size_t i = chosen; i-- > 0;) {
      if (!group[i].start) continue;
      result.start = group[i].start;
      result.end = group[i].end;
      result.all_day = group[i].all_day;
      if (result.title == "(untitled event)") result.title = group[i].title;
      break;
    }
  }
  std::vector<std::string> notes;
  for (const auto& m : group) notes.insert(notes.end(), m.source_notes.begin(), m.source_notes.end());
  std::sort(notes.begin(), notes.end());
  notes.erase(std::unique(notes.begin(), notes.end()), notes.end());
  result.source_notes = std::move(notes);
  if (result.from_invitation) {
    for (std::size_t i = group.size(); i-- > 0;) {
      const CalendarEntry& m = group[i];
      if (m.method != "REPLY" || m.sequence != result.sequence || m.reply_note.empty()) continue;
      // The reply counts when the owner sent either the invitation or the reply itself.
      if (!result.sent_by_owner && !m.sent_by_owner) continue;
      result.response = m.response;
      result.reply_note = m.reply_note;
      break;
    }
  }
  return result;
}

}  // namespace

std::vector<CalendarEntry> match_invitations_and_responses(std::vector<CalendarEntry> entries) {
  std::vector<CalendarEntry> out;
  std::map<MeetingKey, std::vector<CalendarEntry>> groups;
  for (auto& e : entries) {
    if (e.uid.empty()) {
      out.push_back(std::move(e));
      continue;
    }
    MeetingKey key{e.uid, bodies::ascii_lower(e.organizer), e.recurrence_id};
    groups[std::move(key)].push_back(std::move(e));
  }
  for (auto& [key, group] : groups) out.push_back(fold(group));
  return out;
}

void sort_by_start(std::vector<CalendarEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CalendarEntry& a, const CalendarEntry& b) { return a.start < b.start; });
}

}  // namespace halvoren::calendar
