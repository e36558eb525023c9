// The vision engine started for real, as the test stand-in program of
// tests/vision_stand_in.cpp copied as llama-server into a folder of the
// test's own: its command line, the health probe (healthy after some
// misses, never healthy, exiting at once with its output tail, another
// program answering on its port), the engine and what it started gone
// after a drop and after a SIGKILLed parent; chat replies (plain,
// labelled, fenced, chunked, 503, oversized); pictures sent at 1024x768,
// a 7-s clip as 4 frame requests, a clip whose 3rd of 5 frames times out
// failing whole; no staged file left behind.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "lib/testing/process_tree.hpp"
#include "lib/testing/testing.hpp"
#include "src/local_ai/tests/vision_stand_in_setup.hpp"
#include "src/local_ai/vision/describe.hpp"
#include "src/local_ai/vision/vision_engine.hpp"

namespace halvoren::local_ai {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using StandIn = testing::VisionStandIn;

// Overrides the time-outs for one scope. The override is set through a free function and outlives
// any engine, so the destructor clears it even when an ASSERT leaves the test early. Declare it
// before starting the engine it is meant for.
struct Timeouts {
  explicit Timeouts(VisionTimeouts t) { set_vision_timeouts_for_tests(t); }
  ~Timeouts() { set_vision_timeouts_for_tests(std::nullopt); }
};

// Sets the deadline, the pause and the read time-out; the other fields keep the defaults of
// VisionTimeouts. The 20 ms pause lets many probes fit even into a short deadline.
VisionTimeouts quick(std::chrono::milliseconds deadline, std::chrono::milliseconds read = std::chrono::seconds(300)) {
  VisionTimeouts t;
  t.health_deadline = deadline;
  t.probe_pause = std::chrono::milliseconds(20);
  t.read = read;
  return t;
}

// Runs ffmpeg through the shell. `input` is pasted in unquoted because it holds several arguments,
// while the output path stands in single quotes and so must not contain one. A failure is recorded
// with EXPECT, since ASSERT cannot be used in a function that returns a value.
std::vector<std::uint8_t> made_with_ffmpeg(const fs::path& dir, const std::string& name, const std::string& input) {
  const fs::path out = dir / name;
  EXPECT_EQ(std::system(fmt::format("/usr/bin/ffmpeg -nostdin -loglevel error -y {} '{}'", input, out.string()).c_str()), 0);
  return testing::read_file_bytes(out);
}

TEST(VisionStandIn, StartsOnItsPortAndIsHealthyAfterItsMisses) {
  StandIn s("health=after:3\n");
  auto engine = start_vision_engine(s.setup);
  ASSERT_TRUE(engine) << vision_error_message(engine.error());
  const auto log = s.log();
  ASSERT_FALSE(log.empty());
  // The first log line is the command line, written before any probe. The port is taken from the
  // engine object because it is not fixed beforehand.
  EXPECT_EQ(log[0], fmt::format("args -m {} --mmproj {} --host 127.0.0.1 --port {} -c 8192 -ngl 99", s.setup.model.string(),
                                s.setup.projector.string(), (*engine)->port()));
  // The count is exact: 3 misses and 1 success, with no further probe once the engine is healthy.
  EXPECT_EQ(s.count("health"), 4u) << "three misses, then healthy";
  EXPECT_NE((*engine)->output().text().find("stand-in: listening on 127.0.0.1:"), std::string::npos);
}

TEST(VisionStandIn, WhatEndsAStartThatFails) {
  {
    StandIn s("health=exit\n");
    Timeouts t(quick(std::chrono::minutes(10)));  // stopping at the exit, not at the deadline
    auto r = start_vision_engine(s.setup);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, VisionErrorKind::DidNotStart);
    // The tail holds the last four lines of output, from "line two" to "line five", joined by
    // bars.
    EXPECT_NE(r.error().text.find("exited (exit code 3) before it became healthy - line two | line three | line four | line five"),
              std::string::npos) << r.error().text;
  }
  {
    StandIn s("health=silent\n");
    Timeouts t(quick(std::chrono::minutes(10)));
    auto r = start_vision_engine(s.setup);
    ASSERT_FALSE(r);
    // With no output to quote, the text ends in the fixed phrase kNoEngineOutput, so the message
    // never stops at a bare dash.
    EXPECT_TRUE(r.error().text.ends_with(std::string(" - ") + std::string(kNoEngineOutput))) << r.error().text;
  }
  {
    StandIn s("health=never\n");
    Timeouts t(quick(std::chrono::milliseconds(300)));
    auto r = start_vision_engine(s.setup);
    ASSERT_FALSE(r);
    // The deadline is printed in whole seconds, so 300 ms reads as 0s.
    EXPECT_NE(r.error().text.find("did not become healthy within 0s - "), std::string::npos) << r.error().text;
    EXPECT_NE(r.error().text.find("stand-in: listening on"), std::string::npos) << r.error().text;
  }
  {
    // The stand-in leaves its port alone; a listener of the test's own answers there.
    StandIn s("health=foreign\n");
    Timeouts t(quick(std::chrono::seconds(60)));
    std::thread foreign([&] {
      ASSERT_TRUE(testing::wait_until([&] { return fs::exists(s.file("port")); }));
      int port = 0;
      std::ifstream(s.file("port")) >> port;
      const int l = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ::listen(l, 4);
      const int c = ::accept(l, nullptr, nullptr);
      char buf[1024];
      [[maybe_unused]] auto n = ::recv(c, buf, sizeof buf, 0);
      // The reply is a proper healthy one with a matching length of 15 bytes. The start must still
      // fail, so a good health answer alone is not proof that the engine gave it.
      const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"status\":\"ok\"}";
      // MSG_NOSIGNAL turns a closed connection into an error return; otherwise SIGPIPE could end
      // the whole test program.
      [[maybe_unused]] auto w = ::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
      ::close(c);
      ::close(l);
    });
    auto r = start_vision_engine(s.setup);
    // Joined before the first ASSERT: leaving the block with a joinable thread would call
    // std::terminate, and the thread uses `s` by reference.
    foreign.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("another program answers on 127.0.0.1:")) << r.error().text;
  }
}

