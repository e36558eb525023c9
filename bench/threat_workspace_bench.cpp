// The Scan Threats window drawn headless over 200,000 generated findings
// and 5,000 items not examined: the median frame with nothing changing,
// the frame that refilters after a keystroke in the filter, the findings
// CSV export's speed, and the peak memory.
//
// usage: threat_workspace [FINDINGS [SKIPS]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/peak_memory.hpp"
#include "lib/ui/palette.hpp"
#include "lib/ui/tests/headless.hpp"
#include "src/features/threats/core/findings_export.hpp"
#include "src/features/threats/view/threat_window.hpp"

using namespace halvoren;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

threat_findings::ThreatScanResults generated(std::size_t findings, std::size_t skips) {
  static const char* kTitles[] = {"VBA auto-run entry point", "Double extension", "JavaScript", "Tracking pixel",
                                  "SPF result", "DMARC result", "Embedded executable", "Script block",
                                  "UNC path to external host (NTLM credential exposure)", "Mail routing"};
  static const char* kFiles[] = {"invoice.zip", "report.pdf", "(message)", "macro.docm", "=cmd|' /C calc'!A0.xls",
                                 "Quarterly results, \"final\".xlsx", "tools.7z", "photo.jpg.exe"};
  threat_findings::ThreatScanResults r;
  r.findings.reserve(findings);
  for (std::size_t i = 0; i < findings; ++i) {
    threat_findings::ScanFinding f;
    f.node_id = static_cast<std::uint32_t>(0x200000 + (i / 3) * 32);
    f.message_label = "Inbox / Folder " + std::to_string(i % 97) + " / Subject of message " + std::to_string(i / 3);
    f.filename = kFiles[i % 8];
    f.attachment_id = f.filename == "(message)" ? std::nullopt : std::optional<std::uint32_t>(i % 5);
    f.item.title = kTitles[i % 10];
    f.item.severity = static_cast<threat_findings::ThreatSeverity>(i % 3);
    f.item.location = i % 4 ? "word/vbaProject.bin" : "";
    f.item.detail = "The attachment holds a pattern that a reviewer should look at, number " + std::to_string(i) +
                    ", with a comma, a \"quote\" and a line\nbreak";
    f.item.explanation = {"explanation one", "explanation two"};
    r.findings.push_back(std::move(f));
  }
  for (std::size_t i = 0; i < skips; ++i)
    r.skips.push_back({"Inbox / Skipped " + std::to_string(i), static_cast<std::uint32_t>(i), "big.iso",
                       "not scanned: the attachment is 99999999 bytes, above the 64 MiB scan limit", std::nullopt});
  r.examined = findings / 2;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  const std::size_t k = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 5000;
  // The program builds its fonts when it starts, before any scan: so does
  // the bench, so the peak is the atlas or the results, as it is there.
  ui::testing::HeadlessUi ui;
  threats::ThreatWorkspaceState s;
  s.threat_results = std::make_shared<const threat_findings::ThreatScanResults>(generated(n, k));
  s.show_informational = true;
  s.saved_scan_ms = 1700000000000ull;
  threats::ShownFindingsCache cache;
  threats::ContextLoader loader;
  threats::WorkspaceInputs in;
  in.evidence_path = std::filesystem::path("/cases/archive.pst");
  in.sha256_known = true;
  ImGui::GetIO().DisplaySize = ImVec2(1440, 900);
  const ui::ThemePalette p = threats::threat_workspace_palette(ui::theme_palette(ui::ThemeChoice::Dark));
  auto body = [&] {
    const threats::WorkspaceRequests r = threats::show_threat_workspace(p, s, cache, in, loader);
    if (r.selection) s.selected_finding = r.selection;
  };
  s.selected_finding = 1;
  // The first frame builds the shown list and the lower-cased texts.
  auto t0 = Clock::now();
  ui.frame(body);
  const double first = ms_since(t0);
  std::vector<double> frames;
  for (int i = 0; i < 120; ++i) {
    t0 = Clock::now();
    ui.frame(body);
    frames.push_back(ms_since(t0));
  }
  // A keystroke in the filter: each frame's text differs from the last.
  const char* needles[] = {"p", "pd", "pdf", "pd", "x", "xl", "xls", "in", "inv", "invo", "s", "su", "sub", "1",
                           "12", "123", "mac", "macr", "", "vba"};
  std::vector<double> refilter;
  for (int round = 0; round < 2; ++round)
    for (const char* needle : needles) {
      s.finding_filter = needle;
      t0 = Clock::now();
      ui.frame(body);
      refilter.push_back(ms_since(t0));
    }
  s.finding_filter.clear();
  // The export of every finding (Informational on) and the skips.
  const auto path = std::filesystem::temp_directory_path() / "threat_workspace_bench.csv";
  std::vector<std::size_t> rows = threats::filtered_threat_findings(s);
  std::set<threats::FindingMarkKey> marks;
  for (std::size_t i = 0; i < rows.size(); i += 7) marks.insert(threats::mark_key_of(s.threat_results->findings[i]));
  t0 = Clock::now();
  const auto written = threats::write_threat_csv(path, *s.threat_results, rows, marks);
  const double export_ms = ms_since(t0);
  if (!written) return std::fprintf(stderr, "export failed: %s\n", written.error().c_str()), 1;
  const double mb = static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0);
  std::filesystem::remove(path);
  const double frame_ms = median(frames), refilter_ms = *std::max_element(refilter.begin(), refilter.end());
  const double mbps = mb / (export_ms / 1000.0);
  std::printf("findings %zu  skips %zu  first frame %.1f ms\n", n, k, first);
  std::printf("median frame %.2f ms (limit 10, ratio %.2f)\n", frame_ms, frame_ms / 10.0);
  std::printf("refilter frame median %.1f ms, worst %.1f ms (limit 100, ratio %.2f)\n", median(refilter), refilter_ms,
              refilter_ms / 100.0);
  std::printf("export %zu rows, %.1f MB in %.0f ms: %.0f MB/s (floor 50, ratio %.2f)\n", written->rows, mb, export_ms,
              mbps, mbps / 50.0);
  std::printf("VmHWM %.0f MB (limit 256, ratio %.2f)\n", bench::peak_rss_mb(), bench::peak_rss_mb() / 256.0);
  return 0;
}
