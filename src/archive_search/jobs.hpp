#pragma once
// The job threads around search results: an export frame (a start message
// with the amount of work, the routine's own progress, exactly one final
// message) and the loading of the selected hit's preview.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "lib/platform/channel.hpp"
#include "lib/platform/job.hpp"
#include "src/archive_search/archive_access.hpp"
#include "src/archive_search/hit_list.hpp"
#include "src/archive_search/hit_sink.hpp"
#include "src/archive_search/records.hpp"

namespace halvoren::archive_search {

// What an export routine is handed: the job's cancel flag, its progress
// counter (read by the window) and the channel for its progress messages.
struct ExportContext {
  const platform::CancelFlag& cancel;
  std::atomic<std::uint64_t>& progress;
  const platform::Sender<ExportEvent>& events;
};
using ExportRoutine = std::function<std::expected<std::uint64_t, std::string>(const ExportContext&)>;

struct ExportJob {
  std::uint64_t total = 0;  // hits, messages, or the sum over archive groups
  std::filesystem::path destination;
  ExportRoutine routine;
  platform::Sender<ExportEvent> events;
  RepaintFn window;
  platform::CancelFlag cancel;
  std::shared_ptr<std::atomic<std::uint64_t>> progress = std::make_shared<std::atomic<std::uint64_t>>(0);
};
// The body of every export thread (hits of one archive, loose messages,
// marked emails): ExportStarted, the routine, then ExportDone or
// ExportFailed; a repaint after the first and the last. A routine that
// throws fails the job like one that returns an error.
void run_export_job(ExportJob job);
// The final message of an export to `destination`, with the SHA-256 of the
// PST (when `destination` is a file) and of the manifest read back from disk.
ExportDone hashed_export_done(const std::filesystem::path& destination, std::uint64_t exported);
// The custody detail of a finished export: "exported={n} not_exported={k}
// format={eml|pst}", then output_sha256= and manifest_sha256= of the files
// there.
std::string export_done_detail(const ExportDone& done, bool as_pst, std::uint64_t not_exported);

// Where a preview is read from: the messages held in memory by id, or the
// archive.
using LoadedItems = std::shared_ptr<const std::map<std::uint32_t, LooseSearchItem>>;
struct PreviewJob {
  std::uint32_t node_id = 0;
  LoadedItems loaded;   // set when the search ran over messages in memory
  SharedAccess archive; // otherwise
  platform::Sender<std::optional<HitPreview>> events;
  RepaintFn window;
};
std::optional<HitPreview> load_hit_preview(const PreviewJob& job);
void load_hit_preview_job(PreviewJob job);

// Kept hits of a search over messages held in memory, read again from them.
std::unique_ptr<HitReader> loaded_hit_reader(LoadedItems items);

// The SearchHits of rows [begin, end) of a kept list, made again from their
// messages on a job (for the rows in view and for an export).
struct HitRows {
  std::size_t begin = 0;
  std::vector<SearchHit> hits;
};
struct HitRowsJob {
  SharedHits list;
  std::size_t begin = 0, end = 0;
  // A reader of the job's own (archive_hit_reader, modern_hit_reader or
  // loaded_hit_reader), or why there is none.
  std::function<std::expected<std::unique_ptr<HitReader>, std::string>()> open_reader;
  platform::Sender<HitRows> events;
  RepaintFn window;
};
// Sends one HitRows (empty hits when no reader opens) and asks for a repaint.
void load_hit_rows_job(HitRowsJob job);

}  // namespace halvoren::archive_search
