#pragma once
// Bulk attachment extraction: every attachment of many messages that passes
// the type filter becomes one numbered, hashed file in one output folder,
// listed in attachments.manifest.txt with the integrity value of the table
// in attachments.manifest.sha256. The worker reads through its own
// EvidenceSource (from the context's source_opener()), streams each file
// while hashing it, never replaces a file, and reports over a channel.
// What could not be read or written is listed under "NOT EXTRACTED", so
// "Coverage: complete" is only written when nothing was left out.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <functional>

#include "lib/platform/job.hpp"
#include "src/attachments/extraction_request.hpp"
#include "src/evidence/context/evidence_source.hpp"

namespace halvoren::attachments_feature {

using attachments::AttachmentTypeFilter;
using attachments::ExtractionMessage;
bool attachment_passes_type_filter(const AttachmentTypeFilter& filter, std::string_view file_name,
                                   std::string_view mime_type);

// "0007__" + the strictly sanitised name, numbered _1 .. _9999 when taken;
// none when every name is taken.
std::optional<std::string> extraction_file_name(std::uint64_t n, std::string_view name,
                                                const std::filesystem::path& folder);

struct ManifestContext {
  std::string evidence_path;
  std::string folder_label;  // may be empty
  std::string session_id;
  std::optional<std::string> evidence_sha256;
};

struct ExtractionRow {
  std::string relpath;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::string method;
  std::string original_filename;
};

// An attachment that passed the filter and was not written: its name, the
// file it was to become (empty when no name was free) and why.
struct ExtractionFailure {
  std::string name;
  std::string dst;
  std::string error;
  bool read_failed = false;  // its bytes could not be read (else the write failed)
  bool operator==(const ExtractionFailure&) const = default;
};

struct ExtractionSummary {
  std::filesystem::path output_dir;
  std::filesystem::path manifest_path;
  std::vector<ExtractionRow> rows;
  std::vector<ExtractionFailure> failures;
  std::optional<std::string> manifest_sha256;
  std::uint64_t messages = 0, attachments = 0, bytes = 0;
  std::vector<std::string> not_extracted;
};

namespace extraction_event {
struct Started {
  std::uint64_t messages;
};
struct Progress {
  std::string label;
};
struct Saved {
  std::string relpath;
  std::uint64_t bytes;
};
struct Skipped {
  std::string label, reason;
};
// The job ended early: the files already written stay, listed in a
// manifest marked CANCELLED (its integrity value here; none when nothing
// was written or the manifest could not be); their rows come with the
// event, for the custody log.
struct Cancelled {
  std::vector<ExtractionRow> rows;
  std::vector<ExtractionFailure> failures;
  std::optional<std::string> manifest_sha256;
};
struct Failed {
  std::string message;
  std::vector<ExtractionRow> rows;
  std::vector<ExtractionFailure> failures;
};
struct Done {
  ExtractionSummary summary;
};
}  // namespace extraction_event
using ExtractionEvent = std::variant<extraction_event::Started, extraction_event::Progress, extraction_event::Saved,
                                     extraction_event::Skipped, extraction_event::Cancelled, extraction_event::Failed,
                                     extraction_event::Done>;
// Where the worker sends its events (a job channel; never blocks).
using ExtractionSender = std::function<void(ExtractionEvent)>;

// The manifest's text (`generated` is seconds since 1970).
std::string manifest_text(const std::filesystem::path& output_dir, const ManifestContext& context,
                          const std::vector<ExtractionRow>& rows, std::uint64_t total_bytes, std::uint64_t messages,
                          const std::vector<std::string>& not_extracted, std::uint64_t generated);
// SHA-256 over "relpath TAB sha256 LF" lines sorted by relpath; none for no rows.
std::optional<std::string> manifest_integrity(const std::vector<ExtractionRow>& rows);

// One message of a list extraction.
// Every message of the evidence (numbered 0001, 0002, ... in saving order);
// with `only_folders`, only the messages of those folders (indices of the
// source's folders()).
void extract_archive_attachments(evidence::EvidenceSource& source, const std::filesystem::path& output_dir,
                                 const ManifestContext& context, const AttachmentTypeFilter& filter,
                                 const platform::CancelFlag& cancel, const ExtractionSender& tx,
                                 const std::set<std::size_t>* only_folders = nullptr);
// Every row of folders()[folder] (all of them, read here, not only those a
// list has loaded), numbered by their position in the folder; the rows with
// attachments are extracted as extract_folder_attachments does.
void extract_one_folder_attachments(evidence::EvidenceSource& source, std::size_t folder,
                                    const std::filesystem::path& output_dir, const ManifestContext& context,
                                    const AttachmentTypeFilter& filter, const platform::CancelFlag& cancel,
                                    const ExtractionSender& tx);
// The listed messages, each numbered as given.
void extract_folder_attachments(evidence::EvidenceSource& source, const std::vector<ExtractionMessage>& messages,
                                const std::filesystem::path& output_dir, const ManifestContext& context,
                                const AttachmentTypeFilter& filter, const platform::CancelFlag& cancel,
                                const ExtractionSender& tx);

// What the Extract Attachments window shows of a job: its counters, the
// newest skips, its end, and the two requests the window sets.
struct ExtractionProgress {
  std::uint64_t total = 0, done = 0, files = 0, bytes = 0;
  std::string current;
  bool finished = false, cancelled = false;
  std::optional<std::string> failure;
  // A failed run: the attachments it had written and those it had not (with
  // why), so the outcome says how many of how many were written.
  std::uint64_t failed_written = 0;
  std::vector<ExtractionFailure> failed_not_written;
  std::optional<ExtractionSummary> summary;
  std::deque<std::string> skips;  // at most 6, oldest first
  bool close_requested = false, cancel_requested = false;
};

// Applies one event of the worker.
void apply_extraction_event(ExtractionProgress& p, const ExtractionEvent& e);


}  // namespace halvoren::attachments_feature
