#pragma once
// The mark stores of archives that are not open: the store of an archive
// that another file replaced in the main window, and the stores of
// archives whose marks are needed without opening them (the Marked emails
// workspace, the review import, the cross-archive search's archives with
// saved marks). A store the registry makes gets an identity job of its own
// (`start_hash`, run by the caller on the job board); its result comes
// back through `deliver_identity`. Paths compare component by component.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/marks/mark_store.hpp"

namespace halvoren::marks {

// Two paths name the same archive: equal texts, or equal components (a
// trailing separator and doubled separators do not count).
bool same_archive_path(const std::filesystem::path& a, const std::filesystem::path& b);
struct PathLess {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const;
};

struct ParkedEntry {
  bool identifying = false;  // its identity job runs
  MarkStore store;
  std::optional<uicore::LocalText> identify_error;
};

struct ParkedMarks {
  std::optional<std::filesystem::path> marks_dir;
  std::set<std::filesystem::path, PathLess> seen_paths;
  std::map<std::filesystem::path, ParkedEntry, PathLess> entries;
  std::optional<std::vector<std::filesystem::path>> saved_paths;
};

// Keeps the store of an archive that stops being the open one (a store
// with no identity, no marks and no pending requests is dropped). With
// `identifying` the caller has started an identity job for it (a store
// whose hash had not finished when its archive closed).
void park_marks(ParkedMarks& reg, const std::filesystem::path& path, MarkStore store, bool identifying = false);
// The parked store of `path`, taken out of the registry.
std::optional<MarkStore> take_parked_marks(ParkedMarks& reg, const std::filesystem::path& path);
// The store of `path` for changing it; a missing entry is made with a new
// store and `start_hash(path)` is called once for it.
MarkStore& parked_marks_for_path(ParkedMarks& reg, const std::filesystem::path& path,
                                 const std::function<void(const std::filesystem::path&)>& start_hash);
// An identity job's result: the identity binds the entry's store (its
// saved marks load, its pending requests replay); an error is kept as the
// entry's text and its marks stay in memory. A path with no entry, or whose
// entry is not waiting, is ignored.
void deliver_identity(ParkedMarks& reg, const std::filesystem::path& path,
                      const std::expected<std::string, std::string>& result);
// Parks, and starts identifying, every listed archive with saved marks,
// each once per run (the marks folder is scanned once).
void load_all_marks_files(ParkedMarks& reg, const std::vector<std::filesystem::path>& archives,
                          const std::function<void(const std::filesystem::path&)>& start_hash);
// Marks of every parked archive except `open` (none: all).
std::uint64_t marks_in_other_archives(const ParkedMarks& reg, const std::optional<std::filesystem::path>& open);
// Whether any entry waits for its identity.
bool any_identifying(const ParkedMarks& reg);
// The last component of a path as text, or "(archive)" when it has none.
std::string archive_display_name(const std::filesystem::path& path);

}  // namespace halvoren::marks
