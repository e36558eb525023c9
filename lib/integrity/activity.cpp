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

std::string lower_ascii(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::string activity_row_key(const ActivityRow& row) {
  return fmt::format("{}|{}|{}|{}", row.segment, row.time, row.action, row.target);
}

std::vector<ActivityRow> read_activity_rows(const std::vector<fs::path>& segments) {
  std::vector<ActivityRow> rows;
  unsigned k = 0;
  for (const auto& path : segments) {
    ++k;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    if (in.bad() || !is_valid_utf8(text)) continue;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + start, end - start);
      start = end + 1;
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
        line.remove_suffix(1);
      if (line.empty() || line[0] == '#' || line.substr(0, 10) == "SIGNATURE:") continue;
      std::vector<std::string_view> f;
      std::size_t p = 0;
      for (;;) {
        std::size_t t = line.find('\t', p);
        f.push_back(line.substr(p, t == std::string_view::npos ? std::string_view::npos : t - p));
        if (t == std::string_view::npos) break;
        p = t + 1;
      }
      if (f.size() < 3) continue;
      ActivityRow row;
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

std::vector<std::uint64_t> segment_stamp(const std::vector<fs::path>& segments) {
  std::vector<std::uint64_t> out;
  for (const auto& p : segments) {
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    out.push_back(ec ? 0 : static_cast<std::uint64_t>(size));
  }
  return out;
}

void click_activity_column(ActivitySort& sort, ActivityColumn column) {
  if (sort.column == column) {
    sort.ascending = !sort.ascending;
  } else {
    sort.column = column;
    sort.ascending = column == ActivityColumn::Time;
  }
}

void sort_activity_rows(std::vector<ActivityRow>& rows, const ActivitySort& sort) {
  auto key = [&](const ActivityRow& r) -> std::string {
    switch (sort.column) {
      case ActivityColumn::Action: return r.action;
      case ActivityColumn::Target: return lower_ascii(r.target);
      case ActivityColumn::Detail: return lower_ascii(r.detail);
      default: return r.time;
    }
  };
  std::stable_sort(rows.begin(), rows.end(), [&](const ActivityRow& a, const ActivityRow& b) {
    std::string ka = key(a), kb = key(b);
    int c = ka.compare(kb);
    if (c == 0 && sort.column != ActivityColumn::Time) c = a.time.compare(b.time);
    return sort.ascending ? c < 0 : c > 0;
  });
}

VerifyReport build_verify_report(const ChainVerdict& verdict) {
  using uicore::Placeholders;
  using uicore::translate_fill;
  VerifyReport out;
  std::vector<std::string> lines;
  std::size_t n = 0;
  for (const auto& seg : verdict.segments) {
    ++n;
    const std::string num = std::to_string(n);
    const auto& v = seg.verdict;
    switch (v.kind) {
      case SegmentVerdict::Kind::Verified:
        lines.push_back(translate_fill(
            "segment {n}: VERIFIED, signature covers {signed_byte_count} byte(s), key {p0}",
            Placeholders{{"n", num},
                         {"signed_byte_count", std::to_string(v.signed_bytes)},
                         {"p0", v.fingerprint.substr(0, 16)}}));
        break;
      case SegmentVerdict::Kind::Invalid:
        lines.push_back(translate_fill(
            "segment {n}: SIGNATURE INVALID - {reason}. It was altered after signing.",
            Placeholders{{"n", num}, {"reason", v.reason}}));
        break;
      case SegmentVerdict::Kind::NotSealed:
        if (!seg.chain_problem) {
          lines.push_back(translate_fill(
              "segment {n}: not signed yet - expected for the open segment, which is signed when "
              "this session finalizes on exit.",
              Placeholders{{"n", num}}));
        }
        break;
      case SegmentVerdict::Kind::Unreadable:
        lines.push_back(translate_fill("segment {n}: could not be verified - {e}",
                                       Placeholders{{"n", num}, {"e", v.reason}}));
        break;
    }
    if (seg.chain_problem) {
      lines.push_back(translate_fill("segment {n}: CHAIN BROKEN - {reason}.",
                                     Placeholders{{"n", num}, {"reason", *seg.chain_problem}}));
    }
    if (seg.failed()) ++out.failures;
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  if (out.failures > 0) {
    out.report = translate_fill("{bad} of {p0} segment(s) FAILED verification.",
                                Placeholders{{"bad", std::to_string(out.failures)},
                                             {"p0", std::to_string(verdict.segments.size())}}) +
                 "\n" + joined;
    out.status = translate_fill("Chain log: {bad} segment(s) failed verification.",
                                Placeholders{{"bad", std::to_string(out.failures)}});
  } else {
    out.report = joined;
    out.status = std::string(uicore::translate("Chain log verified."));
  }
  return out;
}

}  // namespace halvoren::integrity
