// The media index of a folder of loose messages, built by the same job the
// gallery starts, on a folder the test writes: a clip named .MP4 is a
// video (not audio that needs converting, which also knows mp4), a picture
// whose name has no extension is known by its first bytes, a file that is
// no message is only an unreadable line (not a message seen), and with no
// analysed set nothing is marked analysed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/integrity/hashing.hpp"
#include "lib/testing/testing.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "pst/writer/fixture.hpp"
#include "src/media/media_index_job.hpp"
#include "src/media/media_preview.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::media {
namespace {

namespace fs = std::filesystem;

std::string base64(const std::string& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s : {18, 12, 6, 0}) out.push_back(abc[(v >> s) & 63]);
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(abc[(v >> 18) & 63]);
    out.push_back(abc[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? abc[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

void write_eml(const fs::path& path, const std::string& subject, const std::string& name, const std::string& type,
               const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << "From: Ann Example <ann@example.com>\r\nTo: bob@example.com\r\nSubject: " << subject
    << "\r\nDate: Tue, 03 Mar 2020 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
       "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
       "--b1\r\nContent-Type: "
    << type << "\r\nContent-Disposition: attachment; filename=\"" << name
    << "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    << base64(bytes) << "\r\n--b1--\r\n";
}

// Opens `folder` in `context` and indexes it with the gallery's job.
MediaIndex index_in(evidence::EvidenceContext& context, shell::JobBoard& board, const fs::path& folder) {
  context.set_job_board(&board);
  context.open(folder);
  if (context.loose().pending_email_folder) loose::start_email_folder_scan(context.loose(), true);
  evidence::testing_support::settle(context);
  EXPECT_TRUE(context.kind());
  MediaIndexJob job;
  job.start(context, &board, nullptr, {{}, false});
  for (int i = 0; i < 60000 && job.indexing(); ++i) {
    job.update();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(job.index()) << job.status().text();
  return job.index().value_or(MediaIndex{});
}

MediaIndex index_of_folder(const fs::path& folder) {
  shell::JobBoard board;
  evidence::EvidenceContext context;
  return index_in(context, board, folder);
}

TEST(LooseMediaIndex, KindsByNameAndBytesAndAMessageThatDoesNotOpen) {
  halvoren::testing::TempDir dir, appdata;
  halvoren::testing::ScopedEnv local("LOCALAPPDATA", appdata.path().string());
  const std::string mp4 = std::string("\0\0\0\x18" "ftypisom", 12) + std::string(200, 'v');
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10) + std::string(300, 'j');
  write_eml(dir.path() / "a.eml", "The clip", "clip.MP4", "video/mp4", mp4);
  write_eml(dir.path() / "b.eml", "The scan", "scan", "application/octet-stream", jpeg);
  write_eml(dir.path() / "c.eml", "The notes", "notes.txt", "text/plain", "plain words, no media");
  {
    std::ofstream broken(dir.path() / "d.msg", std::ios::binary);
    broken << "this is no compound file";
  }

  const MediaIndex index = index_of_folder(dir.path());
  struct Want {
    std::string filename;
    MediaKind kind;
    std::string bytes;
  };
  const Want want[] = {{"clip.MP4", MediaKind::Video, mp4}, {"scan", MediaKind::Image, jpeg}};
  ASSERT_EQ(index.items.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].filename);
    const auto at = std::find_if(index.items.begin(), index.items.end(),
                                 [&](const MediaItem& m) { return m.filename == want[i].filename; });
    ASSERT_NE(at, index.items.end());
    const MediaItem& item = *at;
    EXPECT_EQ(item.kind, want[i].kind);
    EXPECT_EQ(item.bytes, want[i].bytes.size());
    EXPECT_EQ(item.sha256, integrity::sha256_hex(want[i].bytes));
    EXPECT_NE(item.sender.find("Ann Example"), std::string::npos) << item.sender;
    EXPECT_FALSE(item.analysed);
  }
  // The broken file is an unreadable line (its folder's count of messages
  // not read), and not a message seen.
  ASSERT_EQ(index.unreadable.size(), 1u);
  EXPECT_EQ(index.unreadable[0],
            dir.path().filename().string() + ": 1 messages not read (what it holds was NOT examined)");
  EXPECT_EQ(index.messages_seen, 3u);
}

}  // namespace
// Why an item's bytes cannot be had, in the loader's words: a message no
// longer in the loaded folder, an attachment past its message's list; in an
// archive, a message that cannot be located and an attachment that does not
// read; and an item of the folder once an archive is open in its place,
// refused without opening the archive (its row id would name a message of
// the archive).
TEST(LooseMediaIndex, TheLoaderSaysWhichPartIsMissing) {
  halvoren::testing::TempDir dir, appdata;
  halvoren::testing::ScopedEnv local("LOCALAPPDATA", appdata.path().string());
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10) + std::string(300, 'j');
  write_eml(dir.path() / "b.eml", "The scan", "scan.jpg", "image/jpeg", jpeg);
  shell::JobBoard board;
  evidence::EvidenceContext context;
  const MediaIndex index = index_in(context, board, dir.path());
  ASSERT_EQ(index.items.size(), 1u);
  EXPECT_EQ(index.items[0].evidence, context.generation());
  SourceCache cache{context.source_opener(), nullptr, std::nullopt, context.generation()};
  MediaItem item = index.items[0];
  const auto bytes = load_media_bytes(item, cache);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), jpeg);
  item.attach = 5;
  EXPECT_EQ(load_media_bytes(item, cache).error(), "The attachment could not be read from its message.");
  item.node_id = 77;
  EXPECT_EQ(load_media_bytes(item, cache).error(), "The message is no longer in the loaded folder.");

  writer::FixtureStore fx;
  const auto inbox = fx.folder("Inbox");
  fx.message(inbox, {.subject = "one", .attachments = {{.file_name = "a.jpg", .data = {jpeg.begin(), jpeg.end()}}}});
  const fs::path pst = dir.path() / "one.pst";
  fx.save(pst);
  context.open(pst);
  evidence::testing_support::settle(context);
  ASSERT_NE(index.items[0].evidence, context.generation());
  int opened = 0;
  SourceCache store_cache{[&, opener = context.source_opener()] { return ++opened, opener(); }, nullptr, std::nullopt,
                          context.generation()};
  EXPECT_EQ(load_media_bytes(index.items[0], store_cache).error(), "This item does not belong to the open evidence.");
  EXPECT_EQ(opened, 0);
  MediaItem missing;
  missing.evidence = context.generation();
  missing.node_id = 0x7FFFFFE4;  // no such node
  EXPECT_TRUE(load_media_bytes(missing, store_cache).error().starts_with("Locate message: "));
  EXPECT_EQ(opened, 1);
}

}  // namespace halvoren::media
