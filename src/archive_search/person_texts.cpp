/*
 * Turns loose e-mail entries into person rows, moves the bytes that are present out of
 * attachments, and computes points along a circle.
 */
#include "src/archive_search/person_texts.hpp"

#include <cmath>

#include "src/loose/email_list.hpp"

namespace halvoren::archive_search {

std::optional<PersonRow> next_person_row(const std::vector<loose::EmailEntry>& entries, std::size_t& next) {
  while (next < entries.size()) {
    if (auto r = loose::loose_person_row(entries[next++]))
      return PersonRow{std::move(r->from_display), std::move(r->to_display), std::move(r->subject), r->date_filetime};
  }
  // Reached only when `next` is at the end of the list, so nullopt means no more rows, not one bad
  // entry.
  return std::nullopt;
}

std::vector<std::pair<std::string, std::vector<std::uint8_t>>> attachments_with_bytes(
    std::vector<loose::LooseAttachment>& attachments) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
  out.reserve(4);
  for (auto& a : attachments) {
    if (!a.data) continue;
    out.emplace_back(a.name, std::move(*a.data));
    // Without the reset the attachment would still count as having bytes although they were moved
    // away; a second call now skips it.
    a.data.reset();
  }
  return out;
}

std::vector<ArcPoint> arc_points(double t, double w, ArcPoint min, ArcPoint max, float r, int first, int end) {
  std::vector<ArcPoint> out;
  const double cx = (min.x + max.x) / 2.0, cy = (min.y + max.y) / 2.0;
  for (int k = first; k < end; ++k) {
    // The angle is in radians: at t = 0, k = 25 gives 1.0, and about 157 steps make a full turn.
    const double a = 0.04 * k + t * w;
    out.push_back({static_cast<float>(cx + r * std::cos(a)), static_cast<float>(cy + r * std::sin(a))});
  }
  return out;
}

}  // namespace halvoren::archive_search
