#pragma once
// The steps of the Marked emails workspace's frame that change its state
// (GUI-free): noticing that marks changed, gathering every mark of the open
// archive, the open loose source and the parked archives, keeping the rows
// still marked, building the loose rows from the listing in memory, and
// naming the locate jobs for the rest; unmarking and its Undo through the
// mark stores with their custody lines queued.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/features/marks/core/locate.hpp"
#include "src/features/marks/core/review.hpp"
#include "src/loose/folder_scan.hpp"
#include "src/marks/marks_hub.hpp"

namespace halvoren::marks_feature {

// The open loose source as the workspace sees it.
struct LooseFolderView {
  std::filesystem::path path;
  std::function<const loose::EmailEntry*(std::uint32_t id)> entry_for_id;
  std::shared_ptr<const marks::LooseSnapshot> snapshot;
};

using StartHash = std::function<void(const std::filesystem::path&)>;

// Hash of what the marks are now (open store, loose store, parked stores).
std::uint64_t marks_fingerprint(const marks::MarksHub& hub);

// The store holding the marks of `path`: the open archive's, the loose
// source's, else a parked one (made, and its identity job started, when
// missing).
marks::MarkStore& mark_store_for_path(marks::MarksHub& hub, const std::filesystem::path& path,
                                      const StartHash& start_hash);

// Steps 4 to 6 of the frame: the loose snapshot, the fingerprint and, when
// marks changed or a job ended, the gathering. Returns the locate jobs to
// start (without their openers, which the caller gives).
std::vector<LocateJob> gather_marks(MarkedReviewWindow& w, marks::MarksHub& hub,
                                    const std::optional<LooseFolderView>& loose, Wanted& wanted);

// Unmark: the keys' marks taken off (one save per archive), an
// UNMARK_MESSAGE line queued for each, and the removal kept for Undo.
void unmark_rows(MarkedReviewWindow& w, marks::MarksHub& hub, const std::vector<MarkedRowKey>& keys,
                 const StartHash& start_hash);
// Undo of the last removal: marked again (new times), MARK_MESSAGE queued.
void undo_removal(MarkedReviewWindow& w, marks::MarksHub& hub, const StartHash& start_hash);

// The status notices above the list (parked archives being identified or
// failed, the open store's problem, the open archive not identified yet).
std::vector<std::string> marked_notices(const marks::MarksHub& hub);

// "Removed 1 email from MARKED" / "Removed {n} emails from MARKED".
std::string removed_text(std::size_t count);

}  // namespace halvoren::marks_feature
