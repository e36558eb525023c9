#pragma once
// The node ids of one folder's messages, sorted, each once, in one array:
// 4 bytes an id where a tree set takes about 40, so that the index of a
// million-message store costs 4 MB rather than 40.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <vector>

namespace halvoren::browser {

class NodeIdSet {
 public:
  using const_iterator = std::vector<std::uint32_t>::const_iterator;

  NodeIdSet() = default;
  NodeIdSet(std::initializer_list<std::uint32_t> ids) { insert(ids.begin(), ids.end()); }

  bool contains(std::uint32_t id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }
  std::size_t count(std::uint32_t id) const { return contains(id) ? 1 : 0; }
  bool empty() const { return ids_.empty(); }
  std::size_t size() const { return ids_.size(); }
  const_iterator begin() const { return ids_.begin(); }
  const_iterator end() const { return ids_.end(); }
  void clear() { ids_.clear(); }

  // Adds the ids of [first, last); ids already there are kept once. A batch
  // is sorted on its own and merged into the ids before it.
  template <std::input_iterator It>
  void insert(It first, It last) {
    const auto old = static_cast<std::ptrdiff_t>(ids_.size());
    ids_.insert(ids_.end(), first, last);
    const auto middle = ids_.begin() + old;
    std::sort(middle, ids_.end());
    if (old > 0 && middle != ids_.end() && *middle < *(middle - 1)) std::inplace_merge(ids_.begin(), middle, ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
  }

 private:
  std::vector<std::uint32_t> ids_;
};

}  // namespace halvoren::browser
