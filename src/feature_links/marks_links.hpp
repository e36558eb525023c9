#pragma once
// What the marks feature offers the other features, kept by the registry
// (FeatureRegistry::keep<feature_links::MarksLinks>() by the marks feature, found
// with find<feature_links::MarksLinks>() by the others): the identity job that
// binds a parked archive's store to its hash, the slot through which
// the review import, when it is in the program, opens its window from the
// Marked emails workspace, and what that window drew.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvoren::feature_links {

struct MarksLinks {
  // Starts the identity job of a parked archive (for stores others make).
  std::function<void(const std::filesystem::path&)> start_identity;
  // Set by the review import when it is in the program: opens its window.
  std::function<void()> open_review_import;

  // What the Marked emails window drew in the last frame, for the review
  // import's entry and the program's window tests: its "Import review
  // spreadsheet" buttons ((0, 0): not drawn), in the header and in the
  // empty window, and the hover text drawn.
  struct Spot {
    float x = 0, y = 0;
  };
  std::function<Spot()> import_review_spot;
  std::function<Spot()> import_review_empty_spot;
  std::function<std::string()> hover_text;
  // The subjects of the window's rows in their order; none while the marks
  // are still being located.
  std::function<std::optional<std::vector<std::string>>()> row_subjects;
};

}  // namespace halvoren::feature_links
