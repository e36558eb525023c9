#pragma once
// What the salvage feature's tests share: a damaged store the sweep
// rebuilds to one folder with one message, and a custody log read back.
#include <fstream>
#include <iterator>
#include <string>

#include "lib/integrity/custody_log.hpp"
#include "src/salvage/tests/synthetic_pst.hpp"

namespace halvoren::salvage_feature::fixtures {

inline salvage::testing::SyntheticPst one_folder_store() {
  using namespace salvage::testing;
  SyntheticPst f;
  f.add_block(0x40, property_context({text_prop(0x3001, "Inbox")})[0]);
  f.add_block(0x44, property_context({text_prop(0x0037, "Hello"), text_prop(0x001A, "IPM.Note")})[0]);
  f.add_nbt_leaf(0x100, {{0x8022, 0x40, 0, 0x122}, {0x24, 0x44, 0, 0x8022}});
  return f;
}

// Every segment of the custody log of `key`, in order.
inline std::string read_log(const std::string& key) {
  std::string all;
  for (const auto& p : integrity::custody_segment_paths(key)) {
    std::ifstream in(p);
    all += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

}  // namespace halvoren::salvage_feature::fixtures