TEST(VisionStandIn, EngineAndGrandchildGoneAfterDropAndAfterAKilledParent) {
  StandIn dropped("grandchild=1\n");
  {
    // The engine goes at the end of this block, while `dropped` lives on because its pids file is
    // read further down.
    auto engine = start_vision_engine(dropped.setup);
    ASSERT_TRUE(engine) << vision_error_message(engine.error());
  }
  StandIn killed("grandchild=1\n");
  // A SIGKILLed process runs no destructors, so here the engine and its grandchild must disappear
  // without any clean-up by the parent.
  ASSERT_TRUE(testing::run_then_sigkill([&] {
    static std::unique_ptr<VisionEngine> kept;  // held until this copy is killed
    if (auto e = start_vision_engine(killed.setup)) kept = std::move(*e);
  }, killed.file("pids")));
  for (const StandIn* s : {&dropped, &killed}) {
    const auto [engine, grandchild] = testing::read_pid_pair(s->file("pids"));
    // Both ids must be positive before they are probed, since zero would show that no process had
    // been recorded.
    ASSERT_GT(engine, 0);
    ASSERT_GT(grandchild, 0);
    // Processes end some time after the signal, so this polls instead of checking once.
    EXPECT_TRUE(testing::wait_until([&] { return testing::process_gone(engine) && testing::process_gone(grandchild); }));
  }
}

