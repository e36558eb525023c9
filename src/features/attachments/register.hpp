#pragma once
// The attachments feature: Save, Save all and Preview of the reading
// pane's Attachments tab (the pane hands them over through
// reading_pane::AttachmentActions, kept here), the save dialogs and the
// saving on jobs with their custody lines, and the safe view window.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "src/features/attachments/core/extraction.hpp"

#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/output_guard.hpp"
#include "lib/uicore/local_text.hpp"
#include "lib/ui/os_windows.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::attachments_feature {

// A pending PDF check is discarded by Escape first; only then does the safe
// view close, before the shell's other windows.
inline constexpr int kPdfCheckEscapeRow = 1;
inline constexpr int kSafeViewEscapeRow = 2;

struct AttachmentsState;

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

void register_attachments_feature(shell::FeatureRegistry& registry, ui::GuiHost& host,
                                  evidence::EvidenceContext& context,
                                  std::function<std::shared_ptr<platform::FileDialogs>()> dialogs,
                                  std::function<evidence::CustodySink*()> custody);

}  // namespace halvoren::attachments_feature
