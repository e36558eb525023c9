/*
 * Keeps one archive's marks in memory and mirrors them to its marks file. While source_sha256 is
 * empty, requests change the set and are also noted in pending; binding then loads the saved file
 * and lays those requests over it. The functions that change marks raise change_count and call
 * save_marks once per batch, and save_marks returns at once while the store is unbound or
 * write_blocked.
 */
#include "src/marks/mark_store.hpp"

#include <chrono>

#include "lib/uicore/translate.hpp"
#include "src/marks/marks_file.hpp"

namespace halvoren::marks {

std::int64_t unix_now() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

MarkStore new_mark_store() { return MarkStore{}; }

bool set_mark(MarkStore& store, std::uint32_t node, bool mark) {
  // Noted before the tests for "no change" below: unmarking node 2 before binding finds nothing to
  // erase, yet the saved file may hold 2, and only this pending false removes it later.
  if (!store.source_sha256) store.pending[node] = mark;
  if (mark) {
    // A node already present returns here, so marking twice keeps the first marking time.
    if (!store.marked.insert(node).second) return false;
    store.marked_at[node] = unix_now();
    return true;
  }
  store.marked_at.erase(node);
  return store.marked.erase(node) > 0;
}

bool set_mark_and_save(MarkStore& store, std::uint32_t node, bool mark) {
  const bool changed = set_mark(store, node, mark);
  if (changed) {
    ++store.change_count;
    save_marks(store);
  }
  return changed;
}

std::size_t set_marks_many(MarkStore& store, const std::vector<std::uint32_t>& nodes, bool mark) {
  std::size_t changed = 0;
  for (std::uint32_t n : nodes)
    if (set_mark(store, n, mark)) ++changed;
  if (changed) {
    ++store.change_count;
    save_marks(store);
  }
  return changed;
}

bool is_marked(const MarkStore& store, std::uint32_t node) { return store.marked.count(node) > 0; }

std::optional<std::filesystem::path> store_marks_dir(const MarkStore& store) {
  if (store.marks_dir) return store.marks_dir;
  return default_marks_dir();
}

void bind_marks_to_archive(MarkStore& store, const std::string& identity, const std::string& path_text) {
  std::map<std::uint32_t, bool> replay;
  // Must run before source_sha256 is set below. A store that already had an identity replays
  // nothing and takes just what the file holds.
  if (!store.source_sha256) replay.swap(store.pending);
  store.status_text.reset();
  store.write_blocked = false;
  store.source_sha256 = identity;
  store.source_path = path_text;
  // Times of marks made before binding are set aside, so the replay can restore them instead of
  // stamping new ones.
  std::map<std::uint32_t, std::int64_t> old_times;
  old_times.swap(store.marked_at);
  store.marked.clear();
  ++store.change_count;
  const auto dir = store_marks_dir(store);
  LoadResult loaded;
  if (dir) loaded = load_marks_file(*dir, identity);
  switch (loaded.kind) {
    case LoadKind::NoFile: break;
    case LoadKind::ReadFailure:
      store.status_text = uicore::LocalText::key("Could not load saved marks: {e}", {{"e", loaded.error}});
      store.write_blocked = true;
      break;
    case LoadKind::Rejected:
      store.status_text = uicore::LocalText::key(
          "Saved marks could not be read or belong to another archive. The saved file has not been changed.");
      store.write_blocked = true;
      break;
    case LoadKind::Accepted:
      store.marked.insert(loaded.file.marked_node_ids.begin(), loaded.file.marked_node_ids.end());
      for (const auto& [id, t] : loaded.file.marked_at) store.marked_at[id] = t;
      break;
  }
  // With saved times {1: 100, 2: 200} and pending {1: true, 2: false, 4: true}, node 1 is already
  // there and keeps 100, 2 is erased, and 4 joins with its time from old_times.
  for (const auto& [node, mark] : replay) {
    if (mark) {
      if (store.marked.insert(node).second) {
        if (auto t = old_times.find(node); t != old_times.end()) store.marked_at[node] = t->second;
      }
    } else {
      store.marked.erase(node);
      store.marked_at.erase(node);
    }
  }
  // If loading blocked writing, save_marks returns before it touches status_text, so the message
  // set above stays visible.
  if (!replay.empty()) save_marks(store);
}

void save_marks(MarkStore& store) {
  if (!store.source_sha256 || store.write_blocked) return;
  const auto dir = store_marks_dir(store);
  // Without a folder this starts as an error, so that case shares the failure branch below with a
  // failed write.
  std::expected<void, std::string> written =
      dir ? std::expected<void, std::string>{}
          : std::unexpected(std::string("no per-user data folder is known (APPDATA / XDG_CONFIG_HOME / HOME)"));
  if (dir) {
    MarksFile f;
    f.source_sha256 = *store.source_sha256;
    f.source_path = store.source_path.value_or("");
    f.marked_node_ids.assign(store.marked.begin(), store.marked.end());
    for (const auto& [id, t] : store.marked_at) f.marked_at.emplace_back(id, t);
    written = write_marks_file(*dir, f);
  }
  if (written) {
    store.status_text.reset();
    store.save_error.reset();
  } else {
    store.save_error = written.error();
    // Kept in memory; the next change tries again.
    store.status_text =
        uicore::LocalText::key("Marks are in memory but could not be saved: {e}", {{"e", written.error()}});
  }
}

void adopt_parked_store(MarkStore& fresh, const MarkStore& parked) {
  bool changed = false;
  for (std::uint32_t id : parked.marked) {
    if (set_mark(fresh, id, true)) {
      changed = true;
      // set_mark has just stamped the current time; the parked time replaces it.
      if (auto t = parked.marked_at.find(id); t != parked.marked_at.end()) fresh.marked_at[id] = t->second;
    }
  }
  for (const auto& [id, mark] : parked.pending) {
    // Pending marks were already copied from parked.marked, since set_mark fills both. A pending
    // unmark leaves no trace there and has to be carried over here.
    if (mark) continue;
    if (!fresh.source_sha256) fresh.pending[id] = false;
    if (set_mark(fresh, id, false)) changed = true;
  }
  if (changed) {
    ++fresh.change_count;
    save_marks(fresh);
  }
}

}  // namespace halvoren::marks
