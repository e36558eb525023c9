#pragma once
// What the threat scan's window tests share: reading files and custody
// lines, the SCAN THREATS click in the main window and opening evidence as
// the window driver's steps, and the sampler's hostile texts.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/testing/window_driver.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/features/threats/register.hpp"
#include "src/main/tests/window_env.hpp"
#include "src/main/app.hpp"
#include "src/office_threat/tests/hostile_fixtures.hpp"

namespace halvoren::threats::testing {

namespace fs = std::filesystem;
namespace fx = halvoren::office_threat::fixtures;

inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline writer::Bytes bytes_of(std::string_view s) { return writer::Bytes(s.begin(), s.end()); }
inline writer::Bytes bytes_of(const fx::Blob& b) { return writer::Bytes(b.begin(), b.end()); }

inline std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Log lines of `action` whose target and detail are `target` and `detail`.
inline std::size_t entries(const std::string& log, std::string_view action, const std::string& target,
                    const std::string& detail) {
  std::size_t n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find("\t" + std::string(action) + "\t") != std::string::npos &&
        line.ends_with("\t" + target + "\t" + detail))
      ++n;
  return n;
}

inline ThreatsFeature& feature(main::HalvorenApp& app) { return *app.registry().find<ThreatsFeature>(); }

// The SCAN THREATS entry of the main window's rail in the last frame drawn.
inline std::optional<ImVec2> scan_threats_spot(const halvoren::testing::WindowDriver& d) {
  const std::string label(uicore::translate("SCAN THREATS"));
  for (const auto& it : d.items())
    if (it.id == label && !it.window.starts_with("##child_root")) return halvoren::testing::WindowDriver::centre(it);
  return std::nullopt;
}

// SCAN THREATS clicked (again every 40 frames while no scan started) until
// a scan has run and its results are there; a long scan has `at_most`.
inline void run_threat_scan(halvoren::testing::WindowDriver& d, std::chrono::seconds at_most = std::chrono::seconds(600)) {
  const auto& s = feature(d.app()).workspace;
  d.click_spot_until(d.main_window(), [&] { return scan_threats_spot(d); }, "SCAN THREATS did not start a scan",
                     [&] { return s.threat_scan_running || s.threat_results; }, 1200, 40);
  d.wait_until("the threat scan did not end", [&] { return !s.threat_scan_running && s.threat_results; }, at_most);
}

// `pst` opened with Ctrl+O and waited for until its hash, index and
// custody log are there; its evidence key.
inline std::string open_store_bound(halvoren::testing::WindowDriver& d, const fs::path& pst) {
  d.open_file(pst);
  const auto& ev = d.app().context().store();
  d.wait_until("the store was not opened and bound", [&] {
    return ev.state == browser::PstOpenState::StoreOpen && ev.source_sha256 && !ev.index_rx &&
           d.app().context().custody_bound() && d.app().context().path() == pst;
  });
  return *ev.source_sha256;
}

// The folder of loose messages `folder` opened with Ctrl+Shift+O (its top
// level only, answered in the folder's own question window) and waited
// for until it is listed; its evidence key.
inline std::string open_loose_folder_top_level(halvoren::testing::WindowDriver& d, const fs::path& folder) {
  d.open_folder(folder);
  d.wait_loose_read(6000, "Top level only");
  main::HalvorenApp& app = d.app();
  d.wait_until("the folder was not listed", [&] {
    const auto& ls = app.context().loose();
    return ls.folder && ls.folder->done && ls.folder->root == folder &&
           app.state().evidence_kind == shell::EvidenceKind::LooseFolder && app.context().sha256();
  });
  return *app.context().sha256();
}

// The Scan Threats window closed from its title bar (so the main window
// has the pointer again).
inline void close_threats_window(halvoren::testing::WindowDriver& d) {
  const std::string title(uicore::translate("Halvoren · Scan Threats"));
  int waited = 0;
  d.wait_until("the Scan Threats window did not close", [&] {
    SDL_Window* w = d.window_titled(title);
    if (w && waited++ % 20 == 0) d.on_program_thread([&] { ui::testing::close_window(w); });
    return !w && !feature(d.app()).workspace.threat_window_open;
  });
  d.frames(3);
}

inline const std::string kSpfFail =
    "Received: from mx.example.net (mx.example.net [192.0.2.7]) by mail.corp.example with ESMTP; "
    "Mon, 1 Jan 2024 10:00:00 +0000\r\n"
    "Authentication-Results: mail.corp.example; spf=fail smtp.mailfrom=evil.example; dkim=none; dmarc=fail\r\n"
    "From: Boss <boss@evil.example>\r\n";
inline const std::string kNewsletter =
    "<html><body><img src=\"http://t.example/p.gif\" width=1 height=1><script>document.write(1)</script>"
    "<a href=\"file://203.0.113.9/share/x.lnk\">x</a></body></html>";
inline const std::string kPdf =
    "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R /OpenAction 3 0 R >>\nendobj\n"
    "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n"
    "3 0 obj\n<< /S /JavaScript /JS (app.alert\\(1\\)) >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";


// The sampler's hostile attachments.
struct SamplerBlobs {
  fx::Blob zip = fx::zip_of({{"invoice.pdf.exe", fx::blob("MZ\x90\x00 a program in disguise")}});
  fx::Blob doc = fx::ole_of({{"Macros/", {}}, {"WordDocument", fx::blob("Sub AutoOpen()\nSub Document_Open()")}});
  fx::Blob gz = fx::gzip_of(fx::blob("MZ\x90\x00 packed"));
};

// The sampler PST: a failing SPF header, an HTML body stored as bytes, and
// a message with hostile attachments (then `extra` ones).
inline void write_sampler(const fs::path& pst, const SamplerBlobs& b,
                          const std::vector<writer::AttachmentSpec>& extra = {}) {
  writer::FixtureStore store;
  const auto inbox = store.folder("Inbox");
  const auto other = store.folder("Suspicious", inbox);
  store.message(inbox, {.subject = "Invoice overdue", .sender_name = "Boss", .sender_email = "boss@evil.example",
                        .body_text = "pay now", .transport_headers = kSpfFail});
  store.message(inbox, {.subject = "Newsletter", .body_html = bytes_of(kNewsletter)});
  writer::MessageSpec att{.subject = "Documents", .body_text = "see attached"};
  att.attachments = {{"invoice.zip", bytes_of(b.zip), {}, nullptr},
                     {"statement.pdf", bytes_of(kPdf), {}, nullptr},
                     {"macro.doc", bytes_of(b.doc), {}, nullptr},
                     {"tools.gz", bytes_of(b.gz), {}, nullptr},
                     {"notes.txt", bytes_of("just words"), {}, nullptr}};
  for (const auto& a : extra) att.attachments.push_back(a);
  store.message(other, att);
  store.save(pst);
}

}  // namespace halvoren::threats::testing
