/*
 * Packs search hits into small records that index shared folder and term tables, and turns them
 * back into SearchHits on demand. Adding a hit and building a subset both go through add_compact,
 * which keeps the tables, the records and the map of whole hits in step. Reading back starts from
 * kept_fields; for a hit not kept whole, the texts are then filled in from the message a HitReader
 * opens.
 */
#include "src/archive_search/hit_list.hpp"

#include <algorithm>

namespace halvoren::archive_search {

void HitList::add_compact(const CompactHit& hit, const Folder& folder, std::string_view term, const SearchHit* whole) {
  CompactHit c = hit;
  auto key = std::make_pair(folder.label, folder.ref);
  auto it = folder_index_.find(key);
  if (it == folder_index_.end()) {
    // The new index is the table's size before the push below, so the two steps must stay in this
    // order.
    it = folder_index_.emplace(std::move(key), static_cast<std::uint32_t>(folders_.size())).first;
    folders_.push_back(folder);
  }
  c.folder = it->second;
  if (c.term != kNoTerm) {
    // Terms keep the caller's index: crediting term 3 first in an empty list grows the table to 4
    // and leaves slots 0 to 2 empty.
    if (terms_.size() <= c.term) terms_.resize(std::size_t{c.term} + 1);
    if (terms_[c.term].empty()) terms_[c.term] = std::string(term);
  }
  // hits_.size() is the index this hit is about to get, so this must come before the push.
  if (whole) whole_.emplace(hits_.size(), *whole);
  hits_.push_back(c);
}

void HitList::add(const SearchHit& hit) {
  CompactHit c;
  c.received = hit.received;
  c.node_id = hit.node_id;
  c.term = hit.term_index;
  c.offset = hit.match_offset;
  c.part = hit.part;
  c.badge = hit.badge;
  add_compact(c, Folder{hit.folder, hit.folder_ref}, hit.term, hit.badge == HitBadge::Spoken ? &hit : nullptr);
}

// The view points into terms_, so it must not be held across an add, which may grow that table.
std::string_view HitList::term_text(const CompactHit& hit) const {
  return hit.term < terms_.size() ? std::string_view(terms_[hit.term]) : std::string_view();
}

SearchHit HitList::kept_fields(std::size_t i) const {
  if (auto w = whole_.find(i); w != whole_.end()) return w->second;
  const CompactHit& c = hits_[i];
  SearchHit h;
  h.folder = folders_[c.folder].label;
  h.folder_ref = folders_[c.folder].ref;
  h.term = std::string(term_text(c));
  h.node_id = c.node_id;
  h.received = c.received;
  h.badge = c.badge;
  h.term_index = c.term;
  h.match_offset = c.offset;
  h.part = c.part;
  return h;
}

std::vector<SearchHit> HitList::hits(std::size_t begin, std::size_t end, HitReader& reader) const {
  std::vector<SearchHit> out;
  end = std::min(end, hits_.size());
  if (begin >= end) return out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    SearchHit h = kept_fields(i);
    if (!whole_.contains(i)) {
      const CompactHit& c = hits_[i];
      // When the message does not open, h goes out as kept_fields made it, so the rows keep their
      // positions.
      if (auto m = reader.open_hit(c, h.folder, h.folder_ref); m && *m) {
        SearchMessage& msg = **m;
        h.subject = std::string(msg.subject());
        h.sender = std::string(msg.sender());
        h.display_to = std::string(msg.display_to());
        h.received = msg.received();
        h.snippet = rebuild_snippet(msg, c.badge, c.part, c.offset, h.term, c.term != kNoTerm);
      }
    }
    out.push_back(std::move(h));
  }
  return out;
}

HitList HitList::subset(const std::vector<std::size_t>& indices) const {
  HitList out;
  out.hits_.reserve(indices.size());
  for (std::size_t i : indices) {
    const CompactHit& c = hits_[i];
    // Whole hits are keyed by position: if hit 7 is taken first it becomes hit 0, so its copy is
    // found under the old index and add_compact stores it under the new one.
    auto w = whole_.find(i);
    out.add_compact(c, folders_[c.folder], term_text(c), w == whole_.end() ? nullptr : &w->second);
  }
  return out;
}

namespace {
class ArchiveHitReader final : public HitReader {
 public:
  explicit ArchiveHitReader(std::unique_ptr<ArchiveReader> reader) : reader_(std::move(reader)) {}
  std::expected<std::unique_ptr<SearchMessage>, std::string> open_hit(const CompactHit& hit, std::string_view folder,
                                                                      std::uint64_t) override {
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
