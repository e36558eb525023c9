#pragma once
// What the marks feature offers the other features, kept by the registry
// (FeatureRegistry::keep<feature_links::MarksLinks>() by the marks feature, found
// with find<feature_links::MarksLinks>() by the others): the identity job that
// binds a parked archive's store to its hash, and the slot through which
// the review import, when it is in the program, opens its window from the
// Marked emails workspace.
#include <filesystem>
#include <functional>

namespace halvoren::feature_links {

struct MarksLinks {
  // Starts the identity job of a parked archive (for stores others make).
  std::function<void(const std::filesystem::path&)> start_identity;
  // Set by the review import when it is in the program: opens its window.
  std::function<void()> open_review_import;
};

}  // namespace halvoren::feature_links