TEST(VisionStandIn, ChatRepliesAsTheEngineWritesThem) {
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x30, 0x00, 0x40, 0x03, 0, 0, 0};
  const std::string said = "stand-in: jpeg 64x48, 15 bytes, prompt 6 bytes";
  struct Case {
    const char* chat;
    std::expected<VisionResult, std::string> want;
  };
  // The first four differ only in how the same answer is wrapped, and the fenced one also carries
  // text. The 503 case shows that an error body is quoted up to 400 bytes, and the oversized one
  // that reading stops at the limit.
  const std::vector<Case> cases = {
      {"plain", VisionResult{said, ""}},
      {"labelled", VisionResult{said, ""}},
      {"fenced", VisionResult{said, "STAND-IN"}},
      {"chunked", VisionResult{said, ""}},
      {"503", std::unexpected("the engine answered HTTP 503: " + std::string(400, 'b'))},
      {"oversized", std::unexpected(std::string("the engine's reply was larger than the 4194304 byte limit this build will buffer"))},
  };
  for (const Case& c : cases) {
    StandIn s(std::string("chat=") + c.chat + "\n");
    auto engine = start_vision_engine(s.setup);
    ASSERT_TRUE(engine) << vision_error_message(engine.error());
    // The trailing slash is deliberate: a base URL with one slash at its end is accepted.
    auto r = vision_chat_request(fmt::format("http://127.0.0.1:{}/", (*engine)->port()), jpeg, "prompt", 77);
    if (c.want) {
      ASSERT_TRUE(r) << c.chat << ": " << vision_error_message(r.error());
      EXPECT_EQ(*r, *c.want) << c.chat;
    } else {
      ASSERT_FALSE(r) << c.chat;
      EXPECT_EQ(r.error().kind, VisionErrorKind::FailedToAnswer);
      EXPECT_EQ(r.error().text, c.want.error()) << c.chat;
    }
    // Exactly one request is logged for the failing cases too, so a failed reply is not asked for
    // again. The 77 shows that the caller's token limit reaches the engine.
    EXPECT_EQ(s.count("chat 64x48 bytes=15 prompt=6 max_tokens=77"), 1u) << c.chat;
  }
}

