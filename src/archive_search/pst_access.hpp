#pragma once
// The search's archive access over the PST/OST store stack (ANSI, Unicode
// and the 4 KB-page OST layout alike): each reader opens the store again
// over a duplicate of the open evidence file's descriptor (or, for tools
// and tests, by path), walks from the store's top folder exactly as the
// folder pane does, and reads messages by node id.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "pst/messaging/store.hpp"
#include "src/archive_search/archive_access.hpp"
#include "src/evidence/evidence_file.hpp"
#include "src/evidence/model/pst_store.hpp"

namespace halvoren::archive_search {

SharedAccess pst_archive_access(std::shared_ptr<const evidence::EvidenceFile> file, browser::StoreKind kind);
SharedAccess pst_archive_access_path(std::filesystem::path path);

// The body of a message as search text: PidTagBody; else PidTagHtml (text,
// or bytes in PidTagInternetCodepage, else UTF-8) through
// html_to_search_text; else the RTF body (its HTML through
// html_to_search_text, else its text); else empty.
std::string search_body_text(const ltp::PropertyMap& props);
// The same, and whether the text is known to be all ASCII (a UTF-16 body
// whose every unit is below 0x80); false when not known.
std::string search_body_text(const ltp::PropertyMap& props, bool& known_ascii);

}  // namespace halvoren::archive_search
