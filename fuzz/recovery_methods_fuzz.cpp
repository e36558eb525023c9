// Outside bytes through every carving method of the recovery run's table
// (the unallocated-space scrape, the heap-on-node carve, the compressed-RTF
// carve and the B-tree zombie hunt) and through the OLM salvage carve, each
// reading the bytes through a descriptor with pread as the run hands the
// evidence to them: here an anonymous in-memory file. The heap-on-node
// carve splits its work among workers only from 32 MiB, beyond the inputs
// fuzzed here, so it runs once, on this thread (its workers are the unit
// tests' to cover).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "src/recovery_methods/methods.hpp"
#include "src/recovery_methods/olm_salvage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("recovery-fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t at = 0;
  while (at < size) {
    const ssize_t n = ::write(fd, data + at, size - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  if (at == size) {
    using namespace halvoren;
    static const auto table = recovery_methods::carving_methods();
    for (std::size_t i = 0; i < table.size(); ++i) {
      recovery::MethodContext ctx;
      ctx.fd = fd;
      ctx.file_size = size;
      (void)table[i].run(recovery::limits_for(i), ctx);
    }
    (void)recovery_methods::salvage_olm_members(fd, size, "fuzz input");
  }
  ::close(fd);
  return 0;
}
