#pragma once
// The sender and recipient records of a whole archive, held compactly: every
// people text (sender or recipients) once with an open-address index over
// them, every subject in a second store of texts, and a small fixed record
// per message. A million records cost 32 MB plus the distinct texts and
// about 20 bytes of index per distinct people text.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::comm_walk {

// One message's sender and recipient record, as it is saved and read back.
struct StoredMeta {
  std::string from_display;  // "Name <address>", the address, the name, or empty
  std::string to_display;    // the recipients' display text, or empty
  std::string subject;       // cleaned of its stored prefix marker, or empty
  std::int64_t date_filetime = 0;  // delivery time; 0 when none
  bool operator==(const StoredMeta&) const = default;
};

// Texts appended one after another into chunks of 1 MiB (a text longer
// than that gets a chunk of its own), so that the store never holds more
// than a chunk beyond its texts and never copies them as it grows. A text's
// place: its chunk number in the high 32 bits, its offset in the low ones.
class ChunkedText {
 public:
  std::uint64_t append(std::string_view text);
  std::string_view at(std::uint64_t place, std::size_t len) const {
    if (len == 0) return {};
    return std::string_view(chunks_[place >> 32].get() + (place & 0xFFFFFFFFu), len);
  }

 private:
  static constexpr std::size_t kChunk = std::size_t{1} << 20;
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::size_t used_ = kChunk;  // bytes taken of the last chunk
};

// Distinct texts numbered in the order they were first seen: their bytes,
// their places and lengths, and an open-address index of numbers. A text
// beyond 4 GiB is cut there.
class TextTable {
 public:
  // The number of `text`, added when new.
  std::uint32_t intern(std::string_view text);
  // The number of `text` when it is there.
  std::optional<std::uint32_t> find(std::string_view text) const;
  std::string_view text(std::uint32_t id) const { return bytes_.at(at_[id], len_[id]); }
  std::size_t size() const { return at_.size(); }

 private:
  std::size_t slot_of(std::string_view text, std::size_t hash) const;
  void grow();
  ChunkedText bytes_;
  std::vector<std::uint64_t> at_;     // text i's place
  std::vector<std::uint32_t> len_;    // and length
  std::vector<std::uint32_t> slots_;  // id + 1; 0: empty
};

class MetaList {
 public:
  void add(std::string_view from, std::string_view to, std::string_view subject, std::int64_t date);
  void add(const StoredMeta& m) { add(m.from_display, m.to_display, m.subject, m.date_filetime); }
  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  void reserve(std::size_t n) { records_.reserve(n); }

  std::string_view from(std::size_t i) const { return people_.text(records_[i].from); }
  std::string_view to(std::size_t i) const { return people_.text(records_[i].to); }
  std::string_view subject(std::size_t i) const { return subjects_.at(records_[i].subject_at, records_[i].subject_len); }
  std::int64_t date(std::size_t i) const { return records_[i].date; }
  StoredMeta at(std::size_t i) const {
    return {std::string(from(i)), std::string(to(i)), std::string(subject(i)), date(i)};
  }
  // Interned people texts: record i's sender and recipients by number.
  std::uint32_t from_id(std::size_t i) const { return records_[i].from; }
  std::uint32_t to_id(std::size_t i) const { return records_[i].to; }
  std::size_t people_count() const { return people_.size(); }
  std::string_view person(std::uint32_t id) const { return people_.text(id); }

 private:
  struct Record {
    std::uint32_t from, to;
    std::uint64_t subject_at;
    std::uint32_t subject_len;
    std::int64_t date;
  };
  std::vector<Record> records_;
  TextTable people_;
  ChunkedText subjects_;
};

}  // namespace halvoren::comm_walk
