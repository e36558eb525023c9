#pragma once
// The two jobs that start when evidence is opened: the SHA-256 of the file
// (which binds the custody log) and the message-id index (node ids of every
// folder's messages, keyed by the folder's node id). Both run on the job
// board under the evidence's generation, read the opened file through a
// duplicate of its descriptor and report over a channel; a newer open
// drops the receivers, so late results are discarded.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/platform/channel.hpp"
#include "lib/platform/job.hpp"
#include "src/evidence/model/evidence_names.hpp"
#include "src/evidence/model/evidence_jobs.hpp"
#include "src/evidence/model/folder_tree.hpp"
#include "src/evidence/model/node_id_set.hpp"

namespace halvoren::evidence {
class CustodySink;
}

namespace halvoren::browser {

// 64 lower-case hex digits, or the display text of the error.
using SourceHashResult = std::expected<std::string, std::string>;

// Hashes the opened evidence file through a duplicate of its descriptor
// (the bytes the readers parse), checking the job's cancel flag between
// reads. `redraw` (may be empty) is called after the result is sent.
platform::Job<SourceHashResult> start_source_hash(std::shared_ptr<const EvidenceFile> file,
                                                  std::function<void()> redraw, const JobPlace& place);

struct SourceHashOutcome {
  std::optional<std::string> sha256;       // the digest, when it arrived
  std::optional<EvidenceError> error;      // SourceHashFailed
  // Binding sealed the previously bound file's log first and that seal
  // failed: the translated reason (also written to the program's log).
  std::optional<std::string> custody_error;
  bool finished = false;                   // the receiver is done with
};
// Polls the hash channel once (never blocks). A digest binds `custody` to
// the evidence of `generation` (key = digest, display = the path text); a
// failed or cancelled hash abandons that evidence's held lines (counted as
// not written).
SourceHashOutcome poll_source_hash(platform::Receiver<platform::JobEvent<SourceHashResult>>& rx,
                                   const std::filesystem::path& evidence_path, evidence::CustodySink* custody,
                                   std::uint64_t generation = 0);

// One folder of the message-id index.
struct FolderMessageIds {
  std::uint32_t folder_node_id = 0;
  std::vector<std::uint32_t> node_ids;  // contents-table row order
  std::uint64_t message_count = 0;
  // The contents table was there but could not be read: the folder's count
  // stays unknown rather than 0.
  std::optional<std::string> not_read;
};
// Empty folder: the done marker.
struct FolderIndexEvent {
  std::optional<FolderMessageIds> folder;
};

// Opens the store on the worker thread and gives its IPM sub-tree root.
using RootOpener = std::function<std::expected<std::shared_ptr<FolderHandle>, std::string>()>;

// Walks the folders the folder pane lists (same start depth and order) and
// sends one record per folder node, each folder once even when it is
// reachable under two parents; then the done marker.
// `cancelled` is asked before each folder: a cancelled walk ends without
// its done marker (its receiver is gone or going).
void index_folder_message_ids(const RootOpener& open_root,
                              const std::function<void(FolderIndexEvent)>& send,
                              const std::function<void()>& redraw = {},
                              const std::function<bool()>& cancelled = {});
platform::Job<FolderIndexEvent> start_message_id_index(RootOpener open_root, std::function<void()> redraw,
                                                       const JobPlace& place);

// Applies what arrived since the last frame: for every folder-list entry
// with the record's node id, an unknown count is set and an empty id set is
// filled; known counts and filled sets stay. Returns true when the index is
// finished (done marker or the worker gone).
bool drain_folder_index(platform::Receiver<platform::JobEvent<FolderIndexEvent>>& rx,
                        std::vector<FolderEntry>& folders,
                        std::vector<NodeIdSet>& folder_node_ids);
void apply_folder_message_ids(const FolderMessageIds& rec, std::vector<FolderEntry>& folders,
                              std::vector<NodeIdSet>& folder_node_ids);

}  // namespace halvoren::browser
