/*
 * Turns the export page's choices into answers worked out afresh from ExportOptions and the folder
 * rows. Toggling, select-all and invert edit the set of ticked keys. selection_totals then reduces
 * that set and the rows to the counts that the blocking message, summary and heads-up share. The
 * cut-off text goes through one parser for validation, hint and received_cutoff, so the three
 * agree on what is a date. The visible rows are a cache: call refresh_visible_rows after a change
 * of filter or rows and before reading them.
 */
#include "src/features/export/core/export_options.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>

#include <date/date.h>
#include <fmt/format.h>

#include "lib/platform/utf.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/timezone.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::export_feature {

namespace fs = std::filesystem;
using uicore::translatable;

namespace {

// A path can hold bytes that are not valid UTF-8, so it is cleaned before it goes into a text. The
// result is for names and messages; the path itself stays the one to open.
std::string path_text(const fs::path& p) { return platform::sanitize_utf8(p.string()); }

std::string tr(std::string_view key) { return std::string(uicore::translate(key)); }
std::string fill(std::string_view key, const uicore::Placeholders& values) {
  return uicore::fill_placeholders(uicore::translate(key), values);
}

// The result is a view into `s` and must not outlive it. Blanks are listed by hand because
// std::isspace depends on the locale and is undefined for negative char values.
std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The end of row i's subtree (one past its last deeper row).
std::size_t subtree_end(const std::vector<ExportFolderRow>& rows, std::size_t i) {
  // Relies on tree order: the first row that is not deeper ends the run. With depths 0, 1, 1, 0
  // and i = 0, j stops at 3, so the subtree is rows 0 to 2. A leaf gives i + 1.
  std::size_t j = i + 1;
  while (j < rows.size() && rows[j].depth > rows[i].depth) ++j;
  return j;
}

// Reads the text as one calendar date and nothing else. None stands for blank and for unreadable
// text alike; callers that must tell them apart ask cutoff_text_blank first.
std::optional<date::year_month_day> parse_date(std::string_view text) {
  const std::string_view t = trimmed(text);
  if (t.empty()) return std::nullopt;
  std::istringstream in{std::string(t)};
  date::year_month_day day{};
  in >> date::parse("%Y-%m-%d", day);
  // ok() checks the day against its month, so 2023-02-30 is turned down although each of its
  // fields is in range.
  if (in.fail() || !day.ok()) return std::nullopt;
  // peek() is what raises the end-of-file flag when the text stops right after the day. With
  // "2023-10-012" the last 2 is still unread, so eof() stays false and the date is refused.
  in.peek();
  if (!in.eof()) return std::nullopt;  // something after the date
  return day;
}

}  // namespace

void reset_export_options(ExportOptions& o, std::optional<std::uint64_t> folder, std::string stem,
                          std::uint64_t marked_count, std::string display_zone) {
  // export_running is not touched, so export_blocking_message still reports a running export after
  // the page reopens.
  o.selected_folders.clear();
  if (folder) o.selected_folders.insert(*folder);
  o.folder_filter.clear();
  o.visible_for_filter.clear();
  // The cleared filter equals the cleared cache text, so the row count alone has to force the next
  // refresh. With 0 here, an empty list would pass for an up-to-date cache.
  o.visible_for_row_count = SIZE_MAX;
  o.visible_rows.clear();
  o.file_stem = std::move(stem);
  o.marked_count = marked_count;
  o.scope = ExportScope::AllMessages;
  o.cutoff_text.clear();
  o.display_zone = std::move(display_zone);
  o.destination.reset();
}

std::string export_file_stem(const fs::path& evidence) {
  // stem() drops just the last extension, so "a.b.pst" gives "a.b". A path such as "/" has no file
  // name and takes the fallback.
  const std::string stem = path_text(evidence.stem());
  return stem.empty() ? std::string("archive") : stem;
}

FolderCheckState folder_check_state(const std::vector<ExportFolderRow>& rows, std::size_t i,
                                    const std::unordered_set<std::uint64_t>& selected) {
  // An index past the end reads as unticked, so a stale index never reaches rows[i].
  if (i >= rows.size()) return FolderCheckState::Unticked;
  const std::size_t end = subtree_end(rows, i);
  std::size_t ticked = 0;
  // contains() adds 0 or 1. The row counts itself along with its descendants: with three rows in
  // the subtree and two ticked, the state is PartlyTicked, even if the parent is one of the two. A
  // leaf can only be ticked or unticked.
  for (std::size_t j = i; j < end; ++j) ticked += selected.contains(rows[j].key);
  if (ticked == 0) return FolderCheckState::Unticked;
  return ticked == end - i ? FolderCheckState::Ticked : FolderCheckState::PartlyTicked;
}

