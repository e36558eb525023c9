#pragma once
// The hits of one search as they are kept (the window's results, a recent
// search, an export's input): per hit only its node id, folder reference,
// badge, credited term's index, match offset and which text of the field
// matched, 32 bytes, with the folder labels and terms shared by the list.
// A million hits stay within a few tens of megabytes. The texts and the
// snippet of a hit are made again from its message by node id, on a job,
// for the rows in view and for an export (the frame never reads evidence);
// they equal what the search's own SearchHit held.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/archive_search/archive_access.hpp"
#include "src/archive_search/message_test.hpp"
#include "src/archive_search/records.hpp"

namespace halvoren::archive_search {

struct CompactHit {
  std::uint64_t folder_ref = 0;
  std::uint32_t node_id = 0;
  std::uint32_t folder = 0;        // index into the list's folder labels
  std::uint32_t term = kNoTerm;    // index into the list's terms
  std::uint32_t offset = 0;        // the match's byte offset in the credited text
  std::uint16_t part = 0;          // the person or attachment credited
  HitBadge badge = HitBadge::Subject;
};

// Where a kept hit's message is read again; one per job, on its thread.
class HitReader {
 public:
  virtual ~HitReader() = default;
  virtual std::expected<std::unique_ptr<SearchMessage>, std::string> open_hit(const CompactHit& hit,
                                                                              std::string_view folder) = 0;
};

class HitList {
 public:
  // Keeps a hit without its texts; its folder label and term join the
  // list's shared ones.
  void add(const SearchHit& hit);
  void add(const std::vector<SearchHit>& hits) {
    for (const auto& h : hits) add(h);
  }
  std::size_t size() const { return hits_.size(); }
  bool empty() const { return hits_.empty(); }
  const CompactHit& operator[](std::size_t i) const { return hits_[i]; }
  const std::string& folder_label(const CompactHit& hit) const { return folders_[hit.folder]; }
  // The credited term's text, empty when none.
  std::string_view term_text(const CompactHit& hit) const;
  // The SearchHits of [begin, end) (clamped to the list), in list order,
  // each made again from its message through `reader`. A message that no
  // longer opens gives its hit with the kept fields only.
  std::vector<SearchHit> hits(std::size_t begin, std::size_t end, HitReader& reader) const;

 private:
  std::vector<CompactHit> hits_;
  std::vector<std::string> folders_;
  std::map<std::string, std::uint32_t, std::less<>> folder_index_;
  std::vector<std::string> terms_;  // by term index, as the hits credited them
};

// A store or 4 KB-page archive searched by the coordinator: messages by
// node id from the reader.
std::unique_ptr<HitReader> archive_hit_reader(std::unique_ptr<ArchiveReader> reader);

}  // namespace halvoren::archive_search
