// The CSVs of the engines, one table: a cell holding NUL, TAB, CR, LF, CRLF
// and DEL is written by each writer and read back by Python's csv module;
// no cell read back holds a C0 byte or DEL, and the evidence cell reads the
// same everywhere (TAB a space, each line break one U+2424, the others
// their pictures). The features' own CSVs (threat findings, the report
// companion, the sensitive-data scan, the marked messages) are read back
// the same way by their tests.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "lib/testing/csv_readback.hpp"
#include "src/archive_search/hit_export.hpp"
#include "src/cleaned_copy/report.hpp"
#include "src/export/side_files.hpp"
#include "src/recovery/filters.hpp"
#include "src/recovery/results_csv.hpp"
#include "src/report/manifest.hpp"
#include "src/review_import/marking.hpp"

namespace halvoren {
namespace {

using namespace std::string_literals;

const std::string& kControls = testing::kCsvControls;

std::string recovery_csv() {
  recovery::RecoveredItemList items;
  recovery::RecoveredItem it;
  it.method = recovery::RecoveryMethod::CompressedRtfCarving;
  it.fields.subject = kControls;
  it.fields.body_preview = kControls;
  items.push_back(it);
  return recovery::recovery_csv_text(items, {});
}



std::string report_manifest_csv() {
  report::ReportExhibits e;
  e.manifest_rows.push_back({"1.1", "1", kControls, kControls, "", "", "", kControls});
  return report::manifest_csv_text(e);
}


std::string hit_manifest_csv(bool several) {
  archive_search::HitManifestRow row;
  row.index = 1;
  row.source_pst = kControls;
  row.subfolder = kControls;
  row.folder = row.subject = row.from = row.date = row.filename = kControls;
  return archive_search::hit_manifest_text({row}, several);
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
  testing::expect_csv_read_back_clean({
      {"recovery", recovery_csv},
      {"report attachments manifest", report_manifest_csv},
      {"search hits manifest", [] { return hit_manifest_csv(false); }},
      {"several-archive hits manifest", [] { return hit_manifest_csv(true); }},
      {"review sheet match report", review_match_csv},
      {"cleaned copy removals", removal_ledger_csv},
      {"unexported list", unexported_csv},
      {"withheld list", withheld_csv},
  });
}

}  // namespace
}  // namespace halvoren
