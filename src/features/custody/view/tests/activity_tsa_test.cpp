// The seal's time stamp refused by the authority (the loopback stand-in,
// set to refuse): the Activity window gives the reason whole, wrapped in
// the window, the stand-in's own words of its refusal included.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "lib/integrity/custody_actions.hpp"
#include "lib/integrity/custody_key.hpp"
#include "lib/testing/testing.hpp"
#include "lib/ui/os_windows.hpp"
#include "lib/ui/widgets.hpp"
#include "local_tsa.hpp"
#include "src/features/custody/view/activity_window.hpp"
#include "src/run_custody/custody_session.hpp"

namespace halvoren::custody {
namespace {
namespace fs = std::filesystem;

// Seals a bound segment against a local authority that rejects the request, then draws the window
// over the same sink until it records the error item. The seal has to come before the frames,
// because the text compared at the end is the sink's last time-stamp error from that seal. The
// test is skipped, not failed, without a display or a working local authority.
TEST(ActivityTsa, ARefusedTimeStampIsReadWholeInTheActivityWindow) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  testing::TempDir dir;
  testing::ScopedEnv appdata{"APPDATA", dir.path().string()};
  testing::ScopedEnv local{"LOCALAPPDATA", (dir.path() / "local").string()};
  ASSERT_TRUE(integrity::load_or_create_custody_signing_key().has_value());
  integrity::testing_tsa::LocalTsa tsa(dir.path() / "tsa", integrity::testing_tsa::Mode::Reject);
  if (!tsa.ready()) GTEST_SKIP() << "no local time-stamp authority: " << tsa.setup_error();

  CustodySession session{"0000018d2f3a4b5c", "examiner"};
  integrity::TsaOptions options;
  options.ca_file = tsa.ca_file();
  session.sink().set_seal_timestamp(evidence::CustodySink::SealTimestamp{tsa.url(), options});
  // No value from bind_evidence is the good outcome here, the reverse of seal() below, which must
  // return one.
  ASSERT_FALSE(session.bind_evidence(std::string(64, 'a'), "/cases/a.pst").has_value());
  session.log_event(integrity::kActionViewFolder, "Inbox", "");
  // The refused stamp does not fail the seal; the reason is kept apart, in last_timestamp_error().
  ASSERT_TRUE(session.seal().has_value());
  const auto reason = session.sink().last_timestamp_error();
  ASSERT_TRUE(reason);
  // The stand-in's refusal, in its own words.
  EXPECT_NE(reason->find("rejection"), std::string::npos) << *reason;

  ui::MainWindowOptions o;
  o.title = "Halvoren test";
  auto host = ui::GuiHost::create(o, ui::Renderer::OpenGL3);
  ASSERT_TRUE(host.has_value()) << host.error();
  shell::AppState state;
  state.evidence_kind = shell::EvidenceKind::PstStore;
  state.windows.activity_log = true;
  ActivityModel model;
  std::vector<ui::RecordedItem> items;
  std::string drawn;
  for (int frame = 0; frame < 6 && drawn.empty(); ++frame) {
    items.clear();
    // The recorder points at the local vector, so it is detached again after each frame.
    ui::set_item_record(&items);
    (*host)->wait_and_pump(std::chrono::milliseconds(0));
    (*host)->begin_frame();
    activity_window_frame(**host, state, model, &session.sink());
    (*host)->end_frame();
    ui::set_item_record(nullptr);
    // The prefix with its colon is 19 characters long, so substr(19) leaves just the drawn text.
    for (const auto& i : items)
      if (i.id.starts_with("activity_tsa_error:")) drawn = i.id.substr(19);
  }
  EXPECT_EQ(drawn, timestamp_error_text(*reason));
  EXPECT_EQ(model.timestamp_error, reason);
}

}  // namespace
}  // namespace halvoren::custody