void toggle_folder_subtree(const std::vector<ExportFolderRow>& rows, std::size_t i,
                           std::unordered_set<std::uint64_t>& selected) {
  if (i >= rows.size()) return;
  // Decided once before the loop, because the loop changes the set that the state is read from. A
  // partly ticked subtree is completed, not cleared.
  const bool clear = folder_check_state(rows, i, selected) == FolderCheckState::Ticked;
  const std::size_t end = subtree_end(rows, i);
  for (std::size_t j = i; j < end; ++j) {
    if (clear)
      selected.erase(rows[j].key);
    else
      selected.insert(rows[j].key);
  }
}

bool row_matches_filter(const ExportFolderRow& row, std::string_view needle) {
  if (needle.empty()) return true;
  // The label is lowered with the same function that refresh_visible_rows uses on the filter.
  // Lowering them differently would lose matches outside ASCII.
  return uicore::unicode_lower(row.label).find(needle) != std::string::npos;
}

void refresh_visible_rows(ExportOptions& o, const std::vector<ExportFolderRow>& rows) {
  const std::string needle = uicore::unicode_lower(o.folder_filter);
  // The key is the lowered text and the row count, not the labels. Typing "IN" over "in" therefore
  // keeps the cache, while reset_export_options makes the count mismatch on purpose.
  if (needle == o.visible_for_filter && rows.size() == o.visible_for_row_count) return;
  o.visible_rows.clear();
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (row_matches_filter(rows[i], needle)) o.visible_rows.push_back(i);
  o.visible_for_filter = needle;
  o.visible_for_row_count = rows.size();
}

void select_all(ExportOptions& o, const std::vector<ExportFolderRow>& rows) {
  // Clearing first drops keys that belong to no row; inserting alone would keep them.
  o.selected_folders.clear();
  for (const auto& r : rows) o.selected_folders.insert(r.key);
}

void invert_selection(ExportOptions& o, const std::vector<ExportFolderRow>& rows) {
  // Built from the rows and not from the old set, so a selected key without a row disappears
  // instead of surviving the inversion.
  std::unordered_set<std::uint64_t> next;
  for (const auto& r : rows)
    if (!o.selected_folders.contains(r.key)) next.insert(r.key);
  o.selected_folders = std::move(next);
}

std::string elide_to_chars(std::string_view text, float width, float font_size) {
  // A character is taken to be half the font size wide, so no font has to be measured. Width 30 at
  // size 12 gives 30 / 6 = 5 characters.
  const double per = font_size * 0.5;
  // The inner max keeps a negative width from being cast to an unsigned type, and the test on
  // `per` avoids dividing by zero.
  std::size_t max = per > 0 ? static_cast<std::size_t>(std::max(0.0, std::floor(width / per))) : 4;
  max = std::max<std::size_t>(max, 4);
  // Counting and cutting happen on code points, so a character of several UTF-8 bytes is not
  // split.
  const std::u32string u = platform::utf8_to_utf32(text);
  if (u.size() <= max) return std::string(text);
  // One place is given up for the ellipsis, so the result has exactly `max` characters. `max` is
  // at least 4, which keeps the subtraction from wrapping.
  return platform::utf32_to_utf8(u.substr(0, max - 1)) + "…";
}

SelectionTotals selection_totals(const std::vector<ExportFolderRow>& rows,
                                 const std::unordered_set<std::uint64_t>& selected) {
  SelectionTotals t;
  // Walks the rows and not the set, so a selected key without a row adds to no total.
  for (const auto& r : rows) {
    if (!selected.contains(r.key)) continue;
    ++t.selected;
    // An uncounted row counts as selected but adds nothing to `known`, which turns `known` into a
    // lower bound as soon as `uncounted` is above zero.
    if (!r.message_count) {
      ++t.uncounted;
      continue;
    }
    // Comparing with the room left avoids an addition that could wrap. If `known` is one below the
    // maximum and a row holds 5, room is 1 and the sum stays at the maximum.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - t.known;
    t.known = *r.message_count > room ? std::numeric_limits<std::uint64_t>::max() : t.known + *r.message_count;
  }
  return t;
}

std::vector<std::uint64_t> selected_keys(const std::vector<ExportFolderRow>& rows,
                                         const std::unordered_set<std::uint64_t>& selected) {
  std::vector<std::uint64_t> keys;
  // The set has no order of its own; walking the rows supplies it and skips keys without a row.
  for (const auto& r : rows)
    if (selected.contains(r.key)) keys.push_back(r.key);
  return keys;
}

