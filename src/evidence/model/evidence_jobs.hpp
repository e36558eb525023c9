#pragma once
// Where the evidence browser starts its jobs: on the program's job board,
// with the feature, a name and the evidence generation, so the status bar
// lists them, closing the evidence cancels them and exit joins them.
#include <cstdint>
#include <string>

#include "lib/platform/job.hpp"
#include "lib/uicore/translate.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::browser {

using JobPlace = shell::JobPlace;
inline constexpr std::string_view kStoreFeature = "store";

// The job names the status bar lists.
inline constexpr std::string_view kJobStoreOpen = uicore::translatable("Opening the store");
inline constexpr std::string_view kJobEvidenceHash = uicore::translatable("Evidence hash");
inline constexpr std::string_view kJobMessageIndex = uicore::translatable("Message index");
inline constexpr std::string_view kJobFolderRows = uicore::translatable("Reading folder rows");
inline constexpr std::string_view kJobMessageSort = uicore::translatable("Sorting messages");
inline constexpr std::string_view kJobMessageRead = uicore::translatable("Reading the message");
inline constexpr std::string_view kJobSenderLookup = uicore::translatable("Looking up sender addresses");

template <class T, class F>
platform::Job<T> start_evidence_job(const JobPlace& place, std::string_view name, F work) {
  return place.start<T>(name, std::move(work));
}

}  // namespace halvoren::browser
