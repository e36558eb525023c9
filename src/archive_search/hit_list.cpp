#include "src/archive_search/hit_list.hpp"

#include <algorithm>

namespace halvoren::archive_search {

void HitList::add(const SearchHit& hit) {
  CompactHit c;
  c.folder_ref = hit.folder_ref;
  c.node_id = hit.node_id;
  c.term = hit.term_index;
  c.offset = hit.match_offset;
  c.part = hit.part;
  c.badge = hit.badge;
  auto it = folder_index_.find(hit.folder);
  if (it == folder_index_.end()) {
    it = folder_index_.emplace(hit.folder, static_cast<std::uint32_t>(folders_.size())).first;
    folders_.push_back(hit.folder);
  }
  c.folder = it->second;
  if (c.term != kNoTerm) {
    if (terms_.size() <= c.term) terms_.resize(std::size_t{c.term} + 1);
    if (terms_[c.term].empty()) terms_[c.term] = hit.term;
  }
  hits_.push_back(c);
}

std::string_view HitList::term_text(const CompactHit& hit) const {
  return hit.term < terms_.size() ? std::string_view(terms_[hit.term]) : std::string_view();
}

std::vector<SearchHit> HitList::hits(std::size_t begin, std::size_t end, HitReader& reader) const {
  std::vector<SearchHit> out;
  end = std::min(end, hits_.size());
  if (begin >= end) return out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const CompactHit& c = hits_[i];
    SearchHit h;
    h.folder = folders_[c.folder];
    h.term = std::string(term_text(c));
    h.folder_ref = c.folder_ref;
    h.node_id = c.node_id;
    h.badge = c.badge;
    h.term_index = c.term;
    h.match_offset = c.offset;
    h.part = c.part;
    if (auto m = reader.open_hit(c, h.folder); m && *m) {
      SearchMessage& msg = **m;
      h.subject = std::string(msg.subject());
      h.sender = std::string(msg.sender());
      h.display_to = std::string(msg.display_to());
      h.received = msg.received();
      h.snippet = rebuild_snippet(msg, c.badge, c.part, c.offset, h.term, c.term != kNoTerm);
    }
    out.push_back(std::move(h));
  }
  return out;
}

namespace {
class ArchiveHitReader final : public HitReader {
 public:
  explicit ArchiveHitReader(std::unique_ptr<ArchiveReader> reader) : reader_(std::move(reader)) {}
  std::expected<std::unique_ptr<SearchMessage>, std::string> open_hit(const CompactHit& hit,
                                                                      std::string_view folder) override {
    return reader_->open_message(hit.node_id, folder);
  }

 private:
  std::unique_ptr<ArchiveReader> reader_;
};
}  // namespace

std::unique_ptr<HitReader> archive_hit_reader(std::unique_ptr<ArchiveReader> reader) {
  return std::make_unique<ArchiveHitReader>(std::move(reader));
}

}  // namespace halvoren::archive_search
