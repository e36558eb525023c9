/*
 * Keeps mark stores by archive path while their archives are not open. An entry created here
 * starts unbound and identifying; start_hash is called for it, and deliver_identity later binds
 * its store or records the error. PathLess orders both seen_paths and entries, so different
 * spellings of one path reach the same entry. seen_paths spares load_all_marks_files from
 * examining a path again.
 */
#include "src/marks/parked_marks.hpp"

#include <algorithm>

#include "lib/platform/utf.hpp"
#include "src/marks/marks_file.hpp"

namespace halvoren::marks {

namespace fs = std::filesystem;

namespace {

// Path iteration already merges doubled separators, and a trailing one yields an empty part that
// is dropped here. "/cases//a.pst/" and "/cases/./a.pst" both give "/", "cases", "a.pst". A ".."
// part is kept, and no link is resolved.
std::vector<std::string> parts_of(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

}  // namespace

bool same_archive_path(const fs::path& a, const fs::path& b) {
  if (a.native() == b.native()) return true;
  return parts_of(a) == parts_of(b);
}

bool PathLess::operator()(const fs::path& a, const fs::path& b) const {
  if (same_archive_path(a, b)) return false;
  return parts_of(a) < parts_of(b);
}

void park_marks(ParkedMarks& reg, const fs::path& path, MarkStore store, bool identifying) {
  if (!store.source_sha256 && store.marked.empty() && store.pending.empty() && !identifying) return;
  reg.seen_paths.insert(path);
  ParkedEntry e;
  e.identifying = identifying;
  e.store = std::move(store);
  // emplace would leave an existing entry untouched, so the old one is erased first and the newly
  // parked store wins.
  reg.entries.erase(path);
  reg.entries.emplace(path, std::move(e));
}

std::optional<MarkStore> take_parked_marks(ParkedMarks& reg, const fs::path& path) {
  // Forgetting the path lets load_all_marks_files consider this archive again later.
  reg.seen_paths.erase(path);
  auto it = reg.entries.find(path);
  if (it == reg.entries.end()) return std::nullopt;
  MarkStore s = std::move(it->second.store);
  reg.entries.erase(it);
  return s;
}

MarkStore& parked_marks_for_path(ParkedMarks& reg, const fs::path& path,
                                 const std::function<void(const fs::path&)>& start_hash) {
  auto it = reg.entries.find(path);
  if (it != reg.entries.end()) return it->second.store;
  ParkedEntry e;
  e.store = new_mark_store();
  e.store.marks_dir = reg.marks_dir;
  e.identifying = true;
  // The entry is in the map before start_hash runs, so a result delivered straight from that call
  // finds it waiting. Map references survive other insertions, so the returned store stays valid
  // until its entry is erased.
  auto& ref = reg.entries.emplace(path, std::move(e)).first->second;
  if (start_hash) start_hash(path);
  return ref.store;
}

void deliver_identity(ParkedMarks& reg, const fs::path& path, const std::expected<std::string, std::string>& result) {
  auto it = reg.entries.find(path);
  if (it == reg.entries.end() || !it->second.identifying) return;
  ParkedEntry& e = it->second;
  // Cleared on failure too, so any_identifying stops counting the entry and a second result for it
  // is ignored.
  e.identifying = false;
  if (result) {
    bind_marks_to_archive(e.store, *result, platform::sanitize_utf8(path.string()));
  } else {
    e.identify_error = uicore::LocalText::key("Could not identify {p0}: {e}. Marks on it are held in memory only.",
                                              {{"p0", platform::sanitize_utf8(path.string())}, {"e", result.error()}});
  }
}

void load_all_marks_files(ParkedMarks& reg, const std::vector<fs::path>& archives,
                          const std::function<void(const fs::path&)>& start_hash) {
  for (const fs::path& p : archives) {
    if (reg.entries.count(p)) continue;
    // The insert doubles as the test: a path listed twice, or again in a later call, fails to
    // insert and is skipped.
    if (!reg.seen_paths.insert(p).second) continue;
    // The folder is scanned at the first unseen path, and the result is kept even when empty.
    if (!reg.saved_paths) {
      const auto dir = reg.marks_dir ? reg.marks_dir : default_marks_dir();
      reg.saved_paths = dir ? scan_marks_folder(*dir) : std::vector<fs::path>{};
    }
    const bool saved = std::any_of(reg.saved_paths->begin(), reg.saved_paths->end(),
                                   [&](const fs::path& s) { return same_archive_path(s, p); });
    if (saved) parked_marks_for_path(reg, p, start_hash);
  }
}

std::uint64_t marks_in_other_archives(const ParkedMarks& reg, const std::optional<fs::path>& open) {
  std::uint64_t n = 0;
  for (const auto& [path, e] : reg.entries) {
    if (open && same_archive_path(path, *open)) continue;
    n += e.store.marked.size();
  }
  return n;
}

bool any_identifying(const ParkedMarks& reg) {
  return std::any_of(reg.entries.begin(), reg.entries.end(), [](const auto& kv) { return kv.second.identifying; });
}

std::string archive_display_name(const fs::path& path) {
  // "/cases/dir/" has an empty filename, so its parent "/cases/dir" supplies "dir". For "/" both
  // are empty and the placeholder below is used, as it is for a name that is not valid UTF-8.
  const fs::path name = path.filename().empty() ? path.parent_path().filename() : path.filename();
  const std::string s = name.string();
  if (s.empty() || !platform::is_valid_utf8(s)) return "(archive)";
  return s;
}

}  // namespace halvoren::marks
