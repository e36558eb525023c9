#include "src/comm_walk/meta_list.hpp"

#include <limits>

namespace halvoren::comm_walk {

std::uint32_t MetaList::intern(std::string_view text) {
  if (auto it = people_index_.find(text); it != people_index_.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(people_.size());
  people_.emplace_back(text);
  people_index_.emplace(std::string_view(people_.back()), id);
  return id;
}

void MetaList::add(std::string_view from, std::string_view to, std::string_view subject, std::int64_t date) {
  // A subject beyond 4 GiB cannot be stored in one message; cut it rather
  // than wrap the length.
  const std::size_t len = std::min<std::size_t>(subject.size(), std::numeric_limits<std::uint32_t>::max());
  Record r{intern(from), intern(to), subjects_.size(), static_cast<std::uint32_t>(len), date};
  subjects_.append(subject.substr(0, len));
  records_.push_back(r);
}

}  // namespace halvoren::comm_walk
