#pragma once
// What a finished run turns into: the ticked emails added to the marks of
// their own archives (adds only), the notice and custody detail that say
// so, and the match report in CSV.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/marks/mark_store.hpp"
#include "src/review_import/matching.hpp"

namespace halvoren::review_import {

struct TickedEmail {
  std::uint64_t archive_slot = 0;
  std::uint32_t node_id = 0;
  auto operator<=>(const TickedEmail&) const = default;
};
// Every ticked candidate of every row, sorted by slot and node id, once each.
std::vector<TickedEmail> collect_ticked_emails(const std::vector<RowMatch>& results);

struct ArchiveMarkCount {
  std::filesystem::path path;
  std::uint64_t count = 0;
};
struct MarksAdded {
  std::filesystem::path workbook_path;
  std::vector<ArchiveMarkCount> archives;
  std::uint64_t added = 0;
  std::uint64_t selected = 0;
};

// The archives of the run: slot 0 the open one, slot k entry k - 1 of the
// further ones; none for a slot without a path.
struct RunArchives {
  std::optional<std::filesystem::path> open;
  std::vector<std::filesystem::path> extra;
  std::optional<std::filesystem::path> slot_path(std::uint64_t slot) const;
  // The slot's file name, or empty.
  std::string slot_label(std::uint64_t slot) const;
};

struct AddToMarked {
  MarksAdded outcome;
  std::string notice;
};
// Adds the ticked emails: slot 0 into `open_marks`, slot k into the store
// `parked_for(path)` gives. Existing marks are never changed.
AddToMarked add_ticked_to_marked(const std::vector<RowMatch>& results, const RunArchives& archives,
                                 const std::filesystem::path& workbook_path, marks::MarkStore& open_marks,
                                 const std::function<marks::MarkStore&(const std::filesystem::path&)>& parked_for);
// "selected=N added=M archives=[path=count; ...]".
std::string custody_detail(const MarksAdded& m);

// unix seconds as the display zone shows them (empty for 0).
std::string format_unix_secs_display(std::int64_t secs, const std::string& zone);
// The match report: header, one CRLF line per candidate (or per row without
// candidates), every value quoted with the formula guard inside the quotes.
std::string match_report_csv(const std::vector<RowMatch>& results, const RunArchives& archives,
                             const std::string& display_zone);
inline constexpr const char* kMatchReportName = "review-import-matches.csv";

}  // namespace halvoren::review_import
