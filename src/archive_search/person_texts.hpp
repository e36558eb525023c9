#pragma once
// Sender and recipient lines of a loose message, the sender-and-recipients
// rows of an e-mail folder, the readable attachments of a loose message,
// and the points of the search progress arcs.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/loose/folder_scan.hpp"
#include "src/loose/model.hpp"

namespace halvoren::archive_search {

struct PersonRow {
  std::string sender_text;
  std::string recipients_text;
  std::string subject;
  std::int64_t date = 0;
};
// The next entry from `next` on that has a person row
// (loose::loose_person_row), as a row; `next` moves past what was taken or
// dropped.
std::optional<PersonRow> next_person_row(const std::vector<loose::EmailEntry>& entries, std::size_t& next);

// (file name, bytes) of every attachment whose bytes are present; the
// bytes are moved out of the attachment.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> attachments_with_bytes(
    std::vector<loose::LooseAttachment>& attachments);

struct ArcPoint {
  float x = 0, y = 0;
};
// For k in [first, end): (cx + r cos a, cy + r sin a), a = 0.04 k + t w.
std::vector<ArcPoint> arc_points(double t, double w, ArcPoint min, ArcPoint max, float r, int first, int end);

}  // namespace halvoren::archive_search
