#pragma once
// The "Full messages" search of R-IRI Search: every message of every chosen
// archive read by the archive search's coordinator, one archive after the
// other from one worker, each hit linked to its archive; and how the
// workspace takes the worker's events in, a bounded number a frame, with
// the coverage of the search at the end.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "lib/platform/channel.hpp"
#include "lib/platform/job.hpp"
#include "src/archive_search/archive_access.hpp"
#include "src/archive_search/coordinator.hpp"
#include "src/archive_search/quick_search.hpp"
#include "src/archive_search/records.hpp"

namespace halvoren::cross_search {

struct CrossSearchWorkspace;

// The overall result limit of a full search (the batch that passes it is
// kept whole, and the scan stops).
inline constexpr std::size_t kFullScanResultLimit = 200'000;
// Events taken per frame.
inline constexpr std::size_t kScanEventsPerFrame = 128;

struct ScanArchiveStarted {
  std::string name;
  std::size_t position = 0, total = 0;  // from 1
};
struct ScanProgress {
  std::uint64_t checked = 0, to_check = 0;
};
struct ScanHits {
  std::vector<archive_search::CrossSearchHit> hits;
};
struct ScanArchiveFinished {
  std::string name;
  std::vector<std::string> skipped_folders;
  std::uint64_t checked = 0;
  bool limit_reached = false;
};
struct ScanArchiveFailed {
  std::string name, error;
};
struct ScanQueryFailed {
  std::string error;
};
struct ScanAllDone {
  std::uint64_t checked = 0;
};
using CrossScanEvent = std::variant<ScanArchiveStarted, ScanProgress, ScanHits, ScanArchiveFinished, ScanArchiveFailed,
                                    ScanQueryFailed, ScanAllDone>;

struct ScanArchive {
  std::filesystem::path path;
  std::string name;
  // Reads the archive through the file its index job opened (or the
  // context's file for the open archive).
  archive_search::SharedAccess access;
};

struct ScanInput {
  std::vector<ScanArchive> archives;
  std::vector<std::string> terms;
  bool all_words = false;
  archive_search::SearchOptions options;
  platform::Sender<CrossScanEvent> events;
  platform::CancelFlag cancel;
  std::function<void()> window;
  // One archive's coordinator, run to its end (the archive search's own;
  // tests give one of their own).
  std::function<void(archive_search::SearchRequest)> coordinator = archive_search::run_archive_search;
};

// The worker: each archive in turn, its coordinator's events relayed; a
// refused search input ends it at once (no AllDone).
void scan_archives_full(ScanInput input);

// The coordinator's hits of one archive as results linked to it.
std::vector<archive_search::CrossSearchHit> hits_from_archive_search(const std::vector<archive_search::SearchHit>& hits,
                                                                     const std::filesystem::path& path,
                                                                     const std::string& name);

// At most 128 waiting events into the workspace; at the end of the scan the
// results are sorted newest first and `status_text` tells how complete the
// search was. Nothing when no scan runs.
void poll_full_scan(CrossSearchWorkspace& ws);

}  // namespace halvoren::cross_search
