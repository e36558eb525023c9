#pragma once
// What the store's panes offer the other features, kept by the registry
// (keep<feature_links::StoreListLinks>() by the store feature, find<…>()
// by the others): whether the message list shows only the marked rows, and
// the slot for the reading pane's "raw properties" of the message shown.
#include <cstdint>
#include <functional>
#include <string>

namespace halvoren::feature_links {

// Opens the raw properties of the message of node `node` (its `label`).
using RawPropertiesCall = std::function<void(std::uint64_t node, std::string label)>;

struct StoreListLinks {
  // The message list shows only the marked rows.
  std::function<bool()> marked_only;
  // Gives the reading pane's raw properties their call (the MAPI explorer,
  // when it is in the program).
  std::function<void(RawPropertiesCall)> offer_raw_properties;
};

}  // namespace halvoren::feature_links
