/*
 * Opens one archive, walks its folders batch by batch and turns message rows into QuickIndexEntry
 * records with their text already folded, so a later search only compares strings. Events leave
 * through `send`: progress while the walk runs, then either the finished CrossArchive or one
 * QuickIndexError, which ends the build. Entries gathered before a cancel are dropped with the
 * local archive and not sent.
 */
#include "src/archive_search/quick_index.hpp"

#include <chrono>

#include "lib/platform/utf.hpp"
#include "src/archive_search/text_fold.hpp"

namespace halvoren::archive_search {

namespace fs = std::filesystem;

std::string QuickIndexError::text() const {
  switch (kind) {
    case Kind::OpenFailed: return "open failed: " + open_error;
    case Kind::NoUsableStore: return "PST has no usable store";
    case Kind::Cancelled: break;
  }
  return "cancelled";
}

std::string cross_archive_name(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !platform::is_valid_utf8(name)) return "(unnamed pst)";
  return name;
}

// The character after U+0001 is decoded as UTF-8, not skipped as one byte, so a multi-byte one
// goes whole: U+0001, U+0004, "Re: hi" gives "Re: hi". With U+0001 alone, `at` stays 1, the
// string's size, and substr gives an empty string.
std::string without_prefix_marker(std::string_view subject) {
  if (subject.empty() || subject[0] != '\x01') return std::string(subject);
  std::size_t at = 1;
  if (at < subject.size()) platform::utf8_decode_at(subject, at);
  return std::string(subject.substr(at));
}

namespace {

std::int64_t now_filetime() {
  using namespace std::chrono;
  // FILETIME counts 100 ns steps from 1601, so nanoseconds are divided by 100 and the distance
  // from 1601 to 1970 is added.
  const auto since_1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
  return since_1970 + 116444736000000000ll;
}

}  // namespace

void build_quick_index(const fs::path& path, const evidence::SourceOpener& open,
                       const QuickIndexSend& send, const platform::CancelFlag& cancel, std::size_t cap) {
  auto fail = [&](QuickIndexError::Kind kind, std::string why = {}) {
    send(QuickIndexError{kind, std::move(why)});
  };
  if (!open) return fail(QuickIndexError::Kind::OpenFailed, "nothing to read");
  auto opened = open();
  // The store opened but its folder tree has no top to start from.
  if (!opened && opened.error().kind == evidence::EvidenceErrorKind::FolderEnumFailed)
    return fail(QuickIndexError::Kind::NoUsableStore);
  if (!opened) return fail(QuickIndexError::Kind::OpenFailed, evidence::evidence_error_text(opened.error()));
  evidence::EvidenceSource& src = **opened;
  CrossArchive archive;
  archive.path = path;
  archive.name = cross_archive_name(path);
  std::size_t last_progress = 0;
  const auto& folders = src.folders();
  for (std::size_t f = 0; f < folders.size(); ++f) {
    if (cancel.cancelled()) return fail(QuickIndexError::Kind::Cancelled);
    const std::string folder = folders[f].name.empty() ? "(unnamed)" : folders[f].name;
    // Sent before the repeat check, so a folder listed twice is reported twice though its messages
    // are indexed once.
    send(QuickIndexProgress{folder, archive.entries.size()});
    // A folder listed under a second parent holds the messages of its first listing.
    if (folders[f].first_listing) continue;
    auto rows = src.rows(f);
    bool first = true, full = false;
    while (!full) {
      evidence::SourceRowBatch batch = rows->next(kQuickIndexCancelEvery);
      // Only a first batch that is both unread and empty marks the folder as skipped; a folder
      // that gave rows first keeps them and is not listed.
      if (first && batch.not_read && batch.rows.empty()) archive.skipped_folders.push_back(folder);
      first = false;
      for (evidence::SourceRow& row : batch.rows) {
        if (archive.entries.size() >= cap) {
          full = true;
          break;
        }
        if (archive.entries.size() % kQuickIndexCancelEvery == 0 && cancel.cancelled())
          return fail(QuickIndexError::Kind::Cancelled);
        QuickIndexEntry e;
        e.folder = folder;
        e.subject = row.subject_missing ? std::string() : without_prefix_marker(row.subject);
        e.sender = std::move(row.sent_representing_name.empty() ? row.sender : row.sent_representing_name);
        e.subject_lower = fold_text(e.subject);
        e.sender_lower = fold_text(e.sender);
        e.display_to_lower = fold_text(row.display_to);
        e.folder_index = f;
        e.received = row.received > 0 ? row.received : 0;
        e.node_id = row.id;
        archive.entries.push_back(std::move(e));
        // Counted across folders: 300 entries from one folder and 200 from the next give a report
        // at 500 under the second folder's name.
        if (archive.entries.size() - last_progress >= kQuickIndexProgressEvery) {
          last_progress = archive.entries.size();
          send(QuickIndexProgress{folder, last_progress});
        }
      }
      if (batch.done) break;
    }
    // Reaching the cap ends the walk but not the build: the archive is still sent with the entries
    // it has.
    if (archive.entries.size() >= cap) {
      send(QuickIndexProgress{folder + " (truncated at " + std::to_string(cap) + " msgs)", archive.entries.size()});
      break;
    }
  }
  archive.indexed_at = now_filetime();
  send(std::move(archive));
}

}  // namespace halvoren::archive_search
