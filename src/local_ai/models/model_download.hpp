#pragma once
// Fetching the model files: /usr/bin/curl, started by absolute path with
// the common leading arguments (HTTPS only, loopback literals excepted),
// into "{file}.part" beside the final place so an interrupted transfer
// resumes; a file is installed only at its exact size (and pinned digest,
// where a row has one), else the part is deleted. A run fetches the
// missing rows one after the other on a job, with a watcher reporting the
// growing part file's size and how long it has not grown; cancel kills
// curl within 150 ms and keeps the part.
//
// The model host is the settings key `model_host` (a base address ending
// in "/engine"); empty, nothing can be downloaded.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "lib/platform/job.hpp"
#include "src/local_ai/models/model_table.hpp"

namespace halvoren::local_ai {

enum class ModelDownloadErrorKind : std::uint8_t {
  NoDownloader,
  EvidenceOpen,
  WriteFailed,
  Incomplete,
  NotExpected,
  Cancelled,
  NoModelHost,
  UnpackFailed,  // an archive row did not unpack, or not to its file; the text says which
};
struct ModelDownloadError {
  ModelDownloadErrorKind kind = ModelDownloadErrorKind::Incomplete;
  std::string text;
  bool operator==(const ModelDownloadError&) const = default;
};
std::string download_error_message(const ModelDownloadError& e);

// Where and how files are fetched.
struct DownloadSetup {
  std::filesystem::path curl = "/usr/bin/curl";
  std::string base_url;  // the model host: files are fetched from "{base_url}/{file_name}"
  std::string ca_file;
  std::chrono::milliseconds poll{150};
};
// The host's name in an address ("models.example.org" of
// "https://models.example.org/engine").
std::string host_name(std::string_view url);

std::uint64_t part_file_size(const ModelFile& file);

// Fetches one row; the installed file's SHA-256 (also kept beside it). An
// archive row (ModelFile::archive) is verified as downloaded, unpacked into
// its folder by the safe tar unpacker and deleted; the archive's SHA-256 is
// returned.
std::expected<std::string, ModelDownloadError> download_model_file(const ModelFile& file, const DownloadSetup& setup,
                                                                   const platform::CancelFlag& cancel);

struct ProvisionProgress {
  std::string file_name;
  std::uint64_t received_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t file_index = 0;
  std::uint64_t file_count = 0;
  std::uint64_t stalled_secs = 0;
  bool operator==(const ProvisionProgress&) const = default;
};
// The run's end: Completed (every row installed) or the error that ended it.
struct ProvisionFinished {
  std::optional<ModelDownloadError> error;
};
using ProvisionEvent = std::variant<ProvisionProgress, ProvisionFinished>;

// The stall count of a watcher's polls: one more when the size did not
// change, else 0; seconds are polls x 400 ms.
struct StallCounter {
  std::uint64_t previous = UINT64_MAX;
  std::uint64_t polls = 0;
  std::uint64_t seconds_after(std::uint64_t size);
};

// A run over the rows, in order; sends progress while each row is fetched
// and one ProvisionFinished last.
void provision_models(const std::vector<ModelFile>& files, const DownloadSetup& setup,
                      const platform::CancelFlag& cancel, const std::function<void(ProvisionEvent)>& send);

}  // namespace halvoren::local_ai
