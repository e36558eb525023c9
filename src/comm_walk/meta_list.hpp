#pragma once
// The sender and recipient records of a whole archive, held compactly: every
// people text (sender or recipients) once, every subject in one arena, and a
// small fixed record per message. A million records cost about 24 MB plus
// the distinct texts.
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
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

class MetaList {
 public:
  void add(std::string_view from, std::string_view to, std::string_view subject, std::int64_t date);
  void add(const StoredMeta& m) { add(m.from_display, m.to_display, m.subject, m.date_filetime); }
  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  void reserve(std::size_t n) { records_.reserve(n); }

  std::string_view from(std::size_t i) const { return people_[records_[i].from]; }
  std::string_view to(std::size_t i) const { return people_[records_[i].to]; }
  std::string_view subject(std::size_t i) const {
    return std::string_view(subjects_).substr(records_[i].subject_at, records_[i].subject_len);
  }
  std::int64_t date(std::size_t i) const { return records_[i].date; }
  StoredMeta at(std::size_t i) const {
    return {std::string(from(i)), std::string(to(i)), std::string(subject(i)), date(i)};
  }
  // Interned people texts: record i's sender and recipients by number.
  std::uint32_t from_id(std::size_t i) const { return records_[i].from; }
  std::uint32_t to_id(std::size_t i) const { return records_[i].to; }
  std::size_t people_count() const { return people_.size(); }
  std::string_view person(std::uint32_t id) const { return people_[id]; }

 private:
  struct Record {
    std::uint32_t from, to;
    std::uint64_t subject_at;
    std::uint32_t subject_len;
    std::int64_t date;
  };
  std::uint32_t intern(std::string_view text);
  std::vector<Record> records_;
  std::deque<std::string> people_;  // stable storage for the index's views
  std::unordered_map<std::string_view, std::uint32_t> people_index_;
  std::string subjects_;
};

}  // namespace halvoren::comm_walk
