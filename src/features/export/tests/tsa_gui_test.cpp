// The time stamp of an MBOX export with its verifiable container, from the
// window under Xvfb, against stand-ins on 127.0.0.1 set as the
// time-stamp authority in settings.ini: a port where nothing listens, an
// authority that answers with an error page, and one that answers a
// valid token. The folder menu's "Export this folder…" to an .mbox →
// PROCEED → Export Complete → Done, once for each. The result line names
// the address and curl's reason, or the address and what came back, never
// a bare code; the valid token is saved beside the mbox, packed into the
// container, verified by openssl against the stand-in's CA and recorded
// as TSA_TIMESTAMP.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/integrity/tests/local_tsa.hpp"
#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/settings.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/fixture.hpp"
#include "src/run_custody/custody_session.hpp"
#include "src/features/export/register.hpp"
#include "lib/testing/window_driver.hpp"
#include "src/main/tests/window_env.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using integrity::testing_tsa::LocalTsa;
using integrity::testing_tsa::Mode;

namespace {

// A loopback port where nothing listens (bound, then closed).
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return 9;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Round {
  std::string name;
  std::optional<Mode> mode;  // none: nothing listens
  fs::path mbox;
  std::string url, status;
  std::unique_ptr<LocalTsa> tsa;
};

}  // namespace

