#pragma once
// Positioned reads of the evidence descriptor a method is handed: looped
// until `n` bytes or the end of the file, interrupted reads retried. A
// file cut short gives a short count, never a fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/codepage/codepage.hpp"

namespace halvoren::recovery_methods {

// The bytes read into `out` (fewer than `n` at the end of the file), or the
// system's error text.
std::expected<std::size_t, std::string> read_at(int fd, std::uint64_t offset, void* out, std::size_t n);

// A window buffer: anonymous memory left as the kernel gives it (the
// read fills what is used; a zero-filled vector wrote every byte once
// more before the read), given back to the system when it goes.
class WindowBuffer {
 public:
  WindowBuffer() = default;
  explicit WindowBuffer(std::size_t n);  // throws std::bad_alloc
  WindowBuffer(WindowBuffer&& o) noexcept { swap(o); }
  WindowBuffer& operator=(WindowBuffer&& o) noexcept {
    WindowBuffer gone(std::move(o));
    swap(gone);
    return *this;
  }
  ~WindowBuffer();
  bool empty() const { return data_ == nullptr; }
  std::size_t size() const { return size_; }
  std::uint8_t* data() { return data_; }

 private:
  void swap(WindowBuffer& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(mapped_, o.mapped_);
  }
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0, mapped_ = 0;
};

// f(a, b) over at most `parts` slices of [0, n) that start at multiples of
// 2 MiB, the first on this thread and the others beside it.
template <class F>
void on_slices(std::size_t n, std::size_t parts, F f) {
  constexpr std::size_t kAlign = std::size_t{2} << 20;
  const std::size_t per = std::max(kAlign, (n / std::max<std::size_t>(parts, 1) + kAlign - 1) / kAlign * kAlign);
  std::vector<std::jthread> others;
  for (std::size_t a = per; a < n; a += per) others.emplace_back([&f, a, n, per] { f(a, std::min(n, a + per)); });
  f(0, std::min(n, per));
}

// read_at over at most `parts` slices read side by side: the bytes up to
// the first slice that came back short (the file ended), or the first
// slice's error before that.
std::expected<std::size_t, std::string> read_in_slices(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t n,
                                                       std::size_t parts);


// The store's bCryptMethod from its header (offset 461 of an ANSI header,
// wVer 14 or 15; 513 of a Unicode one), absent for a file that is not a
// store or whose header is cut short; `four_k` tells a 4 KB-page store
// (wVer 36), whose data blocks may be compressed.
struct StoreEncoding {
  std::optional<std::uint8_t> crypt_method;
  bool four_k = false;
};
StoreEncoding read_store_encoding(int fd);

// Carved bytes as UTF-8: a byte-order mark selects UTF-8 (EF BB BF),
// UTF-16LE (FF FE) or UTF-16BE (FE FF) and is dropped; other bytes decode
// with `fallback`. Malformed sequences become U+FFFD.
std::string decode_marked_text(std::span<const std::uint8_t> bytes, const codepage::CodepageEncoding& fallback);

// The note of a raw method on a 4 KB-page store: "{method} scanned RAW ONLY
// where blocks are compressed: …".
std::string compressed_blocks_note(std::string_view method);

}  // namespace halvoren::recovery_methods
