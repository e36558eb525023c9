#pragma once
// The salvage of an OLM archive whose ZIP index does not open: the listing
// job goes on here (it is the `OlmSalvageFn` of open_olm_archive_worker).
// The messages the carve finds in the raw bytes of the held file become
// entries under "RECOVERED/{account}/{folder}/{file}" (located by their
// local header, in the folder the archive's index would give) and
// "RECOVERED/carved/@{offset}" (carved from the text), sent as Total, the
// summary note (a Failed event), one Entry each and Done with the manifest
// digest. A salvaged entry names no member but where it was found
// (`EmailEntry::salvaged`): every reader reads it again from there.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "src/loose/folder_scan.hpp"

namespace halvoren::loose {

// "RECOVERED/{account}/{folder}/{file}" of a located member name, account
// and folder as the archive's index gives them; "RECOVERED/(unknown
// folder)/{file}" for a name that is not a message member's.
std::string salvaged_header_path(std::string_view member_name);
// "RECOVERED/carved/@{offset}".
std::string salvaged_carved_path(std::uint64_t offset);

// The summary note, in the interface language.
std::string salvage_summary(std::uint64_t messages, std::uint64_t located, std::uint64_t carved,
                            std::uint64_t cut_short, std::uint64_t unreadable);

// The body of the salvage, reading a duplicate of `file`'s descriptor (never
// the path); `facts` (the whole file's hash) go out with its Done.
void salvage_olm_archive(std::filesystem::path archive, const evidence::EvidenceFile& file, std::string open_error,
                         OlmArchiveFacts facts, platform::Sender<EmailScanEvent>& tx, const RepaintFn& repaint,
                         const platform::CancelFlag& cancel);

}  // namespace halvoren::loose
