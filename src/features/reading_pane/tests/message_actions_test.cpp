// The message actions: which media button a name gets, the proposed file
// name of a saved message, the save itself (canonical EML whose SHA-256 is
// the pane's hash, never over an existing file, a summary when the stored
// record is not there), its status line and custody detail, the save's
// dialog and write on the board with the output guard, and the one action
// runner's dispatch.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "lib/testing/testing.hpp"
#include "src/bodies/digest.hpp"
#include "src/evidence/message/loading.hpp"
#include "src/message_view/core/message_actions.hpp"
#include "src/features/reading_pane/message_files.hpp"

using namespace halvoren;
using namespace halvoren::reading_pane;
namespace bp = halvoren::bodies::prop;
namespace fs = std::filesystem;

namespace {

// Builds the same message on each call, so separate calls can be compared by hash. The declared
// size 5 matches the five attachment bytes.
MessageSource sample_source() {
  MessageSource s;
  s.props.set_text(bp::kSubject, "Quarterly figures").set_text(bp::kBody, "See the attached sheet.");
  s.attachments.push_back({"sheet.csv", 5, "text/csv", std::vector<std::uint8_t>{'a', ',', 'b', '\n', '1'}});
  return s;
}

// Binary mode keeps the bytes as they are on disk, which the size and hash comparisons rely on. A
// file that does not open gives an empty string.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Upper and lower case extensions count alike (memo.MP3, photo.JPG). A name without an extension,
// or with nothing after its last dot, gets no button.
TEST(MessageActions, MediaButtonByExtension) {
  struct Case {
    const char* name;
    MediaActionKind kind;
  };
  // The speech engine's types come first: .mp4 and .3gp are recordings.
  const Case cases[] = {{"clip.mp4", MediaActionKind::Audio},   {"call.3gp", MediaActionKind::Audio},
                        {"memo.MP3", MediaActionKind::Audio},   {"voice.opus", MediaActionKind::Audio},
                        {"photo.JPG", MediaActionKind::Visual}, {"movie.mov", MediaActionKind::Visual},
                        {"report.pdf", MediaActionKind::None},  {"README", MediaActionKind::None},
                        {"trailing.", MediaActionKind::None}};
  for (const Case& c : cases) EXPECT_EQ(media_action_kind(c.name), c.kind) << c.name;
}

// An empty or blank subject falls back to "message". The colon, slash and question mark each
// become one underscore, so "Re: plan A/B?" gives "Re_ plan A_B_".
TEST(MessageActions, ProposedFileName) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "message.eml"}, {"   ", "message.eml"}, {"Re: plan A/B?", "Re_ plan A_B_.eml"}, {"Invoice 42", "Invoice 42.eml"}};
  for (const auto& [subject, want] : cases) EXPECT_EQ(proposed_message_file_name(subject, "eml"), want) << subject;
  // The fallback name still takes the extension that was asked for.
  EXPECT_EQ(proposed_message_file_name("", "msg"), "message.msg");
}

// The file on disk, the returned result and the hash computed for the pane must agree on the same
// bytes. A second save with other content then has to leave that file as it was.
TEST(MessageActions, SaveWritesTheCanonicalEmlOnceAndNeverReplaces) {
  halvoren::testing::TempDir dir;
  MessageSaveRequest r;
  // Setting read makes this a save of the stored message; without it the shown fields are written
  // as a summary.
  r.read = [] { return std::expected<MessageSource, std::string>(sample_source()); };
  r.subject = "Quarterly figures";
  const fs::path dst = dir / "q.eml";
  const SavedMessage saved = write_saved_message(r, dst, message_file_writer());
  // The streamed text is evaluated only when the assertion fails, so saved.error is never
  // dereferenced while empty.
  ASSERT_FALSE(saved.error) << *saved.error;
  EXPECT_FALSE(saved.summary);
  const std::string bytes = file_bytes(dst);
  // The very bytes whose hash the pane shows as the message's SHA-256.
  EXPECT_EQ(saved.sha256, eml_hash_now(1, sample_source()).sha256);
  // Hashes the file again from disk, so a result whose hash came from other bytes than those
  // written would fail here.
  EXPECT_EQ(bodies::sha256_hex(std::vector<std::uint8_t>(bytes.begin(), bytes.end())), saved.sha256);
  EXPECT_EQ(saved.bytes, bytes.size());
  EXPECT_EQ(saved_message_custody_detail(saved), "format=eml sha256=" + saved.sha256);
  // The status line shows the first 16 hex digits of the hash, while the custody detail carries
  // the whole of it.
  EXPECT_EQ(saved_message_line(saved).text(),
            "Saved " + std::to_string(bytes.size()) + " bytes to " + dst.string() + " (sha256 " +
                saved.sha256.substr(0, 16) + ").");
  // A second save to the same name replaces nothing.
  MessageSaveRequest other = r;
  // Without read and with another body the second save has different content, so an overwrite
  // would show in the bytes.
  other.read = nullptr;
  other.body_text = "different";
  const SavedMessage again = write_saved_message(other, dst, message_file_writer());
  ASSERT_TRUE(again.error);
  EXPECT_EQ(file_bytes(dst), bytes);
  EXPECT_TRUE(saved_message_line(again).text().starts_with("Extract failed: "));
  // Only q.eml may be in the folder: a refused save also has to clear away what it wrote beside
  // the target.
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++left;
  EXPECT_EQ(left, 1u) << "the abandoned temporary file stayed";
}

