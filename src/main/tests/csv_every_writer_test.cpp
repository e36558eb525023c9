// Every CSV the program writes, one table: a cell holding NUL, TAB, CR, LF,
// CRLF and DEL is written by each writer and read back by Python's csv
// module; no cell read back holds a C0 byte or DEL, and the evidence cell
// reads the same everywhere (TAB a space, each line break one U+2424, the
// others their pictures).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "lib/testing/python_peer.hpp"
#include "lib/testing/testing.hpp"
#include "src/archive_search/hit_export.hpp"
#include "src/cleaned_copy/report.hpp"
#include "src/export/side_files.hpp"
#include "src/features/marks/core/review.hpp"
#include "src/features/marks/core/update.hpp"
#include "src/features/report/core/companions.hpp"
#include "src/features/sensitive_scan/core/scan_state.hpp"
#include "src/features/threats/core/findings_export.hpp"
#include "src/recovery/filters.hpp"
#include "src/recovery/results_csv.hpp"
#include "src/report/manifest.hpp"
#include "src/review_import/marking.hpp"

namespace halvoren {
namespace {

using namespace std::string_literals;

const std::string kControls = "a\0b\tc\rd\ne\r\nf\x7fg"s;
const std::string kShown = "a\u2400b c\u2424d\u2424e\u2424f\u2421g";

std::string recovery_csv() {
  recovery::RecoveredItemList items;
  recovery::RecoveredItem it;
  it.method = recovery::RecoveryMethod::CompressedRtfCarving;
  it.fields.subject = kControls;
  it.fields.body_preview = kControls;
  items.push_back(it);
  return recovery::recovery_csv_text(items, {});
}

std::string threat_csv() {
  threat_findings::ThreatScanResults r;
  threat_findings::ScanFinding f;
  f.message_label = kControls;
  f.filename = kControls;
  f.item.title = "Macro";
  f.item.detail = kControls;
  f.item.explanation = {kControls};
  r.findings.push_back(f);
  r.skips.push_back({kControls, 1, "x.bin", kControls, std::nullopt});
  return threats::threat_csv_text(r, {0}, {});
}

std::string report_companion_csv() {
  report::ReportMessage m;
  m.node_id = 33;
  m.subject = kControls;
  m.sender_name = kControls;
  m.body_text = kControls;
  report::ReportContext c;
  c.version = "1";
  c.session_id = "s";
  c.source_path = "/ev/a.pst";
  return report_feature::report_csv_text({m}, c);
}

std::string report_manifest_csv() {
  report::ReportExhibits e;
  e.manifest_rows.push_back({"1.1", "1", kControls, kControls, "", "", "", kControls});
  return report::manifest_csv_text(e);
}

std::string sensitive_csv() {
  sensitive_feature::ScanWindowState s;
  s.results.emplace();
  s.results->matches.push_back(sensitive_scan::YaraMatch{"SSN_US", kControls, {kControls}, kControls, 7});
  sensitive_feature::rebuild_view(s);
  return sensitive_feature::csv_text(s);
}

std::string hit_manifest_csv(bool several) {
  archive_search::HitManifestRow row;
  row.index = 1;
  row.source_pst = kControls;
  row.subfolder = kControls;
  row.folder = row.subject = row.from = row.date = row.filename = kControls;
  return archive_search::hit_manifest_text({row}, several);
}

std::string marked_rows_csv() {
  marks_feature::MarkedReviewWindow w;
  w.archives.push_back({"/cases/A.pst", "A.pst", false});
  marks_feature::MarkedRow r;
  r.node_id = 0x200024;
  r.subject = kControls;
  r.folder = kControls;
  r.from_name = kControls;
  r.attachment_names = {kControls};
  marks_feature::finish_marked_row(r, w.archives[0].name);
  w.row_index[r.key()] = w.rows.size();
  w.rows.push_back(r);
  ++w.rows_generation;
  return marks_feature::rows_csv(w, {{0, 0x200024}}, "UTC");
}

std::string review_match_csv() {
  review_import::RowMatch m;
  m.row.sheet_row = 2;
  m.row.subject = m.row.from = m.row.item_number = kControls;
  m.reason = kControls;
  return review_import::match_report_csv({m}, review_import::RunArchives{std::filesystem::path("/ev/a.pst"), {}}, "");
}

std::string removal_ledger_csv() {
  cleaned_copy::RemovalRow r;
  r.source_pst = "/ev/a.pst";
  r.message_label = r.filename = r.detail = kControls;
  return cleaned_copy::ledger_text({r});
}

std::string unexported_csv() {
  return exports::unexported_csv_text({{kControls, kControls, kControls, 0, false}}, {{kControls, 1, 2, kControls}});
}

std::string withheld_csv() {
  exports::WithheldRow w;
  w.folder = w.from = w.to = w.subject = w.item_id = kControls;
  return exports::withheld_csv_text(kControls, {w}, std::nullopt);
}

TEST(CsvEveryWriter, NoCellReadBackHoldsAControlByte) {
  const struct {
    const char* name;
    std::function<std::string()> write;
  } writers[] = {
      {"recovery", recovery_csv},
      {"threat findings", threat_csv},
      {"report companion", report_companion_csv},
      {"report attachments manifest", report_manifest_csv},
      {"sensitive scan", sensitive_csv},
      {"search hits manifest", [] { return hit_manifest_csv(false); }},
      {"several-archive hits manifest", [] { return hit_manifest_csv(true); }},
      {"marked messages", marked_rows_csv},
      {"review sheet match report", review_match_csv},
      {"cleaned copy removals", removal_ledger_csv},
      {"unexported list", unexported_csv},
      {"withheld list", withheld_csv},
  };
  testing::TempDir tmp;
  std::vector<std::string> files;
  for (const auto& w : writers) {
    const auto path = tmp.path() / (std::string(w.name) + ".csv");
    std::ofstream(path, std::ios::binary) << w.write();
    files.push_back(path.string());
  }
  const char* script = R"PY(
import csv, json, sys
out = []
for name in sys.argv[1:]:
    rows = list(csv.reader(l for l in open(name, newline='', encoding='utf-8') if not l.startswith('#')))
    cells = [c for r in rows for c in r]
    out.append({"rows": len(rows), "widths": sorted({len(r) for r in rows}),
                "bad": [c for c in cells if any(ord(ch) < 0x20 or ord(ch) == 0x7f for ch in c)],
                "cells": cells})
print(json.dumps(out))
)PY";
  auto peer = testing::python_json(script, files);
  if (!peer) GTEST_SKIP() << "python3 missing: the CSV files are not read back";
  ASSERT_EQ(peer->size(), std::size(writers));
  for (std::size_t i = 0; i < std::size(writers); ++i) {
    const auto& got = (*peer)[i];
    SCOPED_TRACE(writers[i].name);
    EXPECT_TRUE(got["bad"].empty()) << got["bad"].dump();
    EXPECT_GE(got["rows"].get<int>(), 2);  // the header and the row
    EXPECT_EQ(got["widths"].size(), 1u) << "every record one line of the header's width: " << got["widths"].dump();
    bool shown = false;
    for (const auto& c : got["cells"]) shown = shown || c.get<std::string>() == kShown;
    EXPECT_TRUE(shown) << "no cell reads " << kShown << ": " << got["cells"].dump();
  }
}

}  // namespace
}  // namespace halvoren
