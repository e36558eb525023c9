#include "src/recovery_methods/raw_read.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace halvoren::recovery_methods