TEST(VisionStandIn, PicturesAndVideoFrames) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
  TempDir work;
  // Staging goes into a folder of its own, apart from the sample files in `work`, so that the last
  // check can demand that it be empty.
  testing::ScopedEnv tmp("TMPDIR", (work.path() / "tmp").string());
  fs::create_directories(work.path() / "tmp");
  const fs::path ffmpeg = "/usr/bin/ffmpeg";
  const auto big = made_with_ffmpeg(work.path(), "photo.jpg", "-f lavfi -i testsrc=s=4000x3000 -frames:v 1");
  const auto small = made_with_ffmpeg(work.path(), "small.png", "-f lavfi -i testsrc=s=640x480 -frames:v 1");
  const auto clip7 = made_with_ffmpeg(work.path(), "clip.mkv", "-f lavfi -i testsrc=s=320x240:r=10 -t 7");
  const auto clip10 = made_with_ffmpeg(work.path(), "five.mkv", "-f lavfi -i testsrc=s=320x240:r=10 -t 10");
  {
    StandIn s("chat=labelled\n");
    auto engine = start_vision_engine(s.setup);
    ASSERT_TRUE(engine) << vision_error_message(engine.error());
    auto photo = describe_image(**engine, ffmpeg, big, "photo.jpg");
    ASSERT_TRUE(photo) << vision_error_message(photo.error());
    // 4000x3000 shrinks by 3.90625 on both sides to 1024x768, which keeps the 4:3 shape.
    EXPECT_TRUE(photo->description.starts_with("stand-in: jpeg 1024x768, ")) << photo->description;
    EXPECT_TRUE(photo->description.ends_with(", prompt 1119 bytes")) << photo->description;
    auto scan = describe_image(**engine, ffmpeg, small, "scan");  // no extension: staged as .bin
    ASSERT_TRUE(scan) << vision_error_message(scan.error());
    // A picture already within the bounds keeps its size and is not enlarged.
    EXPECT_TRUE(scan->description.starts_with("stand-in: jpeg 640x480, ")) << scan->description;
    auto frames = describe_video_frames(**engine, ffmpeg, clip7, "clip.mkv", kVideoFrames);
    ASSERT_TRUE(frames) << vision_error_message(frames.error());
    EXPECT_EQ(frames->size(), 4u);
    EXPECT_EQ(s.count("chat 320x240 "), 4u) << "one request a frame";
    // The trailing "bytes=" belongs to the log line's prefix; the one match is the photo, sent
    // once.
    EXPECT_EQ(s.count("chat 1024x768 bytes="), 1u);
    for (const auto& line : s.log()) {
      if (line.starts_with("chat 320x240 ")) {
        EXPECT_TRUE(line.ends_with(" prompt=652 max_tokens=400")) << line;
      }
    }
    // A hundred equal bytes are no picture, so the converter fails and the error is about
    // preparation, not about the engine.
    auto bad = describe_image(**engine, ffmpeg, std::vector<std::uint8_t>(100, 7), "broken.jpg");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, VisionErrorKind::CouldNotPrepare);
  }
  {
    StandIn s("chat=hang:3\n");
    // Only the read time-out is short. The start keeps a generous 180 s, so a slow machine does
    // not fail at the health probe.
    Timeouts t(quick(std::chrono::seconds(180), std::chrono::seconds(2)));
    auto engine = start_vision_engine(s.setup);
    ASSERT_TRUE(engine) << vision_error_message(engine.error());
    auto frames = describe_video_frames(**engine, ffmpeg, clip10, "five.mkv", kVideoFrames);
    // Two frames were answered before the third hung, yet no partial list is returned: the result
    // is the error alone.
    ASSERT_FALSE(frames);
    EXPECT_EQ(frames.error().kind, VisionErrorKind::TimedOut);
    EXPECT_EQ(frames.error().text, "no reply after 2s");
    EXPECT_EQ(s.count("chat 320x240 "), 3u) << "the 4th and 5th frames are never asked about";
  }
  // Checked after both blocks, so it covers the undecodable picture and the timed-out clip as well
  // as the successes.
  EXPECT_TRUE(fs::is_empty(work.path() / "tmp")) << "every private folder is removed";
}

TEST(VisionEngineOutput, BoundedLinesAndTheirTail) {
  EngineOutput out;
  // Blank and white-space lines do not use up places in the tail, so the last four lines with
  // content are quoted.
  for (const char* line : {"one", "", "two", "  ", "three", "four", "", "five", "six", "seven"}) out.append_line(line);
  EXPECT_EQ(out.tail(), "four | five | six | seven");
  EXPECT_EQ(EngineOutput().tail(), kNoEngineOutput);
  EngineOutput big;
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // Each line is 40 + 3 + 3 bytes and a line feed, 47 in all, so a hundred come to 4,700.
  for (int i = 0; i < 100; ++i) big.append_line(std::string(40, 'a') + euro + euro);
  EXPECT_EQ(big.text().size(), 100u * 47u) << "under 8,192 bytes: kept whole";
  // 9,002 bytes: the last 4,096 would start inside a character, so the
  // kept part starts at the next one.
  EngineOutput straddle;
  std::string line;
  for (int i = 0; i < 3000; ++i) line += euro;
  straddle.append_line(line + "b");
  const std::string cut = straddle.text();
  // 3,000 characters of three bytes, the "b" and a line feed make 9,002. The last 4,096 would
  // start at offset 4,906, one byte into a character; the next one starts at 4,908, which leaves
  // 4,094.
  EXPECT_EQ(cut.size(), 4094u);
  EXPECT_EQ(static_cast<unsigned char>(cut[0]), 0xE2u);
  EXPECT_TRUE(cut.ends_with("b\n"));
}

}  // namespace
}  // namespace halvoren::local_ai