// A failing read must end the save with its own text and no file. Writing a summary instead would
// pass other content off as the stored message.
TEST(MessageActions, AStoredMessageThatDoesNotReadAgainIsNotSaved) {
  halvoren::testing::TempDir dir;
  MessageSaveRequest r;
  r.read = [] { return std::expected<MessageSource, std::string>(std::unexpected(std::string("block 0x40 not found"))); };
  const SavedMessage saved = write_saved_message(r, dir / "x.eml", message_file_writer());
  ASSERT_TRUE(saved.error);
  EXPECT_FALSE(fs::exists(dir / "x.eml"));
  EXPECT_EQ(saved_message_line(saved).text(), "Extract failed: block 0x40 not found");
}

// With no read function only the shown fields can be written. The save succeeds, but the flag, the
// custody detail and the status line each have to say it is a summary.
TEST(MessageActions, SaveWithoutTheStoredRecordSaysItIsASummary) {
  halvoren::testing::TempDir dir;
  MessageSaveRequest r;
  r.subject = "Header only";
  r.from = "Ann <ann@example.org>";
  r.to = "bob@example.org";
  // An empty body is accepted and does not make the save fail.
  r.body_text = "";
  const SavedMessage saved = write_saved_message(r, dir / "h.eml", message_file_writer());
  ASSERT_FALSE(saved.error);
  EXPECT_TRUE(saved.summary);
  EXPECT_EQ(saved_message_custody_detail(saved), "format=summary-eml sha256=" + saved.sha256);
  EXPECT_TRUE(saved_message_line(saved).text().starts_with("Saved a summary of the shown fields, not the stored message: "));
  EXPECT_NE(file_bytes(dir / "h.eml").find("Subject: Header only"), std::string::npos);
}

// Runs the stored and the summary variant through the same checks with as_eml off; the custody
// detail's format word has to tell them apart.
TEST(MessageActions, OutlookMessageSavesAreOleFilesAndSaySo) {
  halvoren::testing::TempDir dir;
  struct Case {
    bool stored;  // the stored message read again, or a summary of the shown fields
    const char* detail;
  };
  const Case cases[] = {{true, "format=msg sha256="}, {false, "format=summary-msg sha256="}};
  for (const Case& c : cases) {
    MessageSaveRequest r;
    // Leaving read empty for the second case is what selects the summary.
    if (c.stored) r.read = [] { return std::expected<MessageSource, std::string>(sample_source()); };
    r.subject = "Quarterly figures";
    r.from = "Ann <ann@example.org>";
    r.as_eml = false;
    const fs::path dst = dir / (std::string(c.stored ? "stored" : "summary") + ".msg");
    const SavedMessage saved = write_saved_message(r, dst, message_file_writer());
    ASSERT_FALSE(saved.error) << *saved.error;
    const std::string bytes = file_bytes(dst);
    // Asserted first, so the signature comparison has eight bytes to look at.
    ASSERT_GE(bytes.size(), 8u);
    // A compound file: the OLE signature.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)) << c.detail;
    // Compared with the file alone, since the hash from eml_hash_now belongs to the EML form and
    // not to this one.
    EXPECT_EQ(bodies::sha256_hex(std::vector<std::uint8_t>(bytes.begin(), bytes.end())), saved.sha256);
    EXPECT_EQ(saved.bytes, bytes.size());
    EXPECT_EQ(saved_message_custody_detail(saved), c.detail + saved.sha256);
    // Never over a file already there.
    const SavedMessage again = write_saved_message(r, dst, message_file_writer());
    ASSERT_TRUE(again.error);
    EXPECT_EQ(file_bytes(dst), bytes);
  }
}

