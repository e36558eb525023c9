#pragma once
// The matching job's body: the messages of the open evidence (through its
// own source) and of the further archives the examiner chose (each opened
// read-only by path) gathered as ReviewMessage records, each with only the
// summary fields matching reads, then every row matched. Progress texts and
// exactly one final Done or Failed go out as MatchJobEvent.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "lib/platform/job.hpp"
#include "src/evidence/context/evidence_source.hpp"
#include "src/review_import/matching.hpp"

namespace halvoren::review_import {

struct MatchProgress {
  std::string text;
};
struct MatchDone {
  std::vector<RowMatch> matches;
  std::uint64_t scanned = 0;
};
struct MatchFailed {
  std::string text;
};
using MatchJobEvent = std::variant<MatchProgress, MatchDone, MatchFailed>;

struct MatchJobRequest {
  evidence::SourceOpener open_source;              // the open evidence, slot 0
  std::vector<std::filesystem::path> extra_archives;  // slots 1.. (stores only)
  // A loose source: each message's relative path to its loose mark id (a
  // message without one is left out). Unused for a store.
  std::map<std::string, std::uint32_t> loose_ids;
  std::vector<ReviewRow> rows;
};

// The file name of a path as text, or the whole path when it has none.
std::string archive_file_label(const std::filesystem::path& path);
// The folder part of a loose message's relative path, or "(top of folder)".
std::string loose_folder_label(std::string_view rel_path);
// A FILETIME as unix seconds (0 when not above 0).
std::int64_t filetime_to_unix(std::int64_t filetime);

// The messages of one opened source as slot `slot`. Folder labels: the
// folder names (slot 0) or paths from "(root)" (further archives). Returns
// the cancel text when the flag is seen.
std::expected<std::vector<ReviewMessage>, std::string> read_source_messages(
    evidence::EvidenceSource& source, std::uint64_t slot, const std::map<std::string, std::uint32_t>* loose_ids,
    const platform::CancelFlag& cancel, const std::function<void(std::string)>& progress);

// The whole run: the matches and the number of messages read, or the
// failure text.
std::expected<MatchDone, std::string> run_match_job(const MatchJobRequest& request, const platform::CancelFlag& cancel,
                                                    const std::function<void(std::string)>& progress);

}  // namespace halvoren::review_import
