/*
 * Reads custody segment files into rows for a sortable list, and words a finished chain verdict as
 * report and status text. The two halves share no state: read_activity_rows fills a vector that
 * sort_activity_rows reorders in place under an ActivitySort changed by click_activity_column,
 * while build_verify_report takes a ChainVerdict worked out elsewhere and checks no signature
 * itself. Segment numbers are part of each row's key, so the numbering must come out the same on a
 * later read for a kept key to find its row again.
 */
#include "lib/integrity/activity.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <fstream>

#include "lib/integrity/custody_log.hpp"
#include "lib/json/json.hpp"
#include "lib/platform/utf.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::integrity {
namespace fs = std::filesystem;

namespace {

using platform::is_valid_utf8;

// Only A to Z change. The bytes of a multi-byte UTF-8 character are all above 0x7F and pass
// through, so the text stays intact, but accented capitals and small letters still sort apart.
std::string lower_ascii(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

// Detail is left out, so two rows that differ only there share one key. The segment is the number
// given by read_activity_rows, not an index into the rows, so sorting leaves keys unchanged.
std::string activity_row_key(const ActivityRow& row) {
  return fmt::format("{}|{}|{}|{}", row.segment, row.time, row.action, row.target);
}

std::vector<ActivityRow> read_activity_rows(const std::vector<fs::path>& segments) {
  std::vector<ActivityRow> rows;
  unsigned k = 0;
  for (const auto& path : segments) {
    // The next number, or the one the file name carries (K.n.log) when it
    // is further on: a gap in the list keeps the numbers.
    ++k;
    // The last four characters are passed over as the extension; the length test keeps size - 5
    // from wrapping around. For "log.12.log" (10 characters) the search starts at index 5, finds
    // the dot at index 3 and takes 10 - 4 - 3 - 1 = 2 characters, "12".
    const std::string name = path.filename().string();
    const auto dot = name.size() > 4 ? name.rfind('.', name.size() - 5) : std::string::npos;
    if (dot != std::string::npos && name.size() > 4) {
      const std::string digits = name.substr(dot + 1, name.size() - 4 - dot - 1);
      // At most nine digits get through, so stoul cannot overflow. The maximum keeps a lower
      // number from moving the count back: names carrying 1, 4 and 2 give segments 1, 4 and 5.
      if (!digits.empty() && digits.size() < 10 && digits.find_first_not_of("0123456789") == std::string::npos)
        k = std::max(k, static_cast<unsigned>(std::stoul(digits)));
    }
    std::ifstream in(path, std::ios::binary);
    // k has already moved on, so a file skipped here or just below still uses up its number.
    if (!in) continue;
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // One malformed sequence drops the whole file, not just the line that holds it.
    if (in.bad() || !is_valid_utf8(text)) continue;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      // A last line without a newline still counts; start then becomes text.size() + 1, which ends
      // the loop.
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + start, end - start);
      start = end + 1;
      // Tabs go too, so empty fields at the end of a line vanish before the split: eight fields
      // with an empty eighth arrive as seven, and detail stays empty.
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
        line.remove_suffix(1);
      if (line.empty() || line[0] == '#' || line.substr(0, 10) == "SIGNATURE:") continue;
      // These views point into text, which lives only for this file; the row gets its own strings
      // below.
      std::vector<std::string_view> f;
      std::size_t p = 0;
      // Empty fields between tabs are kept, because fields are found by position: a line with two
      // adjacent tabs between "a" and "b" gives three.
      for (;;) {
        std::size_t t = line.find('\t', p);
        f.push_back(line.substr(p, t == std::string_view::npos ? std::string_view::npos : t - p));
        if (t == std::string_view::npos) break;
        p = t + 1;
      }
      // Time (field 0) and action (field 2) are required. Target and detail are optional, so a
      // shorter line still gives a row.
      if (f.size() < 3) continue;
      ActivityRow row;
      // Unescaping must come after the split: a tab it yields then stays inside its field instead
      // of acting as a separator.
      row.time = unescape_custody_field(f[0]);
      row.action = unescape_custody_field(f[2]);
      if (f.size() >= 7) row.target = unescape_custody_field(f[6]);
      if (f.size() >= 8) row.detail = unescape_custody_field(f[7]);
      row.segment = k;
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// One entry per path, in list order, so a segment added to the list changes the stamp even when
// the other sizes stay the same.
std::vector<std::uint64_t> segment_stamp(const std::vector<fs::path>& segments) {
  std::vector<std::uint64_t> out;
  for (const auto& p : segments) {
    // With the error_code a file that has vanished gives 0 instead of throwing; an empty file
    // gives 0 as well.
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    out.push_back(ec ? 0 : static_cast<std::uint64_t>(size));
  }
  return out;
}

// Changes only the sort state; the rows move when sort_activity_rows is next called. From the
// default (Time, descending), a click on Action gives Action descending, and a second one Action
// ascending.
void click_activity_column(ActivitySort& sort, ActivityColumn column) {
  if (sort.column == column) {
    sort.ascending = !sort.ascending;
  } else {
    sort.column = column;
    sort.ascending = column == ActivityColumn::Time;
  }
}

void sort_activity_rows(std::vector<ActivityRow>& rows, const ActivitySort& sort) {
  // Target and detail compare without regard to ASCII case, action and time byte by byte. Time is
  // compared as text, so the order is chronological only while the stamps share one format that
  // sorts that way.
  auto key = [&](const ActivityRow& r) -> std::string {
    switch (sort.column) {
      case ActivityColumn::Action: return r.action;
      case ActivityColumn::Target: return lower_ascii(r.target);
      case ActivityColumn::Detail: return lower_ascii(r.detail);
      default: return r.time;
    }
  };
  // Equal rows keep their previous order in both directions, because descending tests c > 0 rather
  // than reversing the result. Equal keys must give false either way, as the sort requires.
  std::stable_sort(rows.begin(), rows.end(), [&](const ActivityRow& a, const ActivityRow& b) {
    std::string ka = key(a), kb = key(b);
    int c = ka.compare(kb);
    // The tie-break follows the chosen direction too: descending by action lists the latest time
    // first within each action.
    if (c == 0 && sort.column != ActivityColumn::Time) c = a.time.compare(b.time);
    return sort.ascending ? c < 0 : c > 0;
  });
}

std::string no_custody_log_text() {
  return std::string(uicore::translate("No chain-of-custody log was found for this evidence file."));
}

// Lines about the whole chain come first, then those of each segment in verdict order; the counts
// are taken last and decide the status.
VerifyReport build_verify_report(const ChainVerdict& verdict) {
  using uicore::Placeholders;
  using uicore::translate_fill;
  VerifyReport out;
  std::vector<std::string> lines;
  if (verdict.expected_fingerprint) {
    lines.push_back(translate_fill("Checked against the key {p0}.", Placeholders{{"p0", *verdict.expected_fingerprint}}));
  }
  if (verdict.no_log()) lines.push_back(no_custody_log_text());
  if (verdict.recorded_head && verdict.head_recorded_here) {
    lines.push_back(translate_fill("Checked against the chain head this installation recorded when it sealed the log: {p0}.",
                                   Placeholders{{"p0", chain_head_text(*verdict.recorded_head)}}));
  } else if (verdict.recorded_head) {
    lines.push_back(translate_fill("Checked against the recorded chain head {p0}.",
                                   Placeholders{{"p0", chain_head_text(*verdict.recorded_head)}}));
  }
  // The warning line goes into the report whenever this holds, but the status mentions it only
  // when nothing failed and nothing is unprotected.
  const bool unanchored = verdict.no_head_recorded_here && !verdict.no_log();
  if (unanchored) {
    lines.push_back(std::string(uicore::translate(
        "No chain head recorded by this installation was found for this log: its files agree with each other, but "
        "newest segments deleted together with that record cannot be ruled out on this machine.")));
  }
  for (const auto& seg : verdict.segments) {
    const std::string num = std::to_string(seg.number);
    const std::string entries = std::to_string(seg.entries);
    const auto& v = seg.verdict;
    switch (seg.state) {
      case ChainSegmentState::Verified:
        // Only the first 16 characters of the fingerprint are shown here; the lines for unknown
        // and other keys give it whole.
        lines.push_back(translate_fill(
            "segment {n}: VERIFIED, signature covers {signed_byte_count} byte(s), key {p0}",
            Placeholders{{"n", num},
                         {"signed_byte_count", std::to_string(v.signed_bytes)},
                         {"p0", v.fingerprint.substr(0, 16)}}));
        break;
      case ChainSegmentState::UnknownKey:
        lines.push_back(translate_fill(
            "segment {n}: signed by an unknown key {p0} - the signature holds, but not by a key known here.",
            Placeholders{{"n", num}, {"p0", v.fingerprint}}));
        break;
      case ChainSegmentState::OtherKey:
        lines.push_back(translate_fill("segment {n}: SIGNED BY ANOTHER KEY - {p0}, not the expected {p1}.",
                                       Placeholders{{"n", num},
                                                    {"p0", v.fingerprint},
                                                    {"p1", verdict.expected_fingerprint.value_or("")}}));
        break;
      case ChainSegmentState::Invalid:
        // One verdict per line: a signature that still matches its bytes
        // is never called invalid, only its altered footer is named.
        lines.push_back(v.signature_holds
                            ? translate_fill("segment {n}: CHANGED AFTER SEAL - {reason}.",
                                             Placeholders{{"n", num}, {"reason", v.reason}})
                            : translate_fill("segment {n}: SIGNATURE INVALID - {reason}. It was altered after signing.",
                                             Placeholders{{"n", num}, {"reason", v.reason}}));
        break;
      case ChainSegmentState::Unreadable:
        lines.push_back(translate_fill("segment {n}: could not be verified - {e}",
                                       Placeholders{{"n", num}, {"e", v.reason}}));
        break;
      case ChainSegmentState::Missing:
        // The recorded head is dereferenced below, so without one the segment is worded as a plain
        // gap.
        if (seg.deleted_after_head && verdict.recorded_head) {
          lines.push_back(translate_fill(
              "segment {n}: DELETED - the chain head {p0} reaches segment {h}, but this segment's file is not in the "
              "log folder: the log was cut back after it was sealed.",
              Placeholders{{"n", num},
                           {"p0", chain_head_text(*verdict.recorded_head)},
                           {"h", std::to_string(verdict.recorded_head->segment)}}));
        } else {
          lines.push_back(translate_fill(
              "segment {n}: MISSING - the chain has a gap here; its file is not in the log folder.",
              Placeholders{{"n", num}}));
        }
        break;
      case ChainSegmentState::OpenThisRun:
        lines.push_back(translate_fill(
            "Segment {m} is this run's open segment: it is sealed when the program closes.", Placeholders{{"m", num}}));
        break;
      case ChainSegmentState::NotSealed:
        // Zero means there is no verified segment to name. With verified_through 3 and segment 4
        // open, the line reads "Verified through segment 3; segment 4 is not sealed".
        if (verdict.verified_through > 0) {
          lines.push_back(translate_fill(
              "Verified through segment {n}; segment {m} is not sealed: its {k} entries are not protected by a "
              "signature.",
              Placeholders{{"n", std::to_string(verdict.verified_through)}, {"m", num}, {"k", entries}}));
        } else {
          lines.push_back(translate_fill(
              "Segment {m} is not sealed: its {k} entries are not protected by a signature.",
              Placeholders{{"m", num}, {"k", entries}}));
        }
        break;
      case ChainSegmentState::FoundUnsealed:
        lines.push_back(translate_fill(
            "Segment {m} was found without a seal: its {k} entries are not protected by a signature.",
            Placeholders{{"m", num}, {"k", entries}}));
        break;
      case ChainSegmentState::UndeclaredUnsealed:
        lines.push_back(translate_fill(
            "segment {n}: NOT SEALED - a later segment follows it and does not record it as found without a seal.",
            Placeholders{{"n", num}}));
        break;
    }
    // The time stamp and the chain problem are independent of the state, so one segment can add up
    // to three lines, and a verified one can still be reported as broken in the chain.
    if (seg.time_stamped) {
      lines.push_back(translate_fill("segment {n}: its seal is time-stamped (token {p0}).",
                                     Placeholders{{"n", num}, {"p0", custody_token_path(seg.path).filename().string()}}));
    }
    if (seg.chain_problem) {
      lines.push_back(translate_fill("segment {n}: CHAIN BROKEN - {reason}.",
                                     Placeholders{{"n", num}, {"reason", *seg.chain_problem}}));
    }
  }
  // The counts come from the segment's own failed() and unprotected(), not from the wording above,
  // so a new state must be handled in both places.
  for (const auto& seg : verdict.segments) {
    if (seg.failed()) ++out.failures;
    if (seg.unprotected()) ++out.unprotected;
  }
  out.no_log = verdict.no_log();
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  // The order of these branches ranks the outcomes: a failure hides every milder status, and
  // "verified" is reached only when none of the others applies. With five segments, one failed and
  // one unprotected, the summary says "1 of 5" and the status names only the failure.
  if (out.failures > 0) {
    out.report = translate_fill("{bad} of {p0} segment(s) FAILED verification.",
                                Placeholders{{"bad", std::to_string(out.failures)},
                                             {"p0", std::to_string(verdict.segments.size())}}) +
                 "\n" + joined;
    out.status = translate_fill("Chain log: {bad} segment(s) failed verification.",
                                Placeholders{{"bad", std::to_string(out.failures)}});
  } else if (verdict.no_log()) {
    // No file and nothing recorded that says there was one: not a failure
    // of any segment, and never "verified".
    out.report = joined;
    out.status = no_custody_log_text();
  } else if (out.unprotected > 0) {
    out.report = joined;
    out.status = translate_fill("Chain log: {u} segment(s) not protected by a signature of the expected key.",
                                Placeholders{{"u", std::to_string(out.unprotected)}});
  } else if (unanchored) {
    out.report = joined;
    out.status = std::string(uicore::translate(
        "Chain log verified as far as its files go; no recorded chain head was found, so a log cut back cannot be "
        "ruled out."));
  } else {
    out.report = joined;
    out.status = std::string(uicore::translate("Chain log verified."));
  }
  return out;
}

}  // namespace halvoren::integrity
