#pragma once
// Locating marked emails: a mark is only a node id, so a job finds each
// marked message in its archive and reads the fields the list shows. One
// job per archive, one after the other, on the job board: each reads its
// archive through an EvidenceSource (the open archive's from the evidence
// context's opener; another archive's opened read-only by path, its reader
// chosen from the file's content), walks the folders until every wanted
// node is found, and sends one Rows and one Missing per archive, then Done.
// Each job says "Reading {archive}..." before it opens its archive.
// Stopping ends the run: the stopped job's marks and those of the jobs not
// run are reported missing, the stopped one with "{archive}: Loading stopped. Marks are unchanged."
// The marks themselves are never changed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/platform/channel.hpp"
#include "lib/platform/job.hpp"
#include "src/evidence/context/evidence_source.hpp"
#include "src/features/marks/core/review.hpp"

namespace halvoren::marks_feature {

struct LocateJob {
  std::filesystem::path path;
  std::string name;  // the archive's display name (progress and error texts)
  std::set<std::uint32_t> node_ids;
  std::uint64_t archive = 0;
  // Makes the archive's source on the calling (worker) thread.
  std::function<std::expected<std::unique_ptr<evidence::EvidenceSource>, std::string>()> open;
};

using Wanted = std::map<MarkedRowKey, std::optional<std::int64_t>>;

struct Located {
  std::vector<MarkedRow> rows;          // in the order found
  std::vector<std::uint32_t> missing;  // ascending
};

// The marked messages of one job in `source`; an error text when the job
// was stopped.
std::expected<Located, std::string> locate_marked_emails(evidence::EvidenceSource& source, const LocateJob& job,
                                                         const platform::CancelFlag& cancel,
                                                         const std::function<void(std::string)>& progress);

// The locate run: every job in order, then Done.
using LocateSender = platform::Sender<platform::JobEvent<LocateEvent>>;
void run_locate_jobs(const LocateSender& tx, const std::vector<LocateJob>& jobs, const platform::CancelFlag& cancel,
                     const Wanted& wanted, const std::function<void()>& redraw);

// The source of an archive that is not open: opened read-only by path.
std::expected<std::unique_ptr<evidence::EvidenceSource>, std::string> open_archive_source(
    const std::filesystem::path& path);

}  // namespace halvoren::marks_feature
