// A damaged Unicode PST from outside bytes, salvaged end to end: the bytes
// are written to a file in a private folder, swept for index pages and data
// blocks, rebuilt into a store, and every attachment of every rebuilt item
// is read back through the scan. The file is checked unchanged afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "src/salvage/store.hpp"
#include "src/salvage/sweep.hpp"

namespace {

namespace fs = std::filesystem;
using namespace halvoren::salvage;

const fs::path& scratch_file() {
  static const fs::path p = [] {
    std::string tmpl = (fs::temp_directory_path() / "halvoren-salvage-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return fs::path(tmpl) / "input.pst";
  }();
  return p;
}

std::vector<std::uint8_t> read_back(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void read_items(const SalvageScan& scan, const std::vector<ReconstructedItem>& items) {
  for (const ReconstructedItem& it : items)
    for (const ReconstructedAttachment& a : it.attachments) (void)read_attachment_data(scan, a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& path = scratch_file();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto swept = sweep_damaged_pst(path, nullptr, halvoren::platform::CancelFlag{});
  if (auto* scan = std::get_if<SalvageScan>(&swept)) {
    const ReconstructedStore store = reconstruct_store(*scan);
    for (const ReconstructedFolder& f : store.folders) read_items(*scan, f.items);
    read_items(*scan, store.unfiled);
  }
  const auto after = read_back(path);
  if (after.size() != size || (size != 0 && std::memcmp(after.data(), data, size) != 0)) std::abort();
  return 0;
}
