#pragma once
// A list of fixed-size B-tree entries that grows with the file: kept in
// memory up to a budget, then sorted and written out as a run beside the
// output (an unnamed file, gone with the process). Read back once, in key
// order, by merging the runs with what is still in memory.
#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <queue>
#include <type_traits>
#include <vector>

#include "pst/writer/image_file.hpp"

namespace halvoren::writer {

template <class T, class Less>
class SpillList {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  void push_back(const T& v) {
    memory_.push_back(v);
    ++total_;
  }
  std::size_t size() const { return total_; }
  std::size_t in_memory() const { return memory_.size(); }
  // Forgets what was pushed after the first n entries (never spilled ones).
  void resize(std::size_t n) {
    memory_.resize(n - (total_ - memory_.size()));
    total_ = n;
  }

  // Sorts what is in memory and writes it as a run beside `target`.
  IoResult<void> spill(const std::filesystem::path& target) {
    if (memory_.empty()) return {};
    std::sort(memory_.begin(), memory_.end(), Less{});
    auto file = ImageFile::create(target);
    if (!file) return std::unexpected(file.error());
    Bytes chunk;
    std::uint64_t at = 0;
    for (const T& v : memory_) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
      chunk.insert(chunk.end(), p, p + sizeof(T));
      if (chunk.size() >= (1u << 20)) {
        if (auto r = file->write_at(at, chunk); !r) return r;
        at += chunk.size();
        chunk.clear();
      }
    }
    if (auto r = file->write_at(at, chunk); !r) return r;
    if (auto r = file->flush(); !r) return r;
    file->release_buffer();
    runs_.push_back({std::move(*file), memory_.size()});
    std::deque<T>().swap(memory_);
    return {};
  }

  // Every entry in key order.
  IoResult<void> for_each_sorted(const std::function<IoResult<void>(const T&)>& f) {
    std::sort(memory_.begin(), memory_.end(), Less{});
    if (runs_.empty()) {
      for (const T& v : memory_) {
        if (auto r = f(v); !r) return r;
      }
      return {};
    }
    // One cursor per run (read 4,096 entries at a time) and one over memory.
    struct Cursor {
      Run* run = nullptr;
      std::size_t next = 0;  // entries taken from this source
      std::vector<T> buffer;
      std::size_t at = 0;
    };
    std::vector<Cursor> cursors(runs_.size() + 1);
    for (std::size_t i = 0; i < runs_.size(); ++i) cursors[i].run = &runs_[i];
    auto head = [&](std::size_t i) -> IoResult<const T*> {
      Cursor& c = cursors[i];
      if (!c.run) return c.next < memory_.size() ? &memory_[c.next] : nullptr;
      if (c.at == c.buffer.size()) {
        std::size_t n = std::min<std::size_t>(4096, c.run->count - c.next);
        if (n == 0) return nullptr;
        Bytes raw(n * sizeof(T));
        if (auto r = c.run->file.read_at(c.next * sizeof(T), raw); !r) return std::unexpected(r.error());
        c.buffer.resize(n);
        std::memcpy(c.buffer.data(), raw.data(), raw.size());
        c.at = 0;
      }
      return &c.buffer[c.at];
    };
    auto later = [&](const std::pair<T, std::size_t>& a, const std::pair<T, std::size_t>& b) {
      return Less{}(b.first, a.first);
    };
    std::priority_queue<std::pair<T, std::size_t>, std::vector<std::pair<T, std::size_t>>, decltype(later)> heap(later);
    for (std::size_t i = 0; i < cursors.size(); ++i) {
      auto h = head(i);
      if (!h) return std::unexpected(h.error());
      if (*h) heap.push({**h, i});
    }
    while (!heap.empty()) {
      auto [v, i] = heap.top();
      heap.pop();
      if (auto r = f(v); !r) return r;
      ++cursors[i].next;
      if (cursors[i].run) ++cursors[i].at;
      auto h = head(i);
      if (!h) return std::unexpected(h.error());
      if (*h) heap.push({**h, i});
    }
    return {};
  }

 private:
  struct Run {
    ImageFile file;
    std::size_t count = 0;
  };
  std::deque<T> memory_;
  std::vector<Run> runs_;
  std::size_t total_ = 0;
};

}  // namespace halvoren::writer
