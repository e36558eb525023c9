#pragma once
// One artefact a recovery method found in the raw evidence bytes (or a
// diagnostic about a method's run), its JSON form, and the two text
// functions every view of recovered items uses.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/json.hpp"

namespace halvoren::checkpoints {

enum class RecoveryMethod {
  UnallocatedSpaceScrape,
  HeapOnNodeCarving,
  CompressedRtfCarving,
  BTreeZombieHunt,
  AllocationMapDiff,
  DeletedItemsFolder,
  RecoverableItemsDumpster,
};

enum class RecoveredKind { Email, Attachment, CalendarItem, Contact, OrphanProperty, Diagnostic };

enum class Confidence { Low, Medium, High };

std::string_view variant_name(RecoveryMethod v);
std::string_view variant_name(RecoveredKind v);
std::string_view variant_name(Confidence v);

struct RecoveredFields {
  std::optional<std::string> subject;
  std::optional<std::string> from_display;
  std::optional<std::string> from_smtp;
  std::optional<std::string> to_display;
  std::optional<std::int64_t> sent_filetime;
  std::optional<std::int64_t> received_filetime;
  std::optional<std::string> body_preview;
  std::optional<std::string> headers_blob;
  std::vector<std::string> attachment_filenames;
  std::optional<std::string> message_id;

  bool operator==(const RecoveredFields&) const = default;
};

struct RecoveredItem {
  RecoveryMethod method = RecoveryMethod::UnallocatedSpaceScrape;
  std::uint64_t source_offset = 0;
  std::uint64_t source_size = 0;
  RecoveredKind kind = RecoveredKind::Email;
  RecoveredFields fields;
  Confidence confidence = Confidence::Low;
  std::optional<std::string> note;

  bool operator==(const RecoveredItem&) const = default;
};

// The items of a run, one allocation each: a list of hundreds of
// thousands never needs a second contiguous copy to grow, and items moved
// from one list to another reuse the memory the first gives back.
using RecoveredItemList = std::deque<RecoveredItem>;

// Sorts `items` into the order of `before(i, j)`, a strict order of their
// places i and j, through a permutation applied in place: items are moved
// within the list, never to a second one, so nothing is allocated for them
// wherever they were allocated.
template <class Before>
void sort_item_list(RecoveredItemList& items, Before before) {
  std::vector<std::uint32_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(), before);
  // Place k takes the item at order[k]: each cycle of the permutation is
  // walked once with one item in hand.
  std::vector<bool> placed(items.size());
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (placed[k] || order[k] == k) continue;
    RecoveredItem held = std::move(items[k]);
    std::size_t at = k;
    while (order[at] != k) {
      items[at] = std::move(items[order[at]]);
      placed[at] = true;
      at = order[at];
    }
    items[at] = std::move(held);
    placed[at] = true;
  }
}

// Carved text made fit to show: replacement characters and controls other
// than TAB/CR/LF dropped, runs of blanks to one space, runs of line breaks to
// one LF, Unicode white space trimmed at both ends.
std::string tidy_recovered_text(std::string_view text);

// "Email", "Attachment", "Calendar", "Contact", "Orphan property", "Diagnostic".
std::string_view recovered_kind_label(RecoveredKind k);
// The first of subject, from_smtp, from_display, to_display, message_id,
// body_preview and the first attachment name whose tidied text is not
// empty, cut to 72 characters; else "({kind} fragment, {size} bytes)".
std::string recovered_item_headline(const RecoveredItem& item);

// The tidied subject, else the tidied message id, else
// "(no subject) @ 0x{:08x}" of the offset.
std::string recovered_item_label(const RecoveredItem& item);

void write_recovered_item(json::Writer& w, const RecoveredItem& item);
// Throws json::ReadFailure (see json::read_record).
RecoveredItem read_recovered_item(const json::Value& v);

}  // namespace halvoren::checkpoints
