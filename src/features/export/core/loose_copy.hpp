#pragma once
// MSG output of a folder of loose messages: each exported message file is
// copied byte for byte under the destination at its relative path (parent
// folders created). A relative path that is absolute, holds "..", or would
// land outside the destination is refused and listed among the failures;
// a copy whose SHA-256 differs from the one taken when the folder was read
// is a failure too. Runs on the job board; checks cancel between files.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/job.hpp"

namespace halvoren::export_feature {

struct LooseCopyItem {
  std::filesystem::path file;          // the message file as the folder was read
  std::string rel_path;                // forward slashes, relative to the folder
  std::optional<std::string> sha256;   // taken when the folder was read
};

struct LooseCopyOutcome {
  std::uint64_t total = 0;
  std::uint64_t copied = 0;
  std::vector<std::string> failures;  // "{rel_path}: {reason}"
  bool cancelled = false;
  // A line per file copied, as sha256sum writes it (its path relative to
  // the destination): the text of the hash manifest written beside them.
  std::string sums;
};

// Where `rel_path` lands under `destination`, or none when it leads outside.
std::optional<std::filesystem::path> copy_target(const std::filesystem::path& destination, std::string_view rel_path);

LooseCopyOutcome copy_loose_messages(const std::vector<LooseCopyItem>& items, const std::filesystem::path& destination,
                                     const platform::CancelFlag& cancel,
                                     const std::function<void(std::uint64_t done)>& progress = {});

}  // namespace halvoren::export_feature
