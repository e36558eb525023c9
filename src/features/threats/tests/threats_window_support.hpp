#pragma once
// What the Scan Threats window tests share: the window's controls found in
// the last frame drawn and clicked or keyed through the window driver,
// the sampler with a formula-like attachment name and an item that cannot
// be examined, the detail lines a finding must show, and the findings CSV
// read back by Python's csv module.
#include <SDL2/SDL.h>

#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/integrity/crypto.hpp"
#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "src/features/threats/tests/threats_test_support.hpp"

namespace halvoren::threats::testing {

// ---- the window's controls on the window driver ----

inline std::string threat_window_title() { return std::string(uicore::translate("Halvoren · Scan Threats")); }
// The Scan Threats window, or none.
inline SDL_Window* threat_window(const halvoren::testing::WindowDriver& d) {
  return d.window_titled(threat_window_title());
}
// The window's text `t` drawn in the last frame (its ids are its own,
// "text:…", so any recorded window, its popups included, is searched).
inline bool shows_text(const halvoren::testing::WindowDriver& d, const std::string& t) { return d.drawn("text:" + t); }
// The first id drawn in the last frame that begins with `prefix`.
inline std::optional<std::string> drawn_id_with(const halvoren::testing::WindowDriver& d, const std::string& prefix) {
  if (const auto* i = d.item_starting(prefix)) return i->id;
  return std::nullopt;
}
// The window's control `id` clicked once the window and the control are
// drawn; with `mods` (Shift or Ctrl) down from the frame before the press
// until after the release.
inline void click_in_threat_window(halvoren::testing::WindowDriver& d, const std::string& id, Uint16 mods = KMOD_NONE) {
  d.wait_until("the Scan Threats window did not draw \"" + id + "\"", [&] { return threat_window(d) && d.drawn(id); });
  SDL_Window* w = threat_window(d);
  if (!mods) return d.click_spot(w, *d.spot(id));
  const SDL_Scancode held = (mods & KMOD_LSHIFT) ? SDL_SCANCODE_LSHIFT : SDL_SCANCODE_LCTRL;
  d.key_edge(held, true, mods, w);
  d.frame();
  d.click_spot(w, *d.spot(id));
  d.key_edge(held, false, KMOD_NONE, w);
  d.frame();
}
// The same again every `period` frames until `done` holds.
inline void click_in_threat_window_until(halvoren::testing::WindowDriver& d, const std::string& id,
                                         std::string_view what, const std::function<bool()>& done, int limit = 600,
                                         int period = 20) {
  d.wait_until(what, [&] { return done() || (threat_window(d) && d.drawn(id)); }, limit);
  d.click_until(threat_window(d), id, what, done, limit, period);
}
// A key (with modifiers) pressed in the window.
inline void key_in_threat_window(halvoren::testing::WindowDriver& d, SDL_Scancode sc, Uint16 mods = KMOD_NONE) {
  d.wait_until("the Scan Threats window was not there", [&] { return threat_window(d) != nullptr; });
  d.chord(mods, sc, threat_window(d));
}
// The window's size set (in the display server's pixels).
inline void size_threat_window(halvoren::testing::WindowDriver& d, int w, int h) {
  d.wait_until("the Scan Threats window was not there", [&] { return threat_window(d) != nullptr; });
  SDL_Window* win = threat_window(d);
  d.on_program_thread([&] { SDL_SetWindowSize(win, w, h); });
}
// Escape pressed in the window (again every 30 frames) until it is closed.
inline void escape_threat_window(halvoren::testing::WindowDriver& d) {
  const auto& s = feature(d.app()).workspace;
  for (int n = 0; s.threat_window_open; ++n) {
    if (n == 20) d.stop("Escape did not close the Scan Threats window");
    if (SDL_Window* w = threat_window(d)) d.chord(KMOD_NONE, SDL_SCANCODE_ESCAPE, w);
    d.wait_for([&] { return !s.threat_window_open; }, 27);
  }
}
// SCAN THREATS clicked (again every 40 frames) until the window is open
// again on the scan kept.
inline void reopen_threat_window(halvoren::testing::WindowDriver& d) {
  const auto& s = feature(d.app()).workspace;
  d.click_spot_until(d.main_window(), [&] { return scan_threats_spot(d); }, "SCAN THREATS did not open the window",
                     [&] { return s.threat_window_open && threat_window(d); }, 1200, 40);
}
// Informational findings shown: the toggle clicked (again every 20
// frames) until it is on.
inline void show_informational(halvoren::testing::WindowDriver& d) {
  auto& s = feature(d.app()).workspace;
  click_in_threat_window_until(d, "threat_show:Informational", "Informational was not turned on",
                               [&] { return s.show_informational; }, 600, 20);
}

// The sampler of the scan test with two more attachments: one named like a
// spreadsheet formula (a document with macros, so it has findings) and a
// gzip stream that is not one (a skip).
inline void write_window_sampler(const fs::path& pst, const std::string& formula_name) {
  const SamplerBlobs b;
  write_sampler(pst, b,
                {{formula_name, bytes_of(b.doc), {}, nullptr},
                 {"broken.gz", bytes_of(std::string_view("\x1f\x8b\x08\x00 not a stream", 20)), {}, nullptr}});
}

inline std::size_t severity_count(const threat_findings::ThreatScanResults& r, int severity) {
  std::size_t n = 0;
  for (const auto& f : r.findings) n += static_cast<int>(f.item.severity) == severity;
  return n;
}

// The lines WHY THIS WAS FLAGGED shows for a finding (English).
inline std::vector<std::string> detail_lines(const threat_findings::ScanFinding& f) {
  std::vector<std::string> out{std::string(threat_findings::severity_word(f.item.severity)), f.item.title, f.filename,
                               "WHY THIS WAS FLAGGED", f.item.detail, "MESSAGE CONTEXT"};
  if (!f.item.location.empty()) out.push_back(f.item.location);
  std::string joined;
  for (const auto& l : f.item.explanation) joined += (joined.empty() ? "" : " \xc2\xb7 ") + l;
  if (!joined.empty()) out.push_back(joined);
  return out;
}

struct PeerAttachment {
  std::string message, name;
  std::vector<std::uint8_t> bytes;
};

// The sample's attachments as readpst and Python's email module read them
// (tests/peer_attachments.py); none when python3 or readpst is missing.
inline std::optional<std::vector<PeerAttachment>> peer_attachments(const fs::path& sample) {
  auto python = platform::system_tool_path("python3");
  if (!python || (!fs::is_directory(sample) && !platform::system_tool_path("readpst"))) return std::nullopt;
  const fs::path script = halvoren::testing::source_dir() / "src/features/threats/tests/peer_attachments.py";
  auto r = platform::run_process({*python, {script.string(), sample.string()}, std::nullopt, true, true,
                                  std::chrono::milliseconds(300000), {}, {}});
  if (!r || !r->success()) return std::nullopt;
  std::vector<PeerAttachment> out;
  std::istringstream in(r->stdout_text);
  for (std::string line; std::getline(in, line);) {
    const auto a = line.find('\t'), b = line.find('\t', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    auto bytes = integrity::base64_decode(std::string_view(line).substr(b + 1));
    if (!bytes) return std::nullopt;
    out.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), std::move(*bytes)});
  }
  return out;
}

