/*
 * Reads byte ranges from a file descriptor and interprets headers and text found in them. Threads
 * of one sliced read share the descriptor, which works because pread takes its offset as an
 * argument and leaves the file position alone. Each slice writes its own part of the output, and
 * only the short count and the error are merged under a lock.
 */
#include "src/recovery_methods/raw_read.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <cstring>
#include <utility>
#include <vector>

#include "lib/platform/utf.hpp"
#include "pst/ndb/layout.hpp"

namespace halvoren::recovery_methods {

std::expected<std::size_t, std::string> read_at(int fd, std::uint64_t offset, void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    // Zero means end of file, so the count so far is returned as a success.
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

WindowBuffer::WindowBuffer(std::size_t n) {
  // Huge pages were tried: on a loaded machine their faults waited for
  // the kernel to compact memory (8 to 200 ms for 14 MB, small pages 2 to
  // 3 times steadier).
  mapped_ = std::max<std::size_t>(n, 1);
  void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(p);
  // A request for 0 bytes still maps 1, since mmap refuses a zero length; size_ keeps the 0.
  size_ = n;
}

WindowBuffer::~WindowBuffer() {
  // munmap needs the mapped length, not size_. Default-built and moved-from buffers hold null.
  if (data_) ::munmap(data_, mapped_);
}

std::expected<std::size_t, std::string> read_in_slices(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t n,
                                                       std::size_t parts) {
  if (parts <= 1) return read_at(fd, offset, out, n);
  std::mutex lock;
  std::size_t got = n;
  std::optional<std::pair<std::size_t, std::string>> error;
  on_slices(n, parts, [&](std::size_t a, std::size_t b) {
    const auto r = read_at(fd, offset + a, out + a, b - a);
    const std::lock_guard held(lock);
    if (!r) {
      // Slices finish in no fixed order, so the error at the lowest offset wins.
      if (!error || a < error->first) error = std::pair{a, r.error()};
    } else if (*r < b - a) {
      // With 6 MiB in 3 slices and 3 MiB available, the slices give 2 MiB, 1 MiB and 0; the ends 3
      // MiB and 4 MiB leave 3 MiB.
      got = std::min(got, a + *r);
    }
  });
  // The slice threads have joined by now, so no lock is needed. An error beyond the short end is
  // dropped.
  if (error && error->first < got) return std::unexpected(error->second);
  return got;
}

StoreEncoding read_store_encoding(int fd) {
  StoreEncoding e;
  std::uint8_t h[514] = {};
  const auto got = read_at(fd, 0, h, sizeof h);
  // 12 bytes cover the magic and the two-byte version at offset 10.
  if (!got || *got < 12 || std::memcmp(h, "!BDN", 4) != 0) return e;
  const std::uint16_t version = ndb::le16(h + 10);
  if ((version == 14 || version == 15) && *got > 461) e.crypt_method = h[461];
  if ((version == 23 || version == ndb::kUnicode4kVersion) && *got > 513) e.crypt_method = h[513];
  e.four_k = version == ndb::kUnicode4kVersion;
  return e;
}

std::string decode_marked_text(std::span<const std::uint8_t> b, const codepage::CodepageEncoding& fallback) {
  if (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
    return platform::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(b.data()) + 3, b.size() - 3));
  if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) return platform::utf16le_to_utf8(b.subspan(2));
  if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
    std::vector<std::uint8_t> swapped(b.begin() + 2, b.end());
    // An odd last byte has no partner and stays as it is.
    for (std::size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    return platform::utf16le_to_utf8(swapped);
  }
  return codepage::decode_with_encoding(b, fallback);
}

std::string compressed_blocks_note(std::string_view method) {
  return std::string(method) +
         " scanned RAW ONLY where blocks are compressed: this store has 4 KB pages (wVer 36), whose data blocks may be "
         "compressed, and compressed blocks were searched as raw bytes, not decompressed. Treat a low count as "
         "unverified rather than as an absence of artifacts.";
}

}  // namespace halvoren::recovery_methods
