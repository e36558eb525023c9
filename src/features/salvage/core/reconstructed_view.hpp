#pragma once
// What the reconstructed-archive viewer shows, GUI-free: the survival
// states' texts and counts, the search over every item (an index of
// lowered texts built once per archive; every word must be in one text),
// the visible rows (search, then filter, then folder), row texts, folder
// labels and rows, the list's keys, and the save of an attachment that
// survived whole.
//
//   refresh_recovered_search(f.view, &*f.archive);       // each frame, first
//   auto rows = reconstructed_visible_rows(&*f.archive, f.view);
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/job.hpp"
#include "lib/uicore/local_text.hpp"
#include "src/features/salvage/core/salvage_feature.hpp"

namespace halvoren::salvage_feature {

using salvage::ItemSurvival;
using salvage::ReconstructedItem;
using salvage::ReconstructedStore;

inline constexpr std::size_t kSurvivalStates = 4;
// "Complete", "Partial", "Content lost", "No index entry" (translation keys).
std::string_view survival_label(ItemSurvival s);
// "every block survived", ... (translation keys).
std::string_view survival_description(ItemSurvival s);
SurvivalFilter filter_of(ItemSurvival s);
std::optional<ItemSurvival> survival_of(SurvivalFilter f);
// Items per shown state, over every folder and "No folder".
std::array<std::uint64_t, kSurvivalStates> survival_counts(const ReconstructedStore& store);

// The item's texts for the search, each lowered and ended with LF.
std::string item_search_text(const ReconstructedItem& item);
std::vector<SearchIndexEntry> build_recovered_search_index(const ReconstructedStore& store);
// The query trimmed and lowered; an empty one ends the search. A new one
// (and only a new one) is searched and clears the selected row.
void refresh_recovered_search(ReconstructedView& view, const ReconstructedStore* store);
bool search_shown(const ReconstructedView& view);

struct VisibleRow {
  std::int64_t folder = 0;  // -1: "No folder"
  const ReconstructedItem* item = nullptr;
};
// The search's hits, else every item of the filter's state, else the
// selected folder's items; the search's hits are filtered too.
std::vector<VisibleRow> reconstructed_visible_rows(const ReconstructedStore* store, const ReconstructedView& view);

// "" for none or an index past the folders, "No folder" for -1, the name
// of a folder with its own record, else its inferred name or "Unnamed
// folder" (translated).
std::string reconstructed_folder_label(const ReconstructedStore& store, std::optional<std::int64_t> folder);

struct FolderRowSpec {
  std::int64_t folder = 0;
  char16_t glyph = 0xE24A;
  std::string label;
  std::optional<std::string> badge;
  std::uint64_t count = 0;
  bool muted = false;
  std::optional<std::string> tooltip;
};
// The folder rows in store order, then "No folder" when it holds items.
std::vector<FolderRowSpec> folder_row_specs(const ReconstructedStore& store);

struct RowTexts {
  std::string title, date, subtitle;
};
RowTexts item_row_texts(const ReconstructedItem& item, std::string_view zone);

// The list's title, count and (for the every-folder views) scope line.
struct ListHeading {
  std::string title;
  std::uint64_t count = 0;
  std::optional<std::string> scope;
};
ListHeading list_heading(const ReconstructedStore& store, const ReconstructedView& view, std::size_t visible);
// "No recovered item matches", "Nothing here matches the filter" or
// "Select a folder".
std::string empty_list_text(const ReconstructedView& view);

// A click on a folder row: it is selected, the search and the filter end.
void click_folder(ReconstructedView& view, std::int64_t folder);
// A click on the legend card of `s`: the filter toggles.
void click_legend(ReconstructedView& view, ItemSurvival s);
enum class ListKey : std::uint8_t { Up, Down, PageUp, PageDown, Home, End };
// Moves the selected row within `n` rows; a page is `page` rows.
void list_key(ReconstructedView& view, ListKey key, std::size_t n, std::size_t page);

// The detail pane's texts: the banner's key for the item's shown state,
// the title (a contact's name, the subject, or "(subject lost)"), an
// attachment's status line (size first when known) and the line shown when
// a message had attachments none of which could be read.
std::string_view detail_banner_key(ItemSurvival s);
std::string detail_title(const ReconstructedItem& item);
std::string attachment_status_text(const salvage::ReconstructedAttachment& a);
std::string attachments_unreadable_text(const ReconstructedItem& item);
// The record card's place row: "Found at block" and the root block id for
// a block-scan item, else "Node" and the node id (upper-case hex, no zeros).
std::pair<std::string, std::string> item_place_row(const ReconstructedItem& item);
// A folder's count as its own record stated it: "stated {n} item(s)".
std::string stated_count_text(std::uint32_t n);

// "a:b?.txt" -> "a_b_.txt"; "attachment.bin" without a name.
std::string salvaged_attachment_file_name(const salvage::ReconstructedAttachment& a);
// Reads a `Complete` attachment back whole through the scan and writes it
// atomically after the output check (never over the evidence); anything
// else is unreadable and nothing is written.
AttachmentSaveOutcome save_salvaged_attachment(const salvage::SalvageScan& scan,
                                               const salvage::ReconstructedAttachment& a,
                                               const std::filesystem::path& dest,
                                               const std::filesystem::path& evidence_path);
// The dialog, then the save, as one job of the board.
void start_attachment_save(SalvageFeature& f, shell::JobBoard* jobs, std::shared_ptr<platform::FileDialogs> dialogs,
                           const salvage::ReconstructedAttachment& a, std::function<void()> repaint);
// A finished save: the status line or the error notice, and
// SALVAGE_SAVE_ATTACHMENT for a written file.
struct AttachmentSaveReport {
  std::optional<uicore::LocalText> status;
  std::optional<std::string> error;
};
std::optional<AttachmentSaveReport> drain_attachment_save(SalvageFeature& f, evidence::CustodySink* custody);
// "attach_nid=0x{NID} dst={path} bytes={n} sha256={h}"
std::string salvage_save_custody_detail(std::uint32_t nid, const std::filesystem::path& dest, std::uint64_t bytes,
                                        std::string_view sha256);

}  // namespace halvoren::salvage_feature
