#pragma once
// The export page's choices and the rules that need no window: the folder
// rows and their tick states, the name filter, the validation that decides
// whether an export may start, the received-date cut-off read in the
// display time zone, the summary paragraph, the destination kind, the
// folder of loose attachment copies, digit grouping, and the reset each
// opening of the page performs. Texts are English keys, translated where
// they are drawn (the page calls these each frame in the current language).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "src/export/folder_export.hpp"
#include "src/attachments/extraction_request.hpp"

namespace halvoren::export_feature {

using attachments::AttachmentTypeFilter;
using exports::ExportFormat;
using exports::ExportScope;
using exports::ReceivedCutoff;

enum class ExportContent : std::uint8_t { Messages, AttachmentsOnly, Both };

// One row of the folder chooser: `key` is its index in the list it was
// built from; rows come in tree order (a row's subtree is the run of deeper
// rows after it).
struct ExportFolderRow {
  std::optional<std::uint64_t> message_count;  // none: not counted yet
  std::string label;
  std::uint64_t key = 0;
  unsigned depth = 0;
};

enum class FolderCheckState : std::uint8_t { Unticked, PartlyTicked, Ticked };

struct ExportOptions {
  std::string cutoff_text;    // as typed, meant as YYYY-MM-DD
  std::string display_zone;   // the display_timezone setting when the page opened
  std::string folder_filter;
  std::vector<std::size_t> visible_rows;  // cache: rows passing the filter
  std::string visible_for_filter;
  std::size_t visible_for_row_count = SIZE_MAX;  // SIZE_MAX: no cache
  std::string file_stem = "export";
  std::optional<std::filesystem::path> destination;
  AttachmentTypeFilter attachment_types;
  std::unordered_set<std::uint64_t> selected_folders;
  std::uint64_t marked_count = 0;
  bool export_running = false;
  ExportContent content = ExportContent::Messages;
  ExportScope scope = ExportScope::AllMessages;
  ExportFormat format = ExportFormat::Pst;
};

// Each opening of the page: the selection is `folder` alone (none: empty),
// the filter and its cache, the cut-off, the scope and the destination are
// cleared; the stem, the marked count and the display zone are taken;
// content, format and attachment types stay.
void reset_export_options(ExportOptions& options, std::optional<std::uint64_t> folder, std::string stem,
                          std::uint64_t marked_count, std::string display_zone);
// The stem of the evidence path's file name; "archive" when it has none.
std::string export_file_stem(const std::filesystem::path& evidence);

FolderCheckState folder_check_state(const std::vector<ExportFolderRow>& rows, std::size_t index,
                                    const std::unordered_set<std::uint64_t>& selected);
// Ticks the row with its subtree, or unticks them when all were ticked.
void toggle_folder_subtree(const std::vector<ExportFolderRow>& rows, std::size_t index,
                           std::unordered_set<std::uint64_t>& selected);
// `needle` is already lower-cased; empty lets every row pass.
bool row_matches_filter(const ExportFolderRow& row, std::string_view needle);
// Brings the cached visible rows up to date with the filter and row count.
void refresh_visible_rows(ExportOptions& options, const std::vector<ExportFolderRow>& rows);
// All, None, Invert of the chooser (on every row, also hidden ones).
void select_all(ExportOptions& options, const std::vector<ExportFolderRow>& rows);
void invert_selection(ExportOptions& options, const std::vector<ExportFolderRow>& rows);
// At most floor(width / (size / 2)) characters (at least 4), cut with "…".
std::string elide_to_chars(std::string_view text, float width, float font_size);

struct SelectionTotals {
  std::uint64_t selected = 0;
  std::uint64_t known = 0;      // saturating sum of the counted rows
  std::uint64_t uncounted = 0;
};
SelectionTotals selection_totals(const std::vector<ExportFolderRow>& rows,
                                 const std::unordered_set<std::uint64_t>& selected);
// The selected keys in row order.
std::vector<std::uint64_t> selected_keys(const std::vector<ExportFolderRow>& rows,
                                         const std::unordered_set<std::uint64_t>& selected);

// The first reason the export cannot start (an English key), or none.
std::optional<std::string_view> export_blocking_message(const ExportOptions& options,
                                                        const std::vector<ExportFolderRow>& rows);
// The cut-off in force: the trimmed text read as %Y-%m-%d (impossible
// dates fail), midnight in the resolved display zone.
std::optional<ReceivedCutoff> received_cutoff(const ExportOptions& options);
bool cutoff_text_blank(std::string_view text);

// The destination is a folder (attachments only, EML, MSG) or one file.
bool destination_is_folder(const ExportOptions& options);
// The folder that takes loose attachment copies.
std::filesystem::path export_attachments_dir(const std::filesystem::path& destination, ExportContent content,
                                             ExportFormat format);
std::string_view format_extension(ExportFormat f);  // "pst", "mbox", "eml", "msg"
std::string group_digits(std::uint64_t n);
// The phrase naming what a filter selects, in the current language.
std::string attachment_scope_text(const AttachmentTypeFilter& filter);
// The summary card's paragraph, in the current language.
std::string export_summary_text(const ExportOptions& options, const std::vector<ExportFolderRow>& rows);
// The heads-up over 5,000 messages, in the current language (none below).
std::optional<std::string> export_heads_up(const ExportOptions& options, const std::vector<ExportFolderRow>& rows);
// The page's hint under the cut-off field, in the current language.
std::string cutoff_hint(const ExportOptions& options);

// ---- The folder menu's quick export ----
// The folder's name with every character but ASCII letters, digits and "-"
// made "_", then ".pst" ("folder" for an empty name).
std::string proposed_folder_file_name(std::string_view folder_name);
// The format of a chosen save name: PST when its extension is "pst" (any
// case), MBOX for every other extension and for none.
ExportFormat quick_export_format(const std::filesystem::path& chosen);
// The path written: a name without an extension gets ".mbox" (it is written
// as MBOX, and so says what it holds); any other is kept as chosen.
std::filesystem::path quick_export_path(const std::filesystem::path& chosen);

// ---- Folders of loose messages ----
// The folder part of a relative path (before the last '/' or '\'), or the
// translated "(top of folder)" when there is none or it is the first
// character.
std::string folder_path_text(std::string_view rel_path);
// The chooser's rows of a folder of loose messages: one per folder text of
// the readable messages, sorted by its bytes, with its count; and for each
// row the index of that folder in the loose source's folders().
struct LooseFolderRows {
  std::vector<ExportFolderRow> rows;
  std::vector<std::size_t> source_folder;
};
// `rel_paths` of every listed message in listing order, `readable` whether
// each was read; `source_dirs` the folder paths of the source's folders()
// from index 1 on (index 0 is the top).
LooseFolderRows loose_folder_rows(const std::vector<std::string>& rel_paths, const std::vector<bool>& readable,
                                  const std::vector<std::string>& source_dirs);

}  // namespace halvoren::export_feature
