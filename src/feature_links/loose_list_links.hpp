#pragma once
// What the loose message list offers the others, kept by the registry
// (keep<feature_links::LooseListLinks>() by the loose feature, find<…>()
// by the others and by the program's window tests): the mark boxes its
// last frame drew.
#include <cstddef>
#include <functional>
#include <vector>

namespace halvoren::feature_links {

struct LooseListLinks {
  // A row's mark box: the row's entry of the folder and where it was drawn
  // (main-window coordinates).
  struct MarkBox {
    std::size_t entry = 0;
    float x = 0, y = 0;
  };
  std::function<std::vector<MarkBox>()> mark_boxes;
};

}  // namespace halvoren::feature_links