TEST(TsaGui, TheTimeStampOfAnExportSaysWhyItFailedAndKeepsAValidToken) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  const auto openssl = platform::system_tool_path("openssl");
  if (!openssl || !fs::exists("/usr/bin/curl") || !fs::exists("/usr/bin/unzip"))
    GTEST_SKIP() << "openssl, curl and unzip are needed";
  store_views::testing::WindowTestEnv env;
  const fs::path pst = env.dir() / "stamped.pst";
  {
    writer::FixtureStore store;
    const auto inbox = store.folder("Inbox");
    for (int i = 1; i <= 2; ++i)
      store.message(inbox, {.subject = fmt::format("Stamped {}", i), .sender_email = "a@example.org",
                            .body_text = "body"});
    store.save(pst);
  }
  const auto key = integrity::sha256_file_hex(pst);
  ASSERT_TRUE(key);
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);

  std::vector<Round> rounds;
  rounds.push_back({"refused", std::nullopt, env.dir() / "refused.mbox", {}, {}, {}});
  rounds.push_back({"garbage", Mode::Html, env.dir() / "garbage.mbox", {}, {}, {}});
  rounds.push_back({"valid", Mode::Grant, env.dir() / "valid.mbox", {}, {}, {}});

  halvoren::testing::WindowDriver d;
  d.stuck_shot = "tsa-stuck";
  const int code = d.run([&] {
    auto& f = *d.app().registry().find<export_feature::ExportFeature>();
    d.open_file(pst);
    d.wait_until("the store did not open", [&] {
      const auto& ev = d.app().context().store();
      return ev.state == browser::PstOpenState::StoreOpen && !ev.folders.empty() && !ev.index_rx;
    });
    const std::string confirm(uicore::translate(export_feature::kConfirmTitle));
    const std::string complete(uicore::translate("Halvoren · Export Complete"));
    const std::string done(uicore::translate("Done"));
    for (std::size_t n = 0; n < rounds.size(); ++n) {
      Round& r = rounds[n];
      // The authority set in settings.ini.
      if (r.mode) {
        r.tsa = std::make_unique<LocalTsa>(env.dir() / ("authority-" + r.name), *r.mode);
        if (!r.tsa->ready()) d.stop(r.tsa->setup_error());
        r.url = r.tsa->url();
      } else {
        r.url = fmt::format("http://127.0.0.1:{}/tsa", closed_port());
      }
      uicore::SharedSettings s = uicore::load_shared_settings();
      s.tsa_url = r.url;
      EXPECT_TRUE(uicore::save_shared_settings(s));
      // Export this folder… → PROCEED → Export Complete → Done.
      d.dialogs().push_answer(r.mbox);
      d.choose_from_folder_menu("Inbox", "export_folder", r.name + ": the folder menu did not ask to confirm",
                                [&] { return f.confirmation.has_value(); });
      d.wait_until(r.name + ": the confirm window did not open",
                   [&] { return ui::testing::child_titled(d.host(), confirm); });
      d.click_until(ui::testing::child_titled(d.host(), confirm), "confirm:proceed",
                    r.name + ": PROCEED did not ask for the .mbox",
                    [&] { return !f.confirmation && d.dialogs().asked().size() > n + 1; });
      d.wait_until(r.name + ": Export Complete was not shown", [&] {
        return !f.running && !f.copy && d.app().state().export_notice && ui::testing::child_titled(d.host(), complete) &&
               d.drawn(done);
      }, std::chrono::seconds(300));
      d.screenshot("tsa-" + r.name);
      r.status = d.app().state().status_text.text();
      d.click_until(ui::testing::child_titled(d.host(), complete), done, r.name + ": Done did not close Export Complete",
                    [&] { return !d.app().state().export_notice.has_value(); });
    }
  });
  ASSERT_FALSE(::testing::Test::HasFailure());
  EXPECT_EQ(code, 0);

  // Nothing listens: the address and curl's reason.
  const std::string refused = rounds[0].status;
  EXPECT_NE(refused.find("TSA timestamp skipped: could not connect to " + rounds[0].url + ": "), std::string::npos)
      << refused;
  EXPECT_NE(refused.find("refused"), std::string::npos) << refused;
  // An error page: the address and what came back.
  const std::string garbage = rounds[1].status;
  EXPECT_NE(garbage.find("TSA timestamp skipped: " + rounds[1].url + " answered with "), std::string::npos) << garbage;
  EXPECT_NE(garbage.find(" bytes that are not a time-stamp response"), std::string::npos) << garbage;
  for (std::size_t n = 0; n < 2; ++n) {
    const Round& r = rounds[n];
    EXPECT_EQ(r.status.find("NonOk"), std::string::npos) << r.status;
    EXPECT_EQ(r.status.find("Empty"), std::string::npos) << r.status;
    fs::path token = r.mbox;
    EXPECT_FALSE(fs::exists(token.replace_extension("mbox.tsr")));
  }
  // A valid token: beside the mbox, in the container, verified by openssl
  // against the stand-in's CA, and recorded.
  const Round& valid = rounds[2];
  EXPECT_EQ(valid.status.find("TSA timestamp skipped"), std::string::npos) << valid.status;
  fs::path token = valid.mbox;
  token.replace_extension("mbox.tsr");
  ASSERT_TRUE(fs::exists(token)) << valid.status;
  const auto mbox_sha = integrity::sha256_file_hex(valid.mbox);
  ASSERT_TRUE(mbox_sha);
  auto verified = platform::run_process({*openssl,
                                         {"ts", "-verify", "-digest", *mbox_sha, "-sha256", "-in", token.string(),
                                          "-CAfile", valid.tsa->ca_file().string()},
                                         std::nullopt, true, true, std::chrono::milliseconds(60000), {}, {}});
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->exit_code, 0) << verified->stdout_text << verified->stderr_text;
  fs::path container = valid.mbox;
  container.replace_extension("container.zip");
  auto listed = platform::run_process({"/usr/bin/unzip", {"-l", container.string()}, std::nullopt, true, true,
                                       std::chrono::milliseconds(60000), {}, {}});
  ASSERT_TRUE(listed && listed->success()) << container;
  EXPECT_NE(listed->stdout_text.find("data/messages.mbox.tsr"), std::string::npos) << listed->stdout_text;
  custody::run_custody().sink().flush();
  std::string log;
  for (const auto& segment : integrity::custody_segment_paths(*key)) {
    std::ifstream in(segment, std::ios::binary);
    log += std::string(std::istreambuf_iterator<char>(in), {});
  }
  const auto stamped = log.find("\tTSA_TIMESTAMP\t");
  ASSERT_NE(stamped, std::string::npos) << log;
  EXPECT_NE(log.find("\tdata/messages.mbox.tsr\ttsa_url=" + valid.url + " data_sha256=" + *mbox_sha + "\n", stamped),
            std::string::npos)
      << log;
  snap.expect_unchanged();
}
