#pragma once
// One artefact a recovery method found in the raw evidence bytes (or a
// diagnostic about a method's run), its JSON form, and the two text
// functions every view of recovered items uses.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/json.hpp"

namespace halvoren::checkpoints {

enum class RecoveryMethod : std::uint8_t {
  UnallocatedSpaceScrape,
  HeapOnNodeCarving,
  CompressedRtfCarving,
  BTreeZombieHunt,
  AllocationMapDiff,
  DeletedItemsFolder,
  RecoverableItemsDumpster,
};

enum class RecoveredKind : std::uint8_t { Email, Attachment, CalendarItem, Contact, OrphanProperty, Diagnostic };

enum class Confidence : std::uint8_t { Low, Medium, High };

std::string_view variant_name(RecoveryMethod v);
std::string_view variant_name(RecoveredKind v);
std::string_view variant_name(Confidence v);

// A recovered text, or none, held in one pointer: a run keeps hundreds of
// thousands of items, most of whose texts are absent or short. Copies share
// one immutable block (its holders' count, length and bytes), so a note
// repeated over many items, or the items copied for a job, are held once.
// It reads like an optional string: `if (t)`, `*t` (a view), `t->size()`.
class RecoveredText {
 public:
  RecoveredText() noexcept = default;
  RecoveredText(std::nullopt_t) noexcept {}
  RecoveredText(std::string_view text);
  RecoveredText(const std::string& text) : RecoveredText(std::string_view(text)) {}
  RecoveredText(const char* text) : RecoveredText(std::string_view(text)) {}
  RecoveredText(const std::optional<std::string>& text);
  RecoveredText(const RecoveredText& other) noexcept : block_(other.block_) { hold(); }
  RecoveredText(RecoveredText&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  RecoveredText& operator=(const RecoveredText& other) noexcept {
    RecoveredText copy(other);
    std::swap(block_, copy.block_);
    return *this;
  }
  RecoveredText& operator=(RecoveredText&& other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~RecoveredText() { release(); }

  bool has_value() const noexcept { return block_ != nullptr; }
  explicit operator bool() const noexcept { return block_ != nullptr; }
  // The text (empty when there is none).
  std::string_view view() const noexcept {
    return block_ ? std::string_view(block_->bytes(), block_->size) : std::string_view();
  }
  std::string_view operator*() const noexcept { return view(); }
  struct Arrow {
    std::string_view text;
    const std::string_view* operator->() const noexcept { return &text; }
  };
  Arrow operator->() const noexcept { return {view()}; }
  std::string value_or(std::string_view fallback) const { return std::string(block_ ? view() : fallback); }
  std::optional<std::string> to_optional() const {
    return block_ ? std::optional<std::string>(std::string(view())) : std::nullopt;
  }
  void reset() noexcept { RecoveredText().swap(*this); }
  void swap(RecoveredText& other) noexcept { std::swap(block_, other.block_); }

  friend bool operator==(const RecoveredText& a, const RecoveredText& b) noexcept {
    return a.has_value() == b.has_value() && a.view() == b.view();
  }
  friend bool operator==(const RecoveredText& a, std::string_view b) noexcept { return a && a.view() == b; }
  friend bool operator==(const RecoveredText& a, const std::string& b) noexcept { return a && a.view() == b; }
  friend bool operator==(const RecoveredText& a, const char* b) noexcept { return a && a.view() == b; }
  friend bool operator==(const RecoveredText& a, std::nullopt_t) noexcept { return !a; }
  friend bool operator==(const RecoveredText& a, const std::optional<std::string>& b) noexcept {
    return b ? a == *b : !a;
  }

 private:
  struct Block {
    std::atomic<std::uint32_t> holders;
    std::uint32_t size;
    const char* bytes() const noexcept { return reinterpret_cast<const char*>(this + 1); }
  };
  void hold() noexcept {
    if (block_) block_->holders.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept;
  Block* block_ = nullptr;
};

// The text, or "(none)", for test failure messages.
std::ostream& operator<<(std::ostream& out, const RecoveredText& text);

struct RecoveredFields {
  RecoveredText subject;
  RecoveredText from_display;
  RecoveredText from_smtp;
  RecoveredText to_display;
  std::optional<std::int64_t> sent_filetime;
  std::optional<std::int64_t> received_filetime;
  RecoveredText body_preview;
  RecoveredText headers_blob;
  std::vector<std::string> attachment_filenames;
  RecoveredText message_id;
  // The message id of the message a reply or resend includes
  // (PidTagOriginalMessageId); never the sender.
  RecoveredText original_message_id;

  bool operator==(const RecoveredFields&) const = default;
};

struct RecoveredItem {
  RecoveryMethod method = RecoveryMethod::UnallocatedSpaceScrape;
  std::uint64_t source_offset = 0;
  std::uint64_t source_size = 0;
  RecoveredKind kind = RecoveredKind::Email;
  RecoveredFields fields;
  Confidence confidence = Confidence::Low;
  RecoveredText note;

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

// A recovered subject as every view and export shows it: the stored prefix
// marker dropped as the live reader drops it (codepage::clean_subject),
// then tidied (tidy_recovered_text).
std::string recovered_subject_text(std::string_view subject);

// "Email", "Attachment", "Calendar", "Contact", "Orphan property", "Diagnostic".
std::string_view recovered_kind_label(RecoveredKind k);
// The first of subject, from_smtp, from_display, to_display, message_id,
// body_preview and the first attachment name whose tidied text is not
// empty, cut to 72 characters; else "({kind} fragment, {size} bytes)".
std::string recovered_item_headline(const RecoveredItem& item);

// The subject as shown (recovered_subject_text), else the tidied message id, else
// "(no subject) @ 0x{:08x}" of the offset.
std::string recovered_item_label(const RecoveredItem& item);

void write_recovered_item(json::Writer& w, const RecoveredItem& item);
// Throws json::ReadFailure (see json::read_record).
RecoveredItem read_recovered_item(const json::Value& v);

}  // namespace halvoren::checkpoints
