#pragma once
// Where the evidence browser starts its jobs: on the program's job board
// (with the feature, a name and the evidence generation, so the status bar
// lists them and closing the evidence cancels them), or, without a board
// (tests), as plain jobs.
#include <cstdint>
#include <string>

#include "lib/platform/job.hpp"
#include "lib/uicore/translate.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::browser {

struct JobPlace {
  shell::JobBoard* board = nullptr;
  std::uint64_t generation = 0;
};

// The job names the status bar lists.
inline constexpr std::string_view kJobStoreOpen = uicore::translatable("Opening the store");
inline constexpr std::string_view kJobEvidenceHash = uicore::translatable("Evidence hash");
inline constexpr std::string_view kJobMessageIndex = uicore::translatable("Message index");
inline constexpr std::string_view kJobFolderRows = uicore::translatable("Reading folder rows");
inline constexpr std::string_view kJobMessageSort = uicore::translatable("Sorting messages");

template <class T, class F>
platform::Job<T> start_evidence_job(const JobPlace& place, std::string_view name, F work) {
  if (place.board) return place.board->start<T>("store", std::string(name), place.generation, std::move(work));
  return platform::start_job<T>(std::string(name), std::move(work));
}

}  // namespace halvoren::browser
