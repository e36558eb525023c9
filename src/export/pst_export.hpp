#pragma once
// The PST export: every message of the export list into one folder of a new
// Unicode PST made by the streaming PST writer, which never replaces a file.
// Attachments stream from the evidence into the writer; an attached message
// goes in as an embedded message. Each message's canonical EML (attached
// messages as .eml parts, as the MBOX export writes them) is hashed from the
// same blocks the writer reads. A message that cannot be read or written
// whole becomes a stub message. The saved file is opened again and its
// header and density list checked before the export counts as done.
// With helpers, messages are made ready on them (read whole, up to a cap,
// and hashed) and written in list order by this thread; the file and its
// side files are the same as without.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pst/writer/pst_writer.hpp"
#include "src/bodies/eml.hpp"
#include "src/export/mbox.hpp"

namespace halvoren::exports {

// (name, address) of an address text; `known` is the address when the
// caller already has it.
std::pair<std::string, std::string> parse_address(std::string_view text, std::string_view known);
// One recipient per piece of a display list (";" when it holds one, else ",").
void split_address_list(std::string_view list, std::uint32_t kind, std::vector<writer::RecipientSpec>& into);
// The file-name stem of a subject, 1 to 80 characters: the double quote,
// * / : < > ? \ | and control characters become "_", runs of spaces one,
// dots and spaces trimmed from both ends, then cut to 80 characters (so
// it may end in a space or a dot); "(no subject)" when nothing is left.
std::string subject_file_stem(std::string_view subject);

// The writer's record of an opened message: the source's class, recipients
// (Bcc included) and times where it stores them, the display lists' and
// the message's date otherwise. Attachments are left to the caller.
writer::MessageSpec message_spec_of(const bodies::ExportMessage& message, const reading_pane::MessageSource& source);

// The text of a stub message's body.
std::string pst_stub_body(std::uint32_t node_id, std::string_view folder, std::string_view reason);

// The folder name of the export: `folders` trimmed, or "Exported".
std::string export_folder_name(std::string_view folders);

// The new file opened again: its header and density list must read.
std::expected<void, std::string> check_saved_pst(const std::filesystem::path& path);

// How saving a new PST failed: in the save (the commit, or the check of
// the saved file) or in reading the saved file for its hash.
struct SavePstFailure {
  bool in_hash = false;
  std::string text;
};
// The writer's file committed to `path` (checked with check_saved_pst when
// `check`), and the SHA-256 of the saved file. The file is read for it
// while the commit makes it durable: every byte is written by then, and the
// hash counts only once the save succeeded.
std::expected<std::string, SavePstFailure> save_and_hash_pst(writer::PstWriter writer,
                                                             const std::filesystem::path& path, bool check);

std::expected<ExportSummary, WriteFailure> write_pst_export(evidence::EvidenceSource& source,
                                                            const ExportList& list,
                                                            const ExportReportDetails& details,
                                                            const std::filesystem::path& output,
                                                            const platform::CancelFlag& cancel,
                                                            const ExportProgressFn& progress = {},
                                                            std::size_t heap_page_limit = writer::kHeapPageLimit,
                                                            const MboxHelpers& helpers = {});

}  // namespace halvoren::exports
