// The viewer opens at once, records the view, and fills the hash from its
// job without the caller waiting; a hash for a closed message is dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "src/message_view/core/viewer.hpp"
#include "src/shell/job_board.hpp"

using namespace halvoren;
using namespace halvoren::reading_pane;
namespace bp = halvoren::bodies::prop;

namespace {
// Each call builds an equal message, so a test can open one copy and hash a second one to get the
// expected value.
MessageSource sample(std::string subject) {
  MessageSource s;
  s.props.set_text(bp::kSubject, std::move(subject)).set_text(bp::kBody, "Some body text");
  return s;
}
// Where the tests' viewers run their jobs.
struct Board {
  // `place` points at `board`, so the board is declared first. The tests likewise declare their
  // Board before the viewer, which means the viewer is destroyed while the board still exists.
  shell::JobBoard board;
  shell::JobPlace place{&board, 1, "test"};
};

// Waits at most 500 times 5 ms, about 2.5 seconds. True only says that no hash job is pending any
// more, which a failed job brings about too, so callers compare the hash itself.
bool poll_until_hashed(MessageViewer& v) {
  for (int i = 0; i < 500; ++i) {
    v.poll();
    if (!v.hash_pending()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}
}  // namespace

TEST(MessageViewer, OpensAtOnceAndHashArrivesLater) {
  std::vector<std::string> lines;
  Board jobs;
  MessageViewer v;
  v.open(sample("First"), "", [&](std::string_view a, std::string_view t, std::string_view d) {
    lines.push_back(std::string(a) + "|" + std::string(t) + "|" + std::string(d));
  }, "First", "node_id=42", jobs.place);
  ASSERT_NE(v.message(), nullptr);
  EXPECT_EQ(v.message()->subject, "First");
  // Checked before the first poll(), so the line must have been written by open() itself and not
  // by the job.
  EXPECT_EQ(lines, (std::vector<std::string>{"VIEW_MESSAGE|First|node_id=42"}));  // recorded before any read
  ASSERT_TRUE(poll_until_hashed(v));
  EXPECT_EQ(v.message()->eml_sha256, eml_hash_now(0, sample("First")).sha256);
  EXPECT_FALSE(v.status());
}

// The second open() drops the first job and raises the request number, so the first hash has no
// way to reach the second message.
TEST(MessageViewer, HashOfAnEarlierMessageNeverLandsOnTheNextOne) {
  Board jobs;
  MessageViewer v;
  v.open(sample("One"), "", {}, "", "", jobs.place);
  v.open(sample("Two"), "", {}, "", "", jobs.place);  // before the first hash arrived
  ASSERT_TRUE(poll_until_hashed(v));
  EXPECT_EQ(v.message()->subject, "Two");
  EXPECT_EQ(v.message()->eml_sha256, eml_hash_now(0, sample("Two")).sha256);
  v.close();
  EXPECT_EQ(v.message(), nullptr);
  // With the message closed there is no job left to read and nothing changed, so poll() reports
  // false.
  EXPECT_FALSE(v.poll());
}

// The given error must show up in the body text and the diagnostics, while the status line names
// the node id of the list row.
TEST(MessageViewer, HeaderOnlyPreview) {
  Board jobs;
  MessageViewer v;
  v.open_header_only({"Subj", "Ann <a@x.test>", "Bob", 0, 77}, "sub-node tree missing", "");
  ASSERT_NE(v.message(), nullptr);
  EXPECT_EQ(v.message()->body_kind, "(header-only - message properties unreadable)");
  EXPECT_NE(v.message()->body_text.find("sub-node tree missing"), std::string::npos);
  EXPECT_EQ(*v.status(), "Header-only preview - body unreadable for node_id=77");
  EXPECT_NE(v.message()->body_diagnostics.find("open_message FAILED: sub-node tree missing"), std::string::npos);
}

// Unlike the header-only preview, a loading message sets no status and must not read like an
// error.
TEST(MessageViewer, LoadingIsNoFailure) {
  MessageViewer v;
  v.open_loading({"Subj", "Ann <a@x.test>", "Bob", 0, 77}, "");
  ASSERT_NE(v.message(), nullptr);
  EXPECT_EQ(v.message()->subject, "Subj");
  EXPECT_EQ(v.message()->body_text, "Loading message...");
  EXPECT_EQ(v.message()->body_text.find("Could not load"), std::string::npos);
  EXPECT_FALSE(v.status());
}

TEST(MessageViewer, PreviewOfAnAttachment) {
  MessageSource s = sample("With picture");
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                   0, 0, 0, 64, 0, 0, 0, 32};
  s.attachments.push_back({"logo.png", png.size(), "", png});
  // std::nullopt means the bytes are not held, which is a different case from an attachment with
  // an empty byte list.
  s.attachments.push_back({"ole", 0, "", std::nullopt});
  Board jobs;
  MessageViewer v;
  v.open(std::move(s), "", {}, "", "", jobs.place);
  v.request_preview(0);
  std::optional<PreviewResult> r;
  // The decoding runs on the board, so the slot is read repeatedly, for about 2.5 seconds at most.
  for (int i = 0; i < 500 && !r; ++i) {
    r = v.previews()->current();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(r && r->pixels);
  EXPECT_EQ(r->pixels->first, 64);
  EXPECT_EQ(r->pixels->second, 32);
  // Without bytes the answer is put in the slot during the call, so no waiting is needed. The new
  // request also displaces the picture's result, so the message read below belongs to attachment
  // 1.
  v.request_preview(1);
  ASSERT_TRUE(v.previews()->current());
  EXPECT_EQ(v.previews()->current()->message, "No preview for this file type");
}
