// The four recovery methods over outside bytes, through a descriptor as a
// recovery run hands them (the bytes in an anonymous memory file): the
// unallocated-space scrape, the heap-on-node carve (two workers), the
// compressed-RTF carve and the B-tree zombie hunt, each with its own limits;
// and the OLM salvage carve over the same bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "src/recovery_methods/btree_zombies.hpp"
#include "src/recovery_methods/compressed_rtf_carve.hpp"
#include "src/recovery_methods/heap_on_node.hpp"
#include "src/recovery_methods/olm_salvage.hpp"
#include "src/recovery_methods/unallocated_scrape.hpp"

using namespace halvoren;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("evidence", MFD_CLOEXEC);
  if (fd < 0) return 0;
  for (std::size_t done = 0; done < size;) {
    const ssize_t w = ::write(fd, data + done, size - done);
    if (w <= 0) {
      ::close(fd);
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  recovery::MethodContext ctx;
  ctx.fd = fd;
  ctx.file_size = size;
  (void)recovery_methods::scrape_unallocated_space(recovery::limits_for(0), ctx);
  (void)recovery_methods::carve_heap_on_node(recovery::limits_for(1), ctx, 2);
  (void)recovery_methods::carve_compressed_rtf(recovery::limits_for(2), ctx);
  (void)recovery_methods::hunt_btree_zombies(ctx);
  (void)recovery_methods::salvage_olm_members(fd, size, "(fuzz input)");
  // A file that claims to be longer than it is: every method reads short.
  ctx.file_size = size + 4096;
  (void)recovery_methods::scrape_unallocated_space(recovery::limits_for(0), ctx);
  (void)recovery_methods::carve_heap_on_node(recovery::limits_for(1), ctx, 1);
  (void)recovery_methods::carve_compressed_rtf(recovery::limits_for(2), ctx);
  ::close(fd);
  return 0;
}
