#include "src/comm_walk/meta_list.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

namespace halvoren::comm_walk {

std::uint64_t ChunkedText::append(std::string_view text) {
  if (text.empty()) return 0;
  if (text.size() > kChunk - used_) {
    // A new chunk; a text longer than a chunk gets one of its own size, and
    // the next text starts another.
    const std::size_t size = std::max(kChunk, text.size());
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    used_ = size > kChunk ? kChunk : 0;
    if (size > kChunk) {
      std::memcpy(chunks_.back().get(), text.data(), text.size());
      return static_cast<std::uint64_t>(chunks_.size() - 1) << 32;
    }
  }
  const std::uint64_t place = static_cast<std::uint64_t>(chunks_.size() - 1) << 32 | used_;
  std::memcpy(chunks_.back().get() + used_, text.data(), text.size());
  used_ += text.size();
  return place;
}

std::size_t TextTable::slot_of(std::string_view text, std::size_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint32_t s = slots_[i];
    if (s == 0 || this->text(s - 1) == text) return i;
  }
}

void TextTable::grow() {
  std::vector<std::uint32_t> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
  const std::size_t mask = slots_.size() - 1;
  for (std::uint32_t s : old) {
    if (s == 0) continue;
    std::size_t i = std::hash<std::string_view>{}(text(s - 1)) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

std::optional<std::uint32_t> TextTable::find(std::string_view text) const {
  if (slots_.empty()) return std::nullopt;
  const std::uint32_t s = slots_[slot_of(text, std::hash<std::string_view>{}(text))];
  if (s == 0) return std::nullopt;
  return s - 1;
}

std::uint32_t TextTable::intern(std::string_view text) {
  text = text.substr(0, std::min<std::size_t>(text.size(), std::numeric_limits<std::uint32_t>::max()));
  // At most half full, so a probe always ends at an empty slot.
  if ((size() + 1) * 2 > slots_.size()) grow();
  const std::size_t i = slot_of(text, std::hash<std::string_view>{}(text));
  if (slots_[i] != 0) return slots_[i] - 1;
  const auto id = static_cast<std::uint32_t>(size());
  at_.push_back(bytes_.append(text));
  len_.push_back(static_cast<std::uint32_t>(text.size()));
  slots_[i] = id + 1;
  return id;
}

void MetaList::add(std::string_view from, std::string_view to, std::string_view subject, std::int64_t date) {
  // A subject beyond 4 GiB cannot be stored in one message; cut it rather
  // than wrap the length.
  const std::size_t len = std::min<std::size_t>(subject.size(), std::numeric_limits<std::uint32_t>::max());
  const std::uint32_t f = people_.intern(from);
  const std::uint32_t t = people_.intern(to);
  records_.push_back({f, t, subjects_.append(subject.substr(0, len)), static_cast<std::uint32_t>(len), date});
}

}  // namespace halvoren::comm_walk
