/*
 * Gives loose messages numeric ids so that an ordinary mark store can keep their marks. A key gets
 * its id on first listing or first marking, and later lookups go through the key maps instead of
 * hashing again. A new listing rebuilds those maps and carries marks over to ids that changed. The
 * functions change the passed store without locking, while readers can hold a shared snapshot of
 * the file map.
 */
#include "src/marks/loose_mark_store.hpp"

#include <algorithm>

#include "src/marks/identity.hpp"

namespace halvoren::marks {

namespace {

// The id free for `key`: the smallest salt whose id no other key holds.
std::uint32_t free_id(const LooseMarkStore& s, std::string_view key) {
  // An id already held by this same key counts as free. If another key holds the id for salt 0,
  // salt 1 is tried, and so on. Both maps are checked because a key can own an id without having a
  // file entry.
  for (std::uint32_t salt = 0;; ++salt) {
    const std::uint32_t id = loose_file_id(key, salt);
    auto f = s.file_by_id.find(id);
    if (f != s.file_by_id.end() && f->second.key != key) continue;
    auto k = s.key_by_id.find(id);
    if (k != s.key_by_id.end() && k->second != key) continue;
    return id;
  }
}

// Writes both directions together, so the next free_id call sees the id as taken.
void record_key(LooseMarkStore& s, const std::string& key, std::uint32_t id) {
  s.id_by_key[key] = id;
  s.key_by_id[id] = key;
}

}  // namespace

LooseMarkStore bind_loose_folder_marks(const std::filesystem::path& path,
                                       std::optional<std::filesystem::path> marks_dir) {
  LooseMarkStore s;
  s.opened_path = path;
  s.store = new_mark_store();
  // Must be set before the bind below, which loads the saved marks.
  s.store.marks_dir = std::move(marks_dir);
  const auto [identity, text] = loose_folder_identity(path);
  bind_marks_to_archive(s.store, identity, text);
  return s;
}

LooseFileRef loose_file_ref(const loose::EmailEntry& entry) {
  return LooseFileRef{entry.path, entry.rel_path, entry.olm_member, entry.kind};
}

std::string loose_key_folder(const LooseFileRef& ref) {
  const auto at = ref.key.find_last_of("/\\");
  return at == std::string::npos ? std::string() : ref.key.substr(0, at);
}

std::uint32_t loose_file_mark_id(LooseMarkStore& s, const loose::EmailEntry& entry) {
  const std::string& key = entry.rel_path;
  if (auto it = s.id_by_key.find(key); it != s.id_by_key.end()) {
    const std::uint32_t id = it->second;
    // A key marked before it was listed has an id but no file entry; the entry is filled in here.
    if (!s.file_by_id.count(id)) {
      s.file_by_id[id] = loose_file_ref(entry);
      s.snapshot.reset();
    }
    return id;
  }
  const std::uint32_t id = free_id(s, key);
  record_key(s, key, id);
  s.file_by_id[id] = loose_file_ref(entry);
  s.snapshot.reset();
  return id;
}

std::optional<std::uint32_t> loose_id_of(const LooseMarkStore& s, std::string_view key) {
  auto it = s.id_by_key.find(std::string(key));
  if (it == s.id_by_key.end()) return std::nullopt;
  return it->second;
}

// Works for a key that isn't listed yet: it gets an id but no file entry, so loose_marked_listed
// leaves it out until a listing supplies one.
bool mark_loose_file(LooseMarkStore& s, std::string_view key) {
  std::uint32_t id;
  if (auto have = loose_id_of(s, key)) {
    id = *have;
  } else {
    id = free_id(s, key);
    record_key(s, std::string(key), id);
  }
  return set_mark_and_save(s.store, id, true);
}

bool unmark_loose_file(LooseMarkStore& s, std::string_view key) {
  auto id = loose_id_of(s, key);
  // An unknown key is refused without being given an id.
  if (!id) return false;
  return set_mark_and_save(s.store, *id, false);
}

bool is_loose_file_marked(const LooseMarkStore& s, std::string_view key) {
  auto id = loose_id_of(s, key);
  return id && is_marked(s.store, *id);
}

void adopt_loose_listing(LooseMarkStore& s, const std::vector<loose::EmailEntry>& entries) {
  std::vector<std::size_t> order(entries.size());
  // Ids are handed out in key order, so colliding keys get the same salts whatever order the scan
  // returned.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return entries[a].rel_path < entries[b].rel_path; });
  std::map<std::string, std::uint32_t> old;
  // Keeps the previous ids for comparison and leaves the map empty, so each key is numbered
  // afresh.
  old.swap(s.id_by_key);
  s.key_by_id.clear();
  s.file_by_id.clear();
  s.snapshot.reset();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> moves;
  for (std::size_t i : order) {
    const std::uint32_t id = loose_file_mark_id(s, entries[i]);
    auto o = old.find(entries[i].rel_path);
    if (o != old.end() && o->second != id && is_marked(s.store, o->second)) moves.emplace_back(o->second, id);
  }
  // Ids of keys no longer listed keep their marks; remember their keys so
  // no new key takes them.
  for (const auto& [key, id] : old)
    if (!s.id_by_key.count(key) && is_marked(s.store, id) && !s.key_by_id.count(id)) s.key_by_id[id] = key;
  if (!moves.empty()) {
    bool removed = false, added = false;
    // All old ids are cleared before any new one is set, because one move's target can be
    // another's source. With moves 5 to 9 and 9 to 12, doing them one by one would set 9 and then
    // clear it again.
    for (const auto& [from, to] : moves) {
      (void)to;
      if (set_mark(s.store, from, false)) removed = true;
    }
    if (removed) {
      // One count step and one save cover the whole pass.
      ++s.store.change_count;
      save_marks(s.store);
    }
    for (const auto& [from, to] : moves) {
      (void)from;
      if (set_mark(s.store, to, true)) added = true;
    }
    if (added) {
      ++s.store.change_count;
      save_marks(s.store);
    }
  }
  // Positions refer to `entries` in the caller's order, not the sorted one.
  s.index_by_id.clear();
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (auto id = loose_id_of(s, entries[i].rel_path)) s.index_by_id[*id] = i;
}

std::shared_ptr<const LooseSnapshot> loose_marks_snapshot(LooseMarkStore& s) {
  // Copies the map only after a change has dropped the last snapshot; earlier holders keep their
  // old copy unchanged.
  if (!s.snapshot) s.snapshot = std::make_shared<const LooseSnapshot>(s.file_by_id);
  return s.snapshot;
}

std::size_t loose_marked_listed(const LooseMarkStore& s) {
  if (s.file_by_id.empty()) return 0;
  std::size_t n = 0;
  for (std::uint32_t id : s.store.marked)
    if (s.file_by_id.count(id)) ++n;
  return n;
}

}  // namespace halvoren::marks
