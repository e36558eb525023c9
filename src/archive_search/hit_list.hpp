#pragma once
// The hits of one search as they are kept (the window's results, a recent
// search, an export's input): per hit only its node id, folder, received
// time, badge, credited term's index, match offset and which text of the
// field matched, 32 bytes, with the folders (label and reference) and terms
// shared by the list. A million hits stay within a few tens of megabytes.
// The texts and the snippet of a hit are made again from its message by
// node id, on a job, for the rows in view and for an export (the frame
// never reads evidence); they equal what the search's own SearchHit held.
// A SPOKEN hit, whose texts come from a transcript and not from its
// message, is kept whole (they are few).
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
  std::int64_t received = 0;       // FILETIME, as the hit had it (the list's default order)
  std::uint32_t node_id = 0;
  std::uint32_t folder = 0;        // index into the list's folders (label and reference)
  std::uint32_t term = kNoTerm;    // index into the list's terms
  std::uint32_t offset = 0;        // the match's byte offset in the credited text
  std::uint16_t part = 0;          // the person or attachment credited
  HitBadge badge = HitBadge::Subject;
};

// Where a kept hit's message is read again; one per job, on its thread.
class HitReader {
 public:
  virtual ~HitReader() = default;
  // `folder` and `folder_ref` are the hit's folder's label and reference.
  virtual std::expected<std::unique_ptr<SearchMessage>, std::string> open_hit(const CompactHit& hit,
                                                                              std::string_view folder,
                                                                              std::uint64_t folder_ref) = 0;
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
  const std::string& folder_label(const CompactHit& hit) const { return folders_[hit.folder].label; }
  std::uint64_t folder_ref(const CompactHit& hit) const { return folders_[hit.folder].ref; }
  std::uint64_t folder_ref(std::size_t i) const { return folder_ref(hits_[i]); }
  std::uint32_t node_id(std::size_t i) const { return hits_[i].node_id; }
  // The credited term's text, empty when none.
  std::string_view term_text(const CompactHit& hit) const;
  // The SearchHits of [begin, end) (clamped to the list), in list order,
  // each made again from its message through `reader`. A message that no
  // longer opens gives its hit with the kept fields only.
  std::vector<SearchHit> hits(std::size_t begin, std::size_t end, HitReader& reader) const;
  // Hit `i` with the kept fields only (folder, reference, node id, time,
  // badge, term); a hit kept whole is given whole.
  SearchHit kept_fields(std::size_t i) const;
  // A list of the hits at `indices` (each below size()), in that order,
  // with the folders and terms they need: what a job takes away with it.
  HitList subset(const std::vector<std::size_t>& indices) const;

 private:
  struct Folder {
    std::string label;
    std::uint64_t ref = 0;
  };
  void add_compact(const CompactHit& hit, const Folder& folder, std::string_view term,
                   const SearchHit* whole = nullptr);
  std::vector<CompactHit> hits_;
  std::vector<Folder> folders_;
  std::map<std::pair<std::string, std::uint64_t>, std::uint32_t, std::less<>> folder_index_;
  std::vector<std::string> terms_;         // by term index, as the hits credited them
  std::map<std::size_t, SearchHit> whole_;  // hits whose texts are not their message's (SPOKEN)
};

// A store or 4 KB-page archive searched by the coordinator: messages by
// node id from the reader.
std::unique_ptr<HitReader> archive_hit_reader(std::unique_ptr<ArchiveReader> reader);

}  // namespace halvoren::archive_search
