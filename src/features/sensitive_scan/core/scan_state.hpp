#pragma once
// The sensitive-data scan window's state and everything it decides without
// drawing: the rule text a run compiles (the ticked rules' blocks, or the
// editor's text), why a run cannot start and the scope sentence, the drain
// of the scan's events, the filtered and sorted view of the matches, the
// header clicks, the quick ticks and the CSV text of the rows on view.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/platform/channel.hpp"
#include "lib/platform/job.hpp"
#include "src/sensitive_scan/catalogue.hpp"
#include "src/sensitive_scan/scan_job.hpp"

namespace halvoren::evidence {
class CustodySink;
}

namespace halvoren::sensitive_feature {

using sensitive_scan::RuleTab;
using sensitive_scan::YaraMatch;
using sensitive_scan::YaraProgress;
using sensitive_scan::YaraScanEvent;
using sensitive_scan::YaraScanResults;

enum class SortColumn : std::uint8_t { Sev = 0, Rule = 1, Message = 2, Origin = 3 };
inline constexpr std::uint8_t kNoHeaderClick = 4;
enum class QuickChoice : std::uint8_t { Keep, TickNone, TickAll };

// What the scan ran over: which jump a result row makes.
enum class ScanKind : std::uint8_t { Store, Loose };

struct ScanWindowState {
  bool open = false;
  bool focus_request = false;
  // Setup (kept for the whole run of the program).
  std::string source;  // the editor's rule text; blank: refilled with the built-in rules
  std::set<std::string> ticked;
  RuleTab tab = RuleTab::Common;
  bool advanced_open = false;
  bool whole_archive = false;
  // The running scan.
  bool running = false;
  std::optional<YaraProgress> progress;
  std::optional<platform::Receiver<YaraScanEvent>> events;
  platform::CancelFlag cancel;
  std::uint64_t generation = 0;  // of the evidence the scan reads
  ScanKind kind = ScanKind::Store;
  // The running or last scan's results; `incomplete` holds the progress at
  // which a scan stopped without its final result.
  std::optional<YaraScanResults> results;
  std::optional<YaraProgress> incomplete;
  // The rule text the last run compiled (what a compile error is about).
  std::string run_rules;
  // Results view (filter and sort kept for the run).
  std::string filter;
  std::vector<std::size_t> visible;
  std::uint64_t view_key = 0;
  bool view_built = false;
  SortColumn sort_column = SortColumn::Sev;
  bool sort_ascending = true;
  std::uint8_t header_click = kNoHeaderClick;
  std::optional<std::pair<std::uint32_t, std::string>> pending_jump;
};

// Blank rule text (Unicode white space only) is refilled with the built-in
// rules.
void refill_blank_source(ScanWindowState& s);
bool is_blank(std::string_view text);

// The blocks of the ticked rules, cut from the built-in text by id, in
// source order (an id the text has no block for adds nothing).
std::string ticked_rule_text(const std::set<std::string>& ticked);
// What a run compiles: the editor's text while Advanced is open, else the
// ticked rules' blocks.
std::string rules_for_run(const ScanWindowState& s);

// The facts of the open evidence the run bar reads.
struct RunInputs {
  bool store_open = false;   // a PST/OST store of either layout
  bool loose_listed = false; // a folder of loose messages, an OLM archive or one message
  std::size_t folder_count = 0;
  // Known message counts of the folders (none: not counted yet).
  std::vector<std::optional<std::uint64_t>> folder_counts;
  std::optional<std::size_t> selected_folder;
  std::string selected_folder_name;  // empty: none
  std::uint64_t selected_rows = 0;   // rows of the selected folder
  std::uint64_t loose_messages = 0;  // listed loose messages
  std::string loose_label;           // the folder, archive or file they come from
};
// Why a run cannot start (an English key), or none.
std::optional<std::string> run_block_reason(const ScanWindowState& s, const RunInputs& in);
// The sentence under the run bar when nothing blocks it, in the current
// language.
std::string scope_sentence(const ScanWindowState& s, const RunInputs& in);

// Takes what waits on the scan's channel without blocking: progress,
// batches (creating empty results first), and Done (RUN_YARA_SCAN to the
// log, the final result replacing the streamed one). A channel closed
// without Done keeps the streamed matches and marks the scan incomplete.
void drain_scan_events(ScanWindowState& s, evidence::CustodySink* custody);
// The examiner stopped the scan: the job is cancelled, the streamed matches
// stay, the scan is incomplete at its last progress.
void cancel_scan(ScanWindowState& s);
// The evidence closed or changed: its scan is cancelled and its results,
// view and folder map go (setup, filter and sort stay).
void forget_evidence(ScanWindowState& s);
// A new scan begins: results cleared, progress (0, total), the channel.
void begin_scan(ScanWindowState& s, platform::Receiver<YaraScanEvent> events, platform::CancelFlag cancel,
                std::uint64_t generation, ScanKind kind, std::uint64_t total);

// The match's severity rank (HIGH 0, MED 1, LOW 2, not in the table 3),
// its severity label key ("HIGH", "MED", "LOW", "?") and its title (the
// rule's English title, or the id).
int severity_rank(const YaraMatch& m);
std::string_view severity_key(const YaraMatch& m);
std::string_view english_title(const YaraMatch& m);
// The match passes a lower-cased, trimmed filter when it occurs in its
// rule id, title (in the current language), message or origin ("body").
bool row_matches_filter(const YaraMatch& m, std::string_view lowered_filter);
// Rebuilds `visible` when the matches' count, the filter or the sort changed.
void rebuild_view(ScanWindowState& s);
// Applies this frame's header click and quick choice.
void apply_header_click(ScanWindowState& s);
void apply_quick_choice(ScanWindowState& s, QuickChoice choice);
// Ticks or unticks every row of one tab.
void tick_tab(ScanWindowState& s, RuleTab tab, bool on);
// Rows of a tab, and how many of them are ticked.
std::size_t tab_rows(RuleTab tab);
std::size_t tab_ticked(const ScanWindowState& s, RuleTab tab);

// One CSV field: the shared cell guard (platform::csv_field), quoted only
// for a comma or a double quote, inner quotes doubled.
std::string csv_cell(std::string_view text);
// The six cells of a match: severity (current language), rule id, English
// title, message, origin ("att:" + name, or "body"), tags joined by ";".
std::vector<std::string> csv_cells(const YaraMatch& m);
// The header line and one line per row of the view, each ended by a line
// feed.
std::string csv_text(const ScanWindowState& s);
// "yara-results-YYYYmmdd-HHMMSS.csv" for a UTC time in seconds.
std::string proposed_csv_name(std::int64_t unix_seconds);

}  // namespace halvoren::sensitive_feature
