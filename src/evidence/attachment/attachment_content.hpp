#pragma once
// One attachment of the open evidence as it is written or inspected, read
// only through an EvidenceSource (a worker's own, from the context's
// source_opener()): its bytes streamed block by block, an attached message
// as its canonical EML, or, for an attachment that holds no bytes, the
// placeholder text. Saving streams to the file while hashing; nothing is
// held whole but an attached message's EML and the safe view's payload
// (refused above 256 MiB).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/job.hpp"
#include "src/attachments/safe_view_model.hpp"
#include "src/evidence/attachment/pdf_handoff.hpp"
#include "src/evidence/context/attachment_list.hpp"
#include "src/evidence/context/evidence_source.hpp"

namespace halvoren::attachments_feature {

// The attachment list's rules, shared with the message hash and the
// exports (src/evidence/context/attachment_list.hpp).
using evidence::AttachedMessageEml;
using evidence::attached_message_eml;
using evidence::AttachmentContent;
using evidence::ContentKind;
using evidence::method_holds_no_bytes;
using evidence::method_label;
using evidence::open_attachment_content;
using evidence::resolved_file_name;

struct SavedFile {
  std::string target;  // the display name (custody target)
  std::filesystem::path dst;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::string method;
  std::string resolved;
  std::optional<std::string> error;  // what failed (English, the reader's or system's words)
  bool read_failed = false;          // the attachment could not be read (at its start or part way)
  bool exists = false;               // a never-replace write found the name taken
};

enum class WriteMode : std::uint8_t { Replace, NeverReplace };
// Streams the content into `dst` (written beside it, then renamed),
// hashing as it goes. A cancel abandons the write.
SavedFile write_content(AttachmentContent& content, std::string_view target, const std::filesystem::path& dst,
                        WriteMode mode, const platform::CancelFlag& cancel);

// One attachment to a chosen path (replaced when it exists: the examiner
// confirmed it in the dialog).
SavedFile save_attachment(evidence::EvidenceSource& source, std::uint64_t message, std::size_t index,
                          std::string_view display_name, const std::filesystem::path& dst,
                          const platform::CancelFlag& cancel);
// Every attachment into `folder`, in list order, under its sanitised name
// made unique (never replacing a file; past "_9999" a save is refused).
std::vector<SavedFile> save_all_attachments(evidence::EvidenceSource& source, std::uint64_t message,
                                            const std::vector<std::string>& names, const std::filesystem::path& folder,
                                            const platform::CancelFlag& cancel);

// What the safe view is opened with, computed once on the worker. A PDF
// is not shown there: it goes to the checked hand-off (its facts are not
// computed).
struct Inspection {
  std::string file_name;
  std::vector<std::uint8_t> payload;
  std::string sha256;
  attachments::SafeViewFacts facts;
  bool is_pdf = false;
  // For a PDF, once its copy is written and the handler looked up (the
  // payload is then dropped), or why the copy failed.
  std::optional<PdfHandlerCheck> pdf_check;
  std::optional<std::string> pdf_error;
};
// Refused above 256 MiB: "not read: attachment is {n} bytes, above the
// 256 MiB in-memory limit".
std::expected<Inspection, std::string> inspect_attachment(evidence::EvidenceSource& source, std::uint64_t message,
                                                          std::size_t index, std::string_view display_name,
                                                          const platform::CancelFlag& cancel);

}  // namespace halvoren::attachments_feature