using CsvRows = std::vector<std::vector<std::string>>;

// The file as Python's csv module reads it.
inline std::expected<CsvRows, std::string> python_csv_rows(const fs::path& python, const fs::path& csv) {
  const std::string script =
      "import csv,sys\n"
      "rows=list(csv.reader(open(sys.argv[1],newline='',encoding='utf-8')))\n"
      "sys.stdout.write('\\x1e'.join('\\x1f'.join(r) for r in rows))\n";
  auto r = platform::run_process({python, {"-c", script, csv.string()}, std::nullopt, true, true,
                                  std::chrono::milliseconds(60000), {}, {}});
  if (!r || !r->success()) return std::unexpected(std::string("python csv failed"));
  CsvRows rows;
  std::string_view all = r->stdout_text;
  while (!all.empty()) {
    const auto end = all.find('\x1e');
    std::string_view line = all.substr(0, end);
    std::vector<std::string> fields;
    for (;;) {
      const auto cut = line.find('\x1f');
      fields.emplace_back(line.substr(0, cut));
      if (cut == std::string_view::npos) break;
      line.remove_prefix(cut + 1);
    }
    rows.push_back(std::move(fields));
    if (end == std::string_view::npos) break;
    all.remove_prefix(end + 1);
  }
  return rows;
}

// What the export must hold, field by field, as a spreadsheet reader sees it.
inline CsvRows expected_csv_rows(const threat_findings::ThreatScanResults& r, const std::vector<std::size_t>& rows,
                                 const std::set<FindingMarkKey>& marks) {
  auto guard = [](const std::string& t) {
    return !t.empty() && std::string_view("=+-@\t\r").find(t[0]) != std::string_view::npos ? "'" + t : t;
  };
  CsvRows out{{"marked", "severity", "kind", "filename", "message", "location", "detail", "flags"}};
  for (std::size_t i : rows) {
    const auto& f = r.findings[i];
    std::string flags;
    for (const auto& l : f.item.explanation) flags += (flags.empty() ? "" : "; ") + l;
    out.push_back({marks.contains(mark_key_of(f)) ? "YES" : "", std::string(threat_findings::severity_word(f.item.severity)),
                   guard(f.item.title), guard(f.filename), guard(f.message_label), guard(f.item.location),
                   guard(f.item.detail), guard(flags)});
  }
  for (const auto& k : r.skips)
    out.push_back({"", "NOT EXAMINED", "(skipped)", guard(k.filename), guard(k.message_label), "", guard(k.reason), ""});
  return out;
}

// sha256sum's digest of the file.
inline std::string sha256sum_of(const fs::path& p) {
  auto tool = platform::system_tool_path("sha256sum");
  if (!tool) return {};
  auto r = platform::run_process({*tool, {p.string()}, std::nullopt, true, true, std::chrono::milliseconds(60000), {}, {}});
  if (!r || !r->success()) return {};
  return r->stdout_text.substr(0, r->stdout_text.find(' '));
}

}  // namespace halvoren::threats::testing