// The three runs share one MessageSaves and one fake dialog, so the order of the queued answers
// decides which run gets which. A run has to be over before the next begins, because a busy object
// turns requests down.
TEST(MessageActions, DialogAndWriteRunOnTheBoardAndTheGuardRefusesEvidence) {
  halvoren::testing::TempDir dir;
  const fs::path evidence = dir / "case.pst";
  // The temporary stream closes at the end of this statement, so the content is on disk before a
  // save starts.
  std::ofstream(evidence) << "evidence";
  shell::JobBoard board;
  auto dialogs = std::make_shared<platform::FakeFileDialogs>();
  dialogs->push_answer(evidence);            // the evidence itself: refused
  dialogs->push_answer(dir / "saved.eml");   // a good place
  dialogs->push_answer(std::nullopt);        // cancelled
  platform::EvidenceUnderExamination guard;
  guard.evidence_file = evidence;
  MessageSaves saves;
  saves.set_writer(message_file_writer());
  MessageSaveRequest r;
  // The same number goes to poll below and is expected back with the finished save.
  r.generation = 3;
  r.read = [] { return std::expected<MessageSource, std::string>(sample_source()); };
  r.subject = "Quarterly figures";
  // Stands in for the frame loop: requests a save, checks that a second request is turned down,
  // then polls every 5 ms. The limit of 1000 rounds, about five seconds, keeps a job that never
  // ends from blocking the test.
  auto run = [&]() {
    EXPECT_TRUE(saves.request(&board, dialogs, r));
    EXPECT_FALSE(saves.request(&board, dialogs, r)) << "a second dialog while one is open";
    std::vector<MessageSaves::Finished> got;
    for (int i = 0; i < 1000 && (saves.busy() || got.empty()); ++i) {
      for (auto& f : saves.poll(guard, 3)) got.push_back(std::move(f));
      // A cancelled dialog gives no result, so the loop also has to end once nothing is busy;
      // waiting for an entry in got would use up all the rounds.
      if (!saves.busy()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return got;
  };
  // Choosing the evidence as the target must come back as an error, with the evidence file's
  // content unchanged.
  auto refused = run();
  ASSERT_EQ(refused.size(), 1u);
  ASSERT_TRUE(refused[0].saved.error);
  EXPECT_EQ(file_bytes(evidence), "evidence");
  auto written = run();
  ASSERT_EQ(written.size(), 1u);
  ASSERT_FALSE(written[0].saved.error) << *written[0].saved.error;
  EXPECT_EQ(written[0].generation, 3u);
  // Going through the board and the dialog yields the same hash as the direct save tested above.
  EXPECT_EQ(written[0].saved.sha256, eml_hash_now(1, sample_source()).sha256);
  // Cancelling is not reported as a failure; no finished entry comes back at all.
  auto cancelled = run();
  EXPECT_TRUE(cancelled.empty());
  const auto asked = dialogs->asked();
  // Six requests were made but only three dialogs opened, so the requests turned down never got as
  // far as asking.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], "save:Save message:Quarterly figures.eml");
}

// The host's callbacks log into three lists, which together show which callback ran, in what order
// and with which text.
TEST(MessageActions, OneRunnerDispatchesEveryAction) {
  std::vector<std::string> calls;
  std::vector<std::string> statuses, notices;
  bool clipboard_works = true;
  MessageActionHost host;
  host.set_detached = [&](bool d) { calls.push_back(d ? "detach" : "attach"); };
  host.toggle_mark = [&] { calls.push_back("mark"); };
  host.copy_to_clipboard = [&](const std::string& t) -> std::expected<void, std::string> {
    // Logged before the failure test, so the copy that fails also appears in calls.
    calls.push_back("copy:" + t);
    if (!clipboard_works) return std::unexpected(std::string("no display"));
    return {};
  };
  host.notice = [&](std::string t) { notices.push_back(std::move(t)); };
  host.status = [&](uicore::LocalText t) { statuses.push_back(t.text()); };
  // index() is the position of the action's alternative in the variant, not the attachment's
  // number: InspectAttachment{2} is logged as 8. Reordering the alternatives would change the
  // expected text.
  host.attachment = [&](const MessageAction& a) { calls.push_back("attachment:" + std::to_string(a.index())); };
  host.save_request = [] { return std::optional<MessageSaveRequest>(MessageSaveRequest{.subject = "S"}); };
  host.save_message = [&](MessageSaveRequest r) { calls.push_back("save:" + r.subject + (r.as_eml ? ":eml" : ":msg")); };
  run_message_action(action::CopyText{"body"}, host);
  clipboard_works = false;
  run_message_action(action::CopyText{"again"}, host);
  run_message_action(action::SetDetached{true}, host);
  run_message_action(action::ToggleMark{}, host);
  // The host returns the same request both times, so it is the runner that sets as_eml from the
  // action: 1 gives EML and 0 gives MSG.
  run_message_action(action::SaveMessageAs{1}, host);
  run_message_action(action::SaveMessageAs{0}, host);
  run_message_action(action::InspectAttachment{2}, host);
  run_message_action(action::OpenRawProperties{"x"}, host);  // the host has no explorer: nothing
  const std::vector<std::string> want_calls = {"copy:body", "copy:again", "detach", "mark", "save:S:eml", "save:S:msg",
                                              "attachment:8"};
  EXPECT_EQ(calls, want_calls);
  // Only the two copies leave a status and a notice. The reason for the failure goes into the
  // status, while the notice stays short.
  EXPECT_EQ(statuses, (std::vector<std::string>{"Copied to clipboard.", "Could not copy: no display"}));
  EXPECT_EQ(notices, (std::vector<std::string>{"Copied", "Copy failed"}));
}

// Node ids are padded to eight hex digits: 2097188 is 0x200024 and is shown as 0x00200024.
TEST(MessageActions, MessageNodeRowsOfTheNewerLayout) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {2097188, "0x00200024"}, {0x21, "0x00000021"}, {0xFFFFFFFF, "0xFFFFFFFF"}};
  for (const auto& [nid, want] : cases) EXPECT_EQ(message_node_text(nid), want);
  OpenedMessage m;
  m.subject = "s";
  m.eml_sha256 = std::string(64, 'a');
  std::vector<DetailRow> rows = message_details_rows(m, "/evidence/x.ost");
  const std::size_t before = rows.size();
  // The row goes in before the last one, so SHA-256 stays at the end. With n rows before the call,
  // the new row has index n - 1.
  add_message_node_rows(rows, 2097188);
  ASSERT_EQ(rows.size(), before + 1);
  EXPECT_EQ(rows[rows.size() - 2].label, "Message node");
  EXPECT_EQ(rows[rows.size() - 2].value, "0x00200024");
  EXPECT_TRUE(rows[rows.size() - 2].copyable);
  EXPECT_EQ(rows.back().label, "SHA-256");
  // The sender was never set on m, and the row has to say so in words.
  EXPECT_EQ(rows[1].label, "From");
  EXPECT_EQ(rows[1].value, "Sender not recorded");
}

// Equal input gives an equal key and a change in either argument gives another one. Even two empty
// strings must not give 0.
TEST(MessageActions, PaneMessageKeyIsStableAndNeverZero) {
  const std::string sha(64, 'f');
  EXPECT_EQ(pane_message_key(sha, "Hello"), pane_message_key(sha, "Hello"));
  EXPECT_NE(pane_message_key(sha, "Hello"), pane_message_key(sha, "Hello!"));
  EXPECT_NE(pane_message_key(sha, "Hello"), pane_message_key("", "Hello"));
  // The separator keeps ("ab", "c") and ("a", "bc") apart.
  EXPECT_NE(pane_message_key("ab", "c"), pane_message_key("a", "bc"));
  EXPECT_NE(pane_message_key("", ""), 0u);
}
