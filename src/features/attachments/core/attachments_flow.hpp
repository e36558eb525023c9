#pragma once
// The attachments feature's work, without drawing: the pane's requests
// (the save dialogs, the saves on jobs with their custody lines, the read
// for the safe view and the PDF hand-off), the bulk extraction and its
// custody lines, the preview pictures, and what a closed evidence takes
// with it. The registration calls these from its hooks.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "lib/platform/file_dialogs.hpp"
#include "src/evidence/attachment/pdf_handoff.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/evidence/message/attachment_actions.hpp"
#include "src/features/attachments/core/attachments_state.hpp"
#include "src/features/attachments/core/extraction.hpp"
#include "src/shell/frame_logic.hpp"

namespace halvoren::attachments_feature {

using ThreatSummaryFn = decltype(reading_pane::AttachmentActions::threat_summary);

using attachments::ExtractionRequest;
// The manifest's "Folder:" words of a scope: "(whole archive)", "({n}
// selected folder(s))", "({n} exported message(s))"; the current folder's
// is its name (given by the caller).
std::string extraction_scope_label(const ExtractionRequest& request);

// Starts the extraction of the attachments of the open evidence (every
// message, or the request's scope) into `output_dir` on the job board
// (EXTRACT_ATTACHMENTS_BEGIN first) and opens the Extract Attachments
// window. False when nothing readable is open, another extraction is
// still shown, or the folder is refused by the output guard (`error` says
// why).
bool start_attachment_extraction(AttachmentsState& state, shell::JobBoard& jobs, evidence::EvidenceContext& context,
                                 const std::filesystem::path& output_dir, evidence::CustodySink* custody,
                                 std::string* error = nullptr, ExtractionRequest request = {});
// An extraction is running or its window is still open.
bool extraction_shown(const AttachmentsState& state);

// One frame's requests and jobs: the pane's requests taken in order, the
// dialogs, saves and reads drained, the extraction's folder choice and the
// extraction's events.
void take_requests_and_jobs(AttachmentsState& state, shell::FrameContext& ctx, evidence::EvidenceContext& context,
                            const std::function<std::shared_ptr<platform::FileDialogs>()>& dialogs,
                            const std::function<evidence::CustodySink*()>& custody, const ThreatSummaryFn& threat_summary);
// The examiner's choice in the PDF handler check window.
void answer_pdf_check(AttachmentsState& state, shell::FrameContext& ctx, PdfCheckChoice choice,
                      evidence::CustodySink* sink);
// EXTRACT ATTACHMENTS: the folder dialog (none while one is open or a job
// is shown).
void open_extract_dialog(AttachmentsState& state, shell::FrameContext& ctx,
                         const std::function<std::shared_ptr<platform::FileDialogs>()>& dialogs);
// Evidence that closes takes its windows and waits with it.
void forget_evidence(AttachmentsState& state);
// The decoding of one attachment picture for the pane's preview column, to
// run on the viewer's job through a source of that job's own; empty when
// nothing readable is open.
std::function<reading_pane::PreviewResult()> picture_job(const evidence::EvidenceContext& context, std::uint64_t message,
                                                         std::size_t index, std::string name, std::uint64_t size);

}  // namespace halvoren::attachments_feature
