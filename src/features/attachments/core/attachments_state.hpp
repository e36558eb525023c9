#pragma once
// The attachments feature's state, kept by the registry for the run.
#include <deque>
#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/job.hpp"
#include "lib/uicore/local_text.hpp"
#include "src/evidence/attachment/attachment_content.hpp"
#include "src/evidence/attachment/pdf_handoff.hpp"
#include "src/features/attachments/core/extraction.hpp"
#include "src/features/attachments/core/safe_view_state.hpp"
#include "src/evidence/message/attachment_actions.hpp"

namespace halvoren::attachments_feature {

using DialogAnswer = std::expected<std::optional<std::filesystem::path>, std::string>;
struct SaveOutcome {
  std::vector<SavedFile> files;
};
using InspectOutcome = std::expected<Inspection, std::string>;

struct DialogWait {
  reading_pane::AttachmentRequest request;
  platform::Job<DialogAnswer> job;
};
struct SaveWait {
  std::uint64_t generation = 0, message = 0;
  std::string source;  // the evidence path for the custody lines
  platform::Job<SaveOutcome> job;
};
struct InspectWait {
  std::uint64_t generation = 0, message = 0;
  std::string name;
  std::string source;  // the evidence path for the custody lines
  std::optional<std::uint32_t> attachment_id;  // matches the threat scan's record of it
  platform::Job<InspectOutcome> job;
};
// The PDF hand-off waiting for the examiner, and the evidence it is of.
struct PendingPdfCheck {
  std::uint64_t generation = 0;
  PdfHandlerCheck check;
};

// A running (or ended, not yet closed) bulk extraction.
struct ExtractionJob {
  std::uint64_t generation = 0;
  std::filesystem::path output_dir;
  std::string source;  // the evidence path for the custody lines
  platform::Job<ExtractionEvent> job;
  ExtractionProgress progress;
  bool logged = false;   // its custody lines were written
  bool hidden = false;   // the window was closed while it ran: it drains to its end
  uicore::LocalText follows;  // the line of the job it continues (ExtractionRequest::follows)
};

struct AttachmentsState {
  std::optional<ExtractionJob> extraction;
  std::optional<platform::Job<DialogAnswer>> extract_dialog;
  std::deque<reading_pane::AttachmentRequest> requests;
  std::optional<DialogWait> dialog;
  std::vector<SaveWait> saves;
  std::optional<InspectWait> inspect;
  std::optional<SafeViewState> safe_view;
  std::optional<PendingPdfCheck> pdf_check;
  // Where PDF copies go for the hand-off: private to this run, removed at exit.
  std::shared_ptr<ScratchFolder> scratch = std::make_shared<ScratchFolder>("halvoren-pdf");
  bool focus_safe_view = false;
  bool focus_extraction = false;
  // The newest outcome line and the message it belongs to.
  std::uint64_t outcome_generation = 0, outcome_message = 0;
  uicore::LocalText outcome;
  // Wakes the frame loop when a job has news (the registration sets it).
  std::function<void()> wake;
};

}  // namespace halvoren::attachments_feature
