#pragma once
// The marks the program holds for the run: the mark store of the archive
// open in the main window, the loose-message store of an open loose source,
// and the parked stores of every other archive. The marks feature keeps one
// (FeatureRegistry::keep) and moves stores between them as evidence opens
// and closes, and gives it to the evidence context
// (EvidenceContext::set_marks); the store list, the loose list, the find
// window, the review import, the exports and the reports reach it with
// EvidenceContext::marks() (or its store_marks() / loose_marks()) and
// mark through it.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "src/marks/loose_mark_store.hpp"
#include "src/marks/mark_store.hpp"
#include "src/marks/parked_marks.hpp"

namespace halvoren::marks {

struct MarksHub {
  // The open PST or OST (of either layout): its path and its store, bound
  // when the evidence hash arrives.
  std::optional<std::filesystem::path> open_path;
  MarkStore open = new_mark_store();
  // The open loose source (a folder, an OLM archive, one message file).
  std::optional<LooseMarkStore> loose;
  ParkedMarks parked;
};

// The rail's marked count: the open archive's marks, the open loose
// folder's marks of files it lists (or every mark of a single message or
// an OLM archive before its listing is read), and the marks of every other
// archive.
std::uint64_t marked_count(const MarksHub& hub);

}  // namespace halvoren::marks