// Tells "no cut-off wanted" from "a date that cannot be read"; received_cutoff answers none to
// both.
bool cutoff_text_blank(std::string_view text) { return trimmed(text).empty(); }

std::optional<std::string_view> export_blocking_message(const ExportOptions& o,
                                                        const std::vector<ExportFolderRow>& rows) {
  // The order of the checks decides which message is shown when several apply, so each later check
  // may rely on the earlier ones having passed.
  if (o.export_running) return translatable("An export is already running.");
  if (rows.empty()) return translatable("No archive is open.");
  const SelectionTotals t = selection_totals(rows, o.selected_folders);
  if (t.selected == 0) return translatable("Tick at least one folder above.");
  // Zero known messages prove the selection empty only when every ticked row has been counted. One
  // uncounted row lets the export through.
  if (t.known == 0 && t.uncounted == 0) return translatable("The selected folders hold no messages.");
  if (o.scope == ExportScope::OnlyMarked && o.marked_count == 0)
    return translatable("Marked-only is on but nothing is marked. Tick messages in the list first.");
  if (o.scope == ExportScope::AllExceptMarked && o.marked_count == 0)
    return translatable("All except marked is on but nothing is marked, so nothing would be withheld. Mark the "
                        "messages to withhold first.");
  // Stops a mistyped date here, since received_cutoff would treat it as no cut-off at all. Both
  // use parse_date, so a text that passes here and is not blank yields a cut-off there.
  if (!cutoff_text_blank(o.cutoff_text) && !parse_date(o.cutoff_text))
    return translatable("Write the date to leave out messages before as YYYY-MM-DD, for example 2023-10-01.");
  if (!o.destination) return translatable("Choose a destination.");
  return std::nullopt;
}

std::optional<ReceivedCutoff> received_cutoff(const ExportOptions& o) {
  const auto day = parse_date(o.cutoff_text);
  if (!day) return std::nullopt;
  ReceivedCutoff c;
  // The resolved name is stored and used for the midnight, so the zone shown to the user is the
  // one the start was computed in.
  c.zone = uicore::resolve_timezone_name(o.display_zone);
  c.start = uicore::local_midnight_filetime(*day, c.zone);
  // Written from the parsed day and not from the typed text, so blanks around it are gone.
  // sys_days merely carries the calendar day here; no zone shift takes place.
  c.date = date::format("%Y-%m-%d", date::sys_days(*day));
  return c;
}

bool destination_is_folder(const ExportOptions& o) {
  // Attachments-only wins over the format: with Pst still chosen, the destination is a folder all
  // the same.
  return o.content == ExportContent::AttachmentsOnly || o.format == ExportFormat::Eml || o.format == ExportFormat::Msg;
}

fs::path export_attachments_dir(const fs::path& destination, ExportContent content, ExportFormat format) {
  // Only Both needs a place apart from the messages; otherwise the destination itself is returned.
  if (content != ExportContent::Both) return destination;
  if (format == ExportFormat::Eml || format == ExportFormat::Msg) return destination / "attachments";
  // A path ending in a separator has no file name to extend: "/out/" gives "/out/.attachments".
  if (!destination.has_filename()) return destination / ".attachments";
  fs::path out = destination;
  // += extends the name without a separator, so "/out/case.pst" gets the sibling
  // "/out/case.pst.attachments". With / the folder would lie beneath the file.
  out += ".attachments";
  return out;
}

std::string_view format_extension(ExportFormat f) {
  switch (f) {
    case ExportFormat::Pst: return "pst";
    case ExportFormat::Mbox: return "mbox";
    case ExportFormat::Eml: return "eml";
    case ExportFormat::Msg: return "msg";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler that checks
  // enum switches can point out a missing case.
  return "pst";
}

std::string group_digits(std::uint64_t n) {
  const std::string d = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < d.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three. For 1000 that is i =
    // 1 with three left, giving "1,000"; for 100 it would be i = 0, which the first test rules
    // out.
    if (i > 0 && (d.size() - i) % 3 == 0) out += ',';
    out += d[i];
  }
  return out;
}

