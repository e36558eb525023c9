/*
 * Holds the decisions behind the scan window as free functions over one ScanWindowState, so they
 * run without drawing. begin_scan puts the channel in place, drain_scan_events moves waiting
 * events into the results, and a scan ends by Done, by a closed channel or by cancel_scan.
 * rebuild_view turns the matches into `visible`, a list of indices into them, and csv_text exports
 * that list, so the view has to be rebuilt before an export. A rule id the catalogue lacks is
 * kept, with the id as its title and rank 3.
 */
#include "src/features/sensitive_scan/core/scan_state.hpp"

#include <algorithm>
#include <ctime>
#include <functional>

#include <fmt/format.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/platform/csv.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/text_util.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/custody_sink.hpp"

namespace halvoren::sensitive_feature {

using sensitive_scan::find_sensitive_rule;
using sensitive_scan::kDefaultYaraRules;
using sensitive_scan::sensitive_rules;
using uicore::translatable;

bool is_blank(std::string_view text) { return uicore::trim_unicode(text).empty(); }

// Text that is not blank stays as written, even when it would not compile.
void refill_blank_source(ScanWindowState& s) {
  if (is_blank(s.source)) s.source = std::string(kDefaultYaraRules);
}

std::string ticked_rule_text(const std::set<std::string>& ticked) {
  // Each block runs from "rule NAME" at the start of a line to the first
  // line that is a lone closing brace.
  const std::string_view text = kDefaultYaraRules;
  std::string out;
  std::size_t at = 0;
  while ((at = text.find("rule ", at)) != std::string_view::npos) {
    // "rule " in the middle of a line, as in a comment or a string, opens no block; the search
    // resumes after its five characters.
    if (at != 0 && text[at - 1] != '\n') {
      at += 5;
      continue;
    }
    const std::size_t name_end = text.find_first_of(" \n{", at + 5);
    const std::size_t end = text.find("\n}\n", at);
    // A block without a name end or a closing brace line ends the whole cut; the blocks collected
    // so far are still returned.
    if (name_end == std::string_view::npos || end == std::string_view::npos) break;
    const std::string name(text.substr(at + 5, name_end - at - 5));
    if (ticked.contains(name)) {
      if (!out.empty()) out += '\n';
      // The three extra characters are the matched line feed, brace and line feed, so the block
      // comes out complete and the search goes on at the line after it.
      out.append(text.substr(at, end + 3 - at));
    }
    at = end + 3;
  }
  return out;
}

std::string rules_for_run(const ScanWindowState& s) {
  return s.advanced_open ? s.source : ticked_rule_text(s.ticked);
}

// The checks run evidence, scope, rules, and the first that fails is the one reported: an empty
// folder with nothing ticked gives the folder reason.
std::optional<std::string> run_block_reason(const ScanWindowState& s, const RunInputs& in) {
  if (!in.store_open && !in.loose_listed) return std::string(translatable("Open a PST/OST file first."));
  if (!in.loose_listed) {
    // A whole-archive scan ignores the selected folder, so zero selected rows block only the
    // folder scope.
    if (s.whole_archive) {
      if (in.folder_count == 0) return std::string(translatable("PST has no folders to scan."));
    } else if (in.selected_rows == 0) {
      return std::string(translatable(
          "Select a folder on the left (Inbox, Sent, etc.), or check \"Scan WHOLE archive\" above."));
    }
  }
  // With Advanced open the ticks play no part, since rules_for_run then takes the editor's text.
  if (s.ticked.empty() && !s.advanced_open)
    return std::string(translatable("Check at least one category above, or open Advanced to use raw rules."));
  // The same rules that did not compile would fail again.
  if (s.results && s.results->error && !s.running && rules_for_run(s) == s.run_rules)
    return std::string(translatable("The rules do not compile. Correct the error shown at the top, then scan."));
  return std::nullopt;
}

std::string scope_sentence(const ScanWindowState& s, const RunInputs& in) {
  using uicore::translate_fill;
  if (in.loose_listed)
    return translate_fill("Will scan {p0} message(s) from \"{p1}\".",
                          {{"p0", std::to_string(in.loose_messages)}, {"p1", in.loose_label}});
  if (s.whole_archive) {
    std::uint64_t counted = 0, unknown = 0;
    for (const auto& c : in.folder_counts) {
      if (c) counted += *c;
      else ++unknown;
    }
    // The selected folder's rows are a lower bound for the total: counts of 10, 20 and 5 with 40
    // rows selected show 40, while 3 rows selected leave 35.
    const std::string p0 = std::to_string(std::max(counted, in.selected_rows));
    if (unknown > 0)
      return translate_fill(
          "Will scan EVERY message in every folder. {p0} message(s) counted in folders you've opened; {p1} folder(s) "
          "not yet enumerated will add to that during the scan.",
          {{"p0", p0}, {"p1", std::to_string(unknown)}});
    return translate_fill("Will scan EVERY message across all folders ({p0} total).", {{"p0", p0}});
  }
  const std::string name = in.selected_folder_name.empty() ? std::string(uicore::translate("(folder)"))
                                                           : in.selected_folder_name;
  return translate_fill("Will scan {p0} message(s) from \"{p1}\".",
                        {{"p0", std::to_string(in.selected_rows)}, {"p1", name}});
}

namespace {

// Shared end for a closed channel and a cancel. The last progress is copied before it is reset,
// and empty results are created if no batch came, so `results` is set whenever `incomplete` is.
void end_incomplete(ScanWindowState& s) {
  s.incomplete = s.progress.value_or(YaraProgress{0, 0});
  if (!s.results) s.results.emplace();
  s.running = false;
  s.events.reset();
  s.progress.reset();
}

}  // namespace

void drain_scan_events(ScanWindowState& s, evidence::CustodySink* custody) {
  // Done and a closed channel both reset `events`, so a later call finds nothing to read and
  // changes nothing.
  while (s.events) {
    auto r = s.events->try_recv();
    if (r.status == platform::RecvStatus::Empty) return;
    if (r.closed()) {
      end_incomplete(s);
      return;
    }
    YaraScanEvent& e = *r.value;
    if (auto* p = std::get_if<YaraProgress>(&e)) {
      s.progress = *p;
    } else if (auto* b = std::get_if<sensitive_scan::YaraBatch>(&e)) {
      if (!s.results) s.results.emplace();
      auto& m = s.results->matches;
      m.insert(m.end(), std::make_move_iterator(b->matches.begin()), std::make_move_iterator(b->matches.end()));
    } else if (auto* d = std::get_if<sensitive_scan::YaraDone>(&e)) {
      s.running = false;
      s.events.reset();
      s.progress.reset();
      s.incomplete.reset();
      // A scan that did not run (rules that do not compile) is a failure
      // with its error, never "matches=0 scanned=0".
      if (custody && d->results.error)
        custody->record(s.generation, integrity::kActionRunYaraScanFailed, "(rules)", "error=" + *d->results.error);
      else if (custody)
        custody->record(s.generation, integrity::kActionRunYaraScan, "(rules)",
                        fmt::format("matches={} scanned={}", d->results.matches.size(), d->results.messages_scanned));
      // The final result replaces the streamed matches, since appending would count them twice.
      // The move comes last because the custody lines above still read the error and the match
      // count.
      s.results = std::move(d->results);
      return;
    }
  }
}

void cancel_scan(ScanWindowState& s) {
  if (!s.running) return;
  s.cancel.cancel();
  // What arrived before the cancel is kept.
  drain_scan_events(s, nullptr);
  // If Done was already waiting, the drain has ended the scan with its full result and `running`
  // is off, so the scan is not marked incomplete.
  if (s.running) end_incomplete(s);
}

// Unlike cancel_scan this drains nothing: events still queued belong to the old evidence and are
// dropped. `visible` goes with the results because it holds indices into them.
void forget_evidence(ScanWindowState& s) {
  if (s.running) s.cancel.cancel();
  s.running = false;
  s.events.reset();
  s.progress.reset();
  s.results.reset();
  s.incomplete.reset();
  s.visible.clear();
  s.view_built = false;
  s.pending_jump.reset();
}

// `run_rules` is not set here, yet run_block_reason compares against it, so the compiled text has
// to be stored separately when a scan starts.
void begin_scan(ScanWindowState& s, platform::Receiver<YaraScanEvent> events, platform::CancelFlag cancel,
                std::uint64_t generation, ScanKind kind, std::uint64_t total) {
  s.running = true;
  s.results.reset();
  s.incomplete.reset();
  // The view key covers the number of matches, not their content, so a new scan that finds as many
  // as the last one would otherwise keep the old rows.
  s.view_built = false;
  s.progress = YaraProgress{0, total};
  s.events.emplace(std::move(events));
  s.cancel = std::move(cancel);
  s.generation = generation;
  s.kind = kind;
}

int severity_rank(const YaraMatch& m) {
  const auto* r = find_sensitive_rule(m.rule_id);
  // The band is cast directly, so its values have to follow the order of kKeys in severity_key,
  // where 3 picks the last entry.
  return r ? static_cast<int>(r->band) : 3;
}

std::string_view severity_key(const YaraMatch& m) {
  static constexpr std::string_view kKeys[] = {translatable("HIGH"), translatable("MED"), translatable("LOW"), "?"};
  return kKeys[severity_rank(m)];
}

// For an id not in the catalogue the returned view points into `m`, so it must not outlive the
// match.
std::string_view english_title(const YaraMatch& m) {
  const auto* r = find_sensitive_rule(m.rule_id);
  return r ? r->title : std::string_view(m.rule_id);
}

bool row_matches_filter(const YaraMatch& m, std::string_view f) {
  const auto* r = find_sensitive_rule(m.rule_id);
  const std::string title = r ? std::string(uicore::translate(r->title)) : m.rule_id;
  for (std::string_view field : {std::string_view(m.rule_id), std::string_view(title), std::string_view(m.message),
                                 m.origin ? std::string_view(*m.origin) : std::string_view("body")})
    if (uicore::unicode_lower(field).find(f) != std::string::npos) return true;
  return false;
}

void rebuild_view(ScanWindowState& s) {
  const std::size_t n = s.results ? s.results->matches.size() : 0;
  std::uint64_t key = std::hash<std::string>{}(s.filter);
  key ^= (static_cast<std::uint64_t>(n) * 0x9E3779B97F4A7C15ull) + (key << 6) + (key >> 2);
  // Column and direction share one number, with the direction in the lowest bit: Rule ascending
  // gives 3, Rule descending 2.
  key ^= (static_cast<std::uint64_t>(s.sort_column) << 1 | (s.sort_ascending ? 1u : 0u)) * 0xBF58476D1CE4E5B9ull;
  if (s.view_built && key == s.view_key) return;
  s.visible.clear();
  const std::string f = uicore::unicode_lower(uicore::trim_unicode(s.filter));
  // Indices go in match order, which the stable sort below keeps for rows that compare equal.
  for (std::size_t i = 0; i < n; ++i)
    if (f.empty() || row_matches_filter(s.results->matches[i], f)) s.visible.push_back(i);
  const auto& m = n ? s.results->matches : std::vector<YaraMatch>{};
  auto less = [&](std::size_t a, std::size_t b) {
    const YaraMatch &x = m[a], &y = m[b];
    switch (s.sort_column) {
      case SortColumn::Sev: return severity_rank(x) < severity_rank(y);
      case SortColumn::Rule: return x.rule_id < y.rule_id;
      case SortColumn::Message: return x.message < y.message;
      // Ascending puts attachments before message bodies; attachment names are not compared.
      case SortColumn::Origin: return (x.origin ? 0 : 1) < (y.origin ? 0 : 1);
    }
    return false;
  };
  // Descending swaps the arguments instead of reversing the sorted list, so equal rows keep their
  // match order in both directions.
  if (s.sort_ascending) std::stable_sort(s.visible.begin(), s.visible.end(), less);
  else std::stable_sort(s.visible.begin(), s.visible.end(), [&](std::size_t a, std::size_t b) { return less(b, a); });
  s.view_key = key;
  s.view_built = true;
}

void apply_header_click(ScanWindowState& s) {
  // Column values run from 0 to 3, so kNoHeaderClick (4) or more means no click, and the cast
  // stays within the enum.
  if (s.header_click < kNoHeaderClick) {
    const auto c = static_cast<SortColumn>(s.header_click);
    if (c == s.sort_column) {
      s.sort_ascending = !s.sort_ascending;
    } else {
      s.sort_column = c;
      s.sort_ascending = false;
    }
  }
  // Cleared on each call, so one click does not flip the sort again on the next frame.
  s.header_click = kNoHeaderClick;
}

// Keep passes neither test and leaves the ticks alone.
void apply_quick_choice(ScanWindowState& s, QuickChoice choice) {
  if (choice == QuickChoice::TickNone) s.ticked.clear();
  if (choice == QuickChoice::TickAll)
    for (const auto& r : sensitive_rules()) s.ticked.insert(std::string(r.id));
}

void tick_tab(ScanWindowState& s, RuleTab tab, bool on) {
  for (const auto& r : sensitive_rules()) {
    if (r.tab != tab) continue;
    if (on) s.ticked.insert(std::string(r.id));
    else s.ticked.erase(std::string(r.id));
  }
}

std::size_t tab_rows(RuleTab tab) {
  return static_cast<std::size_t>(
      std::count_if(sensitive_rules().begin(), sensitive_rules().end(), [&](const auto& r) { return r.tab == tab; }));
}

// Counts from the catalogue rather than from `ticked`, so an id the catalogue lacks is left out.
std::size_t tab_ticked(const ScanWindowState& s, RuleTab tab) {
  return static_cast<std::size_t>(std::count_if(sensitive_rules().begin(), sensitive_rules().end(), [&](const auto& r) {
    return r.tab == tab && s.ticked.contains(std::string(r.id));
  }));
}

std::string csv_cell(std::string_view text) { return platform::csv_field(text); }

std::vector<std::string> csv_cells(const YaraMatch& m) {
  std::string tags;
  for (const auto& t : m.tags) {
    if (!tags.empty()) tags += ';';
    tags += t;
  }
  const std::string_view sev = severity_key(m);
  // "?" is no translation key and goes out as it is. The "att:" prefix tells an attachment named
  // "body" from the message body.
  return {sev == "?" ? std::string(sev) : std::string(uicore::translate(sev)),
          m.rule_id,
          std::string(english_title(m)),
          m.message,
          m.origin ? "att:" + *m.origin : std::string("body"),
          tags};
}

std::string csv_text(const ScanWindowState& s) {
  std::string out = "severity,rule_id,rule_title,message,origin,tags\n";
  if (!s.results) return out;
  for (std::size_t i : s.visible) {
    // begin_scan leaves `visible` alone, so until the next rebuild_view it can hold indices past
    // the end of a new, shorter match list.
    if (i >= s.results->matches.size()) continue;
    const auto cells = csv_cells(s.results->matches[i]);
    for (std::size_t c = 0; c < cells.size(); ++c) {
      if (c) out += ',';
      out += csv_cell(cells[c]);
    }
    out += '\n';
  }
  return out;
}

std::string proposed_csv_name(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // With a four-digit year the stamp takes 15 characters and a closing NUL, which fits.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return std::string("yara-results-") + buf + ".csv";
}

}  // namespace halvoren::sensitive_feature
