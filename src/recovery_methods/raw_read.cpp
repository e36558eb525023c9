#include "src/recovery_methods/raw_read.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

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
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

StoreEncoding read_store_encoding(int fd) {
  StoreEncoding e;
  std::uint8_t h[514] = {};
  const auto got = read_at(fd, 0, h, sizeof h);
  if (!got || *got < 12 || std::memcmp(h, "!BDN", 4) != 0) return e;
  const std::uint16_t version = ndb::le16(h + 10);
  if ((version == 14 || version == 15) && *got > 461) e.crypt_method = h[461];
  if ((version == 23 || version == ndb::kUnicode4kVersion) && *got > 513) e.crypt_method = h[513];
  e.four_k = version == ndb::kUnicode4kVersion;
  return e;
}

std::string compressed_blocks_note(std::string_view method) {
  return std::string(method) +
         " scanned RAW ONLY where blocks are compressed: this store has 4 KB pages (wVer 36), whose data blocks may be "
         "compressed, and compressed blocks were searched as raw bytes, not decompressed. Treat a low count as "
         "unverified rather than as an absence of artifacts.";
}

}  // namespace halvoren::recovery_methods