std::string attachment_scope_text(const AttachmentTypeFilter& f) {
  using C = AttachmentTypeFilter::Class;
  switch (f.kind) {
    case C::All: return tr(translatable("every attachment"));
    case C::PdfsOnly: return tr(translatable("PDF attachments"));
    case C::ImagesOnly: return tr(translatable("image attachments"));
    case C::Documents:
      return tr(translatable("document attachments (PDF / Word / Excel / PowerPoint / OpenDocument / RTF / TXT / CSV)"));
    case C::Custom:
      // An empty list gets its own phrase, as the general one would end in nothing after "ending
      // in".
      if (f.extensions.empty()) return tr(translatable("attachments (no extensions specified)"));
      return fill(translatable("attachments ending in {p0}"), {{"p0", fmt::format("{}", fmt::join(f.extensions, ", "))}});
  }
  return {};
}

std::string export_summary_text(const ExportOptions& o, const std::vector<ExportFolderRow>& rows) {
  const SelectionTotals t = selection_totals(rows, o.selected_folders);
  if (t.selected == 0) return tr(translatable("Nothing selected yet. Tick the folders you want on the left."));
  const std::string folder_part = uicore::translate_count(t.selected, "{n} folder", "{n} folders");
  std::string count_part;
  switch (o.scope) {
    case ExportScope::AllMessages:
      // With uncounted rows the known sum is only a floor, hence "at least"; the note near the end
      // of the text says how many rows are missing.
      count_part = t.uncounted > 0 ? fill(translatable("at least {p0} message(s)"), {{"p0", group_digits(t.known)}})
                                   : fill(translatable("{p0} message(s)"), {{"p0", group_digits(t.known)}});
      break;
    case ExportScope::OnlyMarked:
      // Taken from marked_count and not from the folder totals, so uncounted folders need no "at
      // least" here.
      count_part = fill(translatable("{p0} marked message(s)"), {{"p0", group_digits(o.marked_count)}});
      break;
    // No number is given: the totals cover whole folders, and the rows do not say how many of
    // their messages are marked.
    case ExportScope::AllExceptMarked: count_part = tr(translatable("every unmarked message")); break;
  }
  const std::string dest = o.destination ? path_text(*o.destination) : tr(translatable("(no destination chosen)"));
  std::string text;
  if (o.content == ExportContent::AttachmentsOnly) {
    text = fill(translatable("Extract {p0} from {folder_part} into the directory {dest}, with "
                             "attachments.manifest.txt listing every file and its SHA-256."),
                {{"p0", attachment_scope_text(o.attachment_types)}, {"folder_part", folder_part}, {"dest", dest}});
  } else {
    // Kept without a final full stop, because the Both case goes on with a comma after it.
    std::string head;
    if (o.format == ExportFormat::Eml || o.format == ExportFormat::Msg)
      head = fill(translatable("Export {count_part} from {folder_part} as individual .{p0} files (one file per "
                               "message) into the directory {dest}"),
                  {{"count_part", count_part}, {"folder_part", folder_part}, {"p0", std::string(format_extension(o.format))},
                   {"dest", dest}});
    else
      head = fill(translatable("Export {count_part} from {folder_part} into ONE .{p0} file at {dest}"),
                  {{"count_part", count_part}, {"folder_part", folder_part}, {"p0", std::string(format_extension(o.format))},
                   {"dest", dest}});
    if (o.content == ExportContent::Both)
      text = fill(translatable("{head}, and save {p0} as loose files alongside them."),
                  {{"head", head}, {"p0", attachment_scope_text(o.attachment_types)}});
    else
      text = head + ".";
  }
  // A blank or unreadable date adds no sentence, so the text never promises a cut-off that
  // received_cutoff would not return.
  if (const auto c = received_cutoff(o))
    text += " " + fill(translatable("Messages received before {date} ({zone}) are left out and listed in a withheld "
                                    "CSV beside the export. A message with no received date is exported."),
                       {{"date", c->date}, {"zone", c->zone}});
  if (o.scope == ExportScope::AllExceptMarked)
    text += " " + fill(translatable("Marked messages are withheld and listed, with their folder, date, sender and "
                                    "subject, in a withheld CSV beside the export ({p0} marked in this archive)."),
                       {{"p0", group_digits(o.marked_count)}});
  if (t.uncounted > 0 && o.scope != ExportScope::OnlyMarked)
    text += " " + fill(translatable("NOTE: {unknown} selected folder(s) have not been counted yet, so the total above "
                                    "is a floor, not the final number."),
                       {{"unknown", std::to_string(t.uncounted)}});
  return text;
}

