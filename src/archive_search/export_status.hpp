#pragma once
// The status line a hit export's events give, the same in every window that
// exports hits (Find in Archive, R-IRI Search).
#include <cstdint>
#include <string>

#include "src/archive_search/records.hpp"

namespace halvoren::archive_search {

// The translated status text for `ev`: `total` is the count the export
// started with, `as_pst` whether it writes one PST, `not_exported` the rows
// it could not write so far (added to a finished export's text). With
// `per_archive` (the several-archive search) the finished text says that
// each source archive has a folder of its own.
std::string export_status_text(const ExportEvent& ev, std::uint64_t total, bool as_pst, std::uint64_t not_exported,
                               bool per_archive = false);

}  // namespace halvoren::archive_search
