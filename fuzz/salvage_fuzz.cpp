// A damaged Unicode PST from outside bytes, salvaged end to end through the
// handle the program's salvage job reads (RawFile), here over the bytes in
// memory: swept for index pages and data blocks, rebuilt into a store, and
// every attachment of every rebuilt item read back through the scan. The
// input is const; libFuzzer stops the run if a target ever writes to it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/salvage/store.hpp"
#include "src/salvage/sweep.hpp"

namespace {

using namespace halvoren::salvage;

void read_items(const SalvageScan& scan, const std::vector<ReconstructedItem>& items) {
  for (const ReconstructedItem& it : items)
    for (const ReconstructedAttachment& a : it.attachments) (void)read_attachment_data(scan, a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto swept = sweep_damaged_pst(RawFile::from_bytes(std::vector<std::uint8_t>(data, data + size)), nullptr,
                                 halvoren::platform::CancelFlag{});
  if (auto* scan = std::get_if<SalvageScan>(&swept)) {
    const ReconstructedStore store = reconstruct_store(*scan);
    for (const ReconstructedFolder& f : store.folders) read_items(*scan, f.items);
    read_items(*scan, store.unfiled);
  }
  return 0;
}