std::optional<std::string> export_heads_up(const ExportOptions& o, const std::vector<ExportFolderRow>& rows) {
  const SelectionTotals t = selection_totals(rows, o.selected_folders);
  // The bound is exclusive: 5,000 gives none, 5,001 gives the text. Folder totals say nothing
  // about a marked-only export, and an unfinished count is left to the note in the summary.
  if (t.selected == 0 || o.scope == ExportScope::OnlyMarked || t.uncounted > 0 || t.known <= 5000) return std::nullopt;
  return fill(translatable("Heads up: {p0} messages can produce a multi-GB output. Check free disk space first."),
              {{"p0", group_digits(t.known)}});
}

std::string cutoff_hint(const ExportOptions& o) {
  // Resolved as in received_cutoff, so the hint names the zone that really applies even when the
  // setting is not a known zone.
  const std::string zone = uicore::resolve_timezone_name(o.display_zone);
  if (cutoff_text_blank(o.cutoff_text))
    return fill(translatable("Optional. Read in the display time zone, {zone}, set in Settings."), {{"zone", zone}});
  if (parse_date(o.cutoff_text))
    return fill(translatable("From 00:00 in {zone}. Left-out messages are listed in the withheld CSV. A message with "
                             "no received date is exported."),
                {{"zone", zone}});
  return tr(translatable("Not a date yet. Write it as YYYY-MM-DD."));
}

std::string proposed_folder_file_name(std::string_view name) {
  std::string out;
  for (const char c : name) {
    // Plain char may be signed, which would upset the range tests for bytes from 0x80 on. For "é",
    // bytes C3 A9, C3 becomes the underscore and A9 is skipped as a continuation byte.
    const auto u = static_cast<unsigned char>(c);
    const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-';
    // A character of several UTF-8 bytes becomes one underscore.
    if (!keep && (u & 0xC0) == 0x80) continue;
    out += keep ? c : '_';
  }
  if (name.empty()) out = "folder";
  return out + ".pst";
}

ExportFormat quick_export_format(const fs::path& chosen) {
  std::string ext = chosen.extension().string();
  // Lowers ASCII letters only, so the answer does not depend on the locale. A name without an
  // extension gives MBOX here, which matches the ".mbox" that quick_export_path appends.
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return ext == ".pst" ? ExportFormat::Pst : ExportFormat::Mbox;
}

fs::path quick_export_path(const fs::path& chosen) {
  // The text after the last dot counts as an extension whatever it is, so "v1.2" is kept as it
  // stands.
  if (chosen.has_extension()) return chosen;
  fs::path p = chosen;
  p += ".mbox";
  return p;
}

std::string folder_path_text(std::string_view rel) {
  // Both separators are looked for on every platform, so the split does not depend on where the
  // code runs.
  const std::size_t at = rel.find_last_of("/\\");
  if (at == std::string_view::npos || at == 0) return tr(translatable("(top of folder)"));
  return std::string(rel.substr(0, at));
}

LooseFolderRows loose_folder_rows(const std::vector<std::string>& rel_paths, const std::vector<bool>& readable,
                                  const std::vector<std::string>& source_dirs) {
  // Folder part as the source files it ("" at the top), counted.
  std::map<std::string, std::pair<std::uint64_t, std::string>> by_text;  // text -> (count, source dir)
  for (std::size_t i = 0; i < rel_paths.size(); ++i) {
    // A `readable` list shorter than `rel_paths` is allowed: the messages beyond its end count as
    // readable.
    if (i < readable.size() && !readable[i]) continue;
    const std::string& rel = rel_paths[i];
    const std::size_t at = rel.find_last_of("/\\");
    // The raw folder part, empty at the top. The map key is the text shown, which may be
    // translated and so cannot be looked up in source_dirs.
    const std::string dir = at == std::string::npos || at == 0 ? std::string() : rel.substr(0, at);
    auto& slot = by_text[folder_path_text(rel)];
    ++slot.first;
    slot.second = dir;
  }
  LooseFolderRows out;
  for (const auto& [text, slot] : by_text) {
    std::size_t source = 0;
    if (!slot.second.empty()) {
      const auto it = std::find(source_dirs.begin(), source_dirs.end(), slot.second);
      // One is added because index 0 stands for the top: the first entry of source_dirs becomes 1.
      // SIZE_MAX marks a folder that source_dirs does not hold.
      source = it == source_dirs.end() ? SIZE_MAX : static_cast<std::size_t>(it - source_dirs.begin()) + 1;
    }
    // The key is the row's own index, read before the row is added. Depth is 0 throughout, so
    // "sub" and "sub/inner" are ticked separately. The next line must stay paired with this one,
    // as both lists share their index.
    out.rows.push_back(ExportFolderRow{slot.first, text, out.rows.size(), 0});
    out.source_folder.push_back(source);
  }
  return out;
}

}  // namespace halvoren::export_feature
