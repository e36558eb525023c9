/*
 * Collects the marks of the open archive, the loose source and the parked archives into the
 * workspace's rows, and takes marks off or puts them back in those same stores. gather_marks does
 * its work when marks_fingerprint or the loose listing has changed or a refresh is pending, and
 * waits while a locate is running. It keeps rows still marked, builds loose rows at once and
 * returns jobs for the rest. unmark_rows and undo_removal change the stores and leave w.rows to
 * the next gathering. Custody events are only queued here, in w.custody_queue.
 */
#include "src/features/marks/core/update.hpp"

#include <algorithm>

#include "lib/integrity/custody_actions.hpp"
#include "lib/platform/utf.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/translate.hpp"
#include "src/marks/loose_mark_store.hpp"

namespace halvoren::marks_feature {

namespace fs = std::filesystem;

namespace {

// The multiplication makes the order of the values count, and the added constant makes a zero
// value change the hash too: mix(0, 0) is not 0. Overflow wraps, as the type is unsigned.
std::uint64_t mix(std::uint64_t h, std::uint64_t v) { return h * 1099511628211ull ^ (v + 0x9e3779b97f4a7c15ull); }

// The rows of a loose message, from its listing entry.
MarkedRow loose_row(const loose::EmailEntry& e, std::uint64_t archive, std::uint32_t id) {
  // marked_at and the fields finish_marked_row derives are not set here; gather_marks fills them
  // before it stores the row.
  MarkedRow r;
  const loose::ParsedEmail& m = e.parsed;
  r.size = m.file_size;
  const std::string folder = marks::loose_key_folder(marks::loose_file_ref(e));
  r.folder = folder.empty() ? std::string(uicore::translate("(top of folder)")) : folder;
  r.subject = m.subject;
  r.from_name = m.from_name.empty() ? m.from_address : m.from_name;
  r.from_address = m.from_address;
  std::string to;
  for (const auto& p : m.to) {
    // Gives "name <address>" when both are known, else the one there is. A recipient with neither
    // is skipped, so no stray "; " appears.
    std::string one = p.name.empty() ? p.address : (p.address.empty() ? p.name : p.name + " <" + p.address + ">");
    if (one.empty()) continue;
    to += (to.empty() ? "" : "; ") + one;
  }
  r.to = to;
  for (const auto& a : m.attachments) r.attachment_names.push_back(a.name);
  r.has_attachments = !m.attachments.empty();
  r.archive = archive;
  r.folder_ref = 0;
  // The first positive time wins: sent, then received. The entry's own date is the last resort and
  // is taken as it is.
  r.date = m.sent_time > 0 ? m.sent_time : (m.received_time > 0 ? m.received_time : m.date);
  r.node_id = id;
  return r;
}

}  // namespace

std::uint64_t marks_fingerprint(const marks::MarksHub& hub) {
  std::uint64_t h = mix(0, hub.open_path ? 1 : 0);
  if (hub.open_path) h = mix(h, std::hash<std::string>{}(hub.open_path->string()));
  h = mix(h, hub.open.change_count);
  // The + 1 tells an open loose source without changes (1) from no loose source at all (0).
  h = mix(h, hub.loose ? hub.loose->store.change_count + 1 : 0);
  // Starting from the number of entries makes a newly parked store count even with no changes in
  // it. Counts of 3 and 5 give (2 * 31 + 3) * 31 + 5 = 2020; in the other order they give 2080.
  std::uint64_t fold = hub.parked.entries.size();
  for (const auto& [path, e] : hub.parked.entries) fold = fold * 31 + e.store.change_count;
  return mix(h, fold);
}

marks::MarkStore& mark_store_for_path(marks::MarksHub& hub, const fs::path& path, const StartHash& start_hash) {
  // The open archive's own store goes before a parked entry for the same path, which gather_marks
  // passes over too, so marks are read and changed in one place.
  if (hub.open_path && marks::same_archive_path(*hub.open_path, path)) return hub.open;
  if (hub.loose && marks::same_archive_path(hub.loose->opened_path, path)) return hub.loose->store;
  return marks::parked_marks_for_path(hub.parked, path, start_hash);
}

std::vector<LocateJob> gather_marks(MarkedReviewWindow& w, marks::MarksHub& hub,
                                    const std::optional<LooseFolderView>& loose, Wanted& wanted) {
  std::optional<std::uint64_t> loose_archive;
  if (loose) {
    const std::uint64_t entries = loose->snapshot ? loose->snapshot->size() : 0;
    // A different number of listed entries means that ids not found before may be there now. The
    // folder's unlocated keys are forgotten so that they are looked up again.
    if (entries != w.loose_snapshot_entries) {
      w.loose_snapshot_entries = entries;
      const std::uint64_t a = archive_index_for_path(w, loose->path);
      std::erase_if(w.unlocated, [&](const MarkedRowKey& k) { return k.archive == a; });
      w.refresh_pending = true;
    }
  }
  const std::uint64_t fp = marks_fingerprint(hub);
  if (w.marks_fingerprint != fp) {
    w.marks_fingerprint = fp;
    w.refresh_pending = true;
  }
  std::vector<LocateJob> jobs;
  // While a locate is running the pending flag stays set, so the gathering happens on a later
  // call. wanted is left untouched in that case.
  if (!w.refresh_pending || w.locate) return jobs;
  w.refresh_pending = false;
  wanted.clear();
  auto add = [&](const marks::MarkStore& s, std::uint64_t a) {
    // A mark without a recorded time is still wanted; it gets nullopt, which relative_marked_time
    // shows as "earlier".
    for (std::uint32_t n : s.marked) {
      auto t = s.marked_at.find(n);
      wanted[{a, n}] = t == s.marked_at.end() ? std::nullopt : std::optional<std::int64_t>(t->second);
    }
  };
  std::optional<fs::path> open = hub.open_path;
  if (hub.open_path) add(hub.open, archive_index_for_path(w, *hub.open_path));
  if (loose && hub.loose) {
    loose_archive = archive_index_for_path(w, loose->path);
    w.archives[*loose_archive].loose_folder = true;
    add(hub.loose->store, *loose_archive);
    if (!open) open = loose->path;
  }
  for (const auto& [path, e] : hub.parked.entries) {
    // A parked copy of the source that is open must not be merged in, because marks already taken
    // off in the live store could come back from it.
    if (open && marks::same_archive_path(path, *open)) continue;
    if (e.store.marked.empty()) continue;
    add(e.store, archive_index_for_path(w, path));
  }
  // Counts marks that have no row yet as well. Export all compares this total with the rows and
  // refuses while some are missing.
  w.marked_total = wanted.size();
  // Rows still marked stay (with their marking time of now).
  std::vector<MarkedRow> kept;
  for (MarkedRow& r : w.rows) {
    auto it = wanted.find(r.key());
    if (it == wanted.end()) continue;
    r.marked_at = it->second;
    kept.push_back(std::move(r));
  }
  w.rows = std::move(kept);
  // An unlocated key that is no longer marked is forgotten, so marking the message again leads to
  // a new lookup.
  std::erase_if(w.unlocated, [&](const MarkedRowKey& k) { return !wanted.count(k); });
  // Dropping rows has moved the others, so the index is rebuilt before the ticks, the preview and
  // the search for missing rows below rely on it.
  w.row_index.clear();
  for (std::size_t i = 0; i < w.rows.size(); ++i) w.row_index[w.rows[i].key()] = i;
  ++w.rows_generation;
  std::erase_if(w.selected, [&](const MarkedRowKey& k) { return !w.row_index.count(k); });
  if (w.previewed && !w.row_index.count(*w.previewed)) w.previewed.reset();
  // Takes the marks with neither a row nor a failed lookup. With 1, 2 and 3 marked, a row for 1
  // and 2 unlocated, only 3 is looked for; without the second test 2 would be searched for at
  // every refresh.
  std::map<std::uint64_t, std::set<std::uint32_t>> to_locate;
  for (const auto& [k, t] : wanted)
    if (!w.row_index.count(k) && !w.unlocated.count(k)) to_locate[k.archive].insert(k.node_id);
  if (loose_archive) {
    auto it = to_locate.find(*loose_archive);
    if (it != to_locate.end()) {
      for (std::uint32_t id : it->second) {
        const MarkedRowKey k{*loose_archive, id};
        // Calling an empty std::function throws, so a view without a lookup is treated as an entry
        // not found.
        const loose::EmailEntry* e = loose->entry_for_id ? loose->entry_for_id(id) : nullptr;
        if (!e) {
          w.unlocated.insert(k);
          continue;
        }
        MarkedRow r = loose_row(*e, *loose_archive, id);
        finish_marked_row(r, w.archives[*loose_archive].name);
        // k came from wanted, so this lookup with [] adds no entry.
        r.marked_at = wanted[k];
        w.row_index[k] = w.rows.size();
        w.rows.push_back(std::move(r));
      }
      ++w.rows_generation;
      // The loose ids are settled, as rows or as unlocated, and must not become a locate job
      // below.
      to_locate.erase(it);
    }
  }
  std::uint64_t total = 0;
  for (auto& [a, ids] : to_locate) {
    LocateJob j;
    j.path = w.archives[a].path;
    j.name = w.archives[a].name;
    j.node_ids = std::move(ids);
    j.archive = a;
    // Counted from the job, as ids has been moved from.
    total += j.node_ids.size();
    jobs.push_back(std::move(j));
  }
  if (!jobs.empty())
    w.locate_status = uicore::LocalText::key("Locating {p0} marked emails in {p1} archive(s)...",
                                             {{"p0", uicore::format_thousands(total)}, {"p1", std::to_string(jobs.size())}});
  return jobs;
}

namespace {

// A mark or unmark made from the window: a loose message by its key
// (MARK_EMAIL / UNMARK_EMAIL, as its list records it), a store's message by
// its node id.
QueuedCustodyEvent mark_line(const marks::MarksHub& hub, const fs::path& path, std::uint32_t id, bool mark,
                             std::string detail) {
  if (hub.loose && marks::same_archive_path(hub.loose->opened_path, path)) {
    // A loose id without a known key falls through to the node_id form below, so the event is
    // still queued.
    const auto it = hub.loose->key_by_id.find(id);
    if (it != hub.loose->key_by_id.end())
      return {it->second, std::string(mark ? integrity::kActionMarkEmail : integrity::kActionUnmarkEmail),
              std::move(detail)};
  }
  return {"node_id=" + std::to_string(id),
          std::string(mark ? integrity::kActionMarkMessage : integrity::kActionUnmarkMessage), std::move(detail)};
}

}  // namespace

void unmark_rows(MarkedReviewWindow& w, marks::MarksHub& hub, const std::vector<MarkedRowKey>& keys,
                 const StartHash& start_hash) {
  if (keys.empty()) return;
  std::map<std::uint64_t, std::vector<std::uint32_t>> groups;
  // Grouped so that set_marks_many is called once per archive, however many rows were chosen.
  for (const auto& k : keys) groups[k.archive].push_back(k.node_id);
  std::vector<RemovedMark> removed;
  for (const auto& [a, nodes] : groups) {
    // Keys of an archive the window does not list are skipped whole: no mark changes, no custody
    // line is queued and nothing is kept for Undo.
    if (a >= w.archives.size()) continue;
    const fs::path& path = w.archives[a].path;
    marks::MarkStore& store = mark_store_for_path(hub, path, start_hash);
    marks::set_marks_many(store, nodes, false);
    const std::string archive = platform::sanitize_utf8(path.string());
    for (std::uint32_t n : nodes) {
      w.custody_queue.push_back(mark_line(hub, path, n, false, "from=marked archive=" + archive));
      removed.push_back({path, n});
    }
  }
  // Replaces the earlier removal, so one step can be undone. Paths are kept instead of archive
  // indexes, and undo_removal finds the stores by them.
  w.last_removal = std::move(removed);
  w.removed_at = std::chrono::steady_clock::now();
}

void undo_removal(MarkedReviewWindow& w, marks::MarksHub& hub, const StartHash& start_hash) {
  if (!w.last_removal) return;
  std::vector<RemovedMark> list = std::move(*w.last_removal);
  // Moving the list out leaves the optional engaged, so it has to be reset; otherwise a second
  // Undo would not stop at the check above.
  w.last_removal.reset();
  std::map<fs::path, std::vector<std::uint32_t>, marks::PathLess> groups;
  for (const auto& r : list) groups[r.path].push_back(r.node_id);
  for (const auto& [path, nodes] : groups) {
    const std::string archive = platform::sanitize_utf8(path.string());
    for (std::uint32_t n : nodes) w.custody_queue.push_back(mark_line(hub, path, n, true, "from=marked-undo archive=" + archive));
    marks::set_marks_many(mark_store_for_path(hub, path, start_hash), nodes, true);
  }
}

std::vector<std::string> marked_notices(const marks::MarksHub& hub) {
  std::vector<std::string> out;
  for (const auto& [path, e] : hub.parked.entries) {
    // While an archive is being identified, that notice takes the place of an earlier identify
    // error. The store's own status is added in either case.
    if (e.identifying) {
      out.push_back(uicore::translate_fill(
          "Identifying {p0}. Its marks are held in memory until that finishes; keep the app open.",
          {{"p0", marks::archive_display_name(path)}}));
    } else if (e.identify_error) {
      out.push_back(e.identify_error->text());
    }
    if (e.store.status_text) out.push_back(e.store.status_text->text());
  }
  if (hub.open.status_text) out.push_back(hub.open.status_text->text());
  if (hub.loose && hub.loose->store.status_text) out.push_back(hub.loose->store.status_text->text());
  // Shown until the open archive has its SHA-256, and placed after the stores' own messages.
  if (hub.open_path && !hub.open.source_sha256)
    out.push_back(std::string(uicore::translate(
        "Identifying the open archive. New marks are held in memory until hashing finishes; keep the app open.")));
  return out;
}

std::string removed_text(std::size_t count) {
  // Zero takes the plural sentence: "Removed 0 emails from MARKED".
  if (count == 1) return std::string(uicore::translate("Removed 1 email from MARKED"));
  return uicore::translate_fill("Removed {n} emails from MARKED", {{"n", uicore::format_thousands(count)}});
}

}  // namespace halvoren::marks_feature
