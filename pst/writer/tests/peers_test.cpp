// Stores written by the writer, read back by Debian's independent readers
// (readpst and pffexport): folder paths, subjects and attachment names,
// sizes and bytes must be what was written.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "pst/ndb/pst_file.hpp"
#include "pst/writer/fixture.hpp"
#include "pst/writer/tests/nested_message.hpp"

using namespace halvoren::writer;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct Expected {
  std::vector<std::string> lines;
  void add(const std::string& folder, const MessageSpec& m) {
    std::vector<std::string> atts;
    for (const auto& a : m.attachments) {
      atts.push_back(a.file_name + ":" + std::to_string(a.data.size()) + ":" +
                     halvoren::testing::sha256_hex_of(a.data.data(), a.data.size()));
    }
    std::sort(atts.begin(), atts.end());
    std::string line = folder + "\t" + m.subject;
    for (const auto& a : atts) line += "\t" + a;
    lines.push_back(line);
  }
  std::vector<std::string> sorted() const {
    auto s = lines;
    std::sort(s.begin(), s.end());
    return s;
  }
};

std::vector<std::string> peer(const std::string& tool, const fs::path& pst) {
  halvoren::testing::TempDir scratch;
  auto script = halvoren::testing::source_dir() / "pst/writer/tests/tools/peer_summary.py";
  auto r = halvoren::platform::run_process(
      {.program = "/usr/bin/python3", .args = {script.string(), tool, pst.string(), scratch.path().string()},
       .timeout = std::chrono::minutes(5)});
  EXPECT_TRUE(r) << r.error().text;
  if (!r) return {};
  EXPECT_TRUE(r->success()) << r->stderr_text;
  return split_lines(r->stdout_text);
}

// Names the lines only one side has.
void expect_same_lines(const std::string& tool, std::vector<std::string> got, std::vector<std::string> want) {
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  std::vector<std::string> extra, missing;
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
  for (std::size_t i = 0; i < std::min<std::size_t>(extra.size(), 5); ++i) ADD_FAILURE() << tool << " shows: " << extra[i];
  for (std::size_t i = 0; i < std::min<std::size_t>(missing.size(), 5); ++i) ADD_FAILURE() << tool << " lacks: " << missing[i];
  EXPECT_EQ(got.size(), want.size()) << tool;
}

bool peers_installed() {
  return halvoren::platform::is_existing_file("/usr/bin/readpst") &&
         halvoren::platform::is_existing_file("/usr/bin/pffexport");
}

}  // namespace

TEST(WriterPeers, NestedFoldersScriptsRecipientsAndAttachmentEdges) {
  if (!peers_installed()) GTEST_SKIP() << "readpst or pffexport is not installed";
  FixtureStore store;
  store.display_name("Fixture");
  Expected want;
  auto inbox = store.folder("Inbox");
  auto projects = store.folder("Проекты", inbox);
  auto deep = store.folder("深い", projects);
  auto archive = store.folder("Archive");
  const std::vector<std::string> scripts = {"Plain ASCII subject", "Привет, мир", "日本語の件名", "مرحبا بالعالم",
                                            "Ελληνικά θέματα", "Emoji \xF0\x9F\x93\xA7 mail", "Łódź żółć"};
  struct Where { FolderId id; std::string path; };
  const Where folders[] = {{inbox, "Inbox"}, {projects, "Inbox/Проекты"}, {deep, "Inbox/Проекты/深い"},
                           {archive, "Archive"}};
  for (int i = 0; i < 1000; ++i) {
    MessageSpec m;
    m.subject = scripts[i % scripts.size()] + " #" + std::to_string(i);
    m.sender_name = "Sender " + std::to_string(i % 7);
    m.sender_email = "sender" + std::to_string(i % 7) + "@example.com";
    m.body_text = "Body of message " + std::to_string(i);
    m.recipients = {{"To Person", "to@example.com", 1}, {"Cc Person", "cc@example.com", 2},
                    {"Bcc Person", "bcc@example.com", 3}};
    m.display_to = "To Person";
    m.display_cc = "Cc Person";
    const Where& w = folders[i % 4];
    store.message(w.id, m);
    want.add(w.path, m);
  }
  MessageSpec edges;
  edges.subject = "Attachment edges";
  edges.attachments = {{"one.bin", Bytes{0x42}},
                       {"edge.bin", Bytes(8176, 0x5A)},
                       {"edge-plus-one.bin", Bytes(8177, 0x5B)},
                       {"large.bin", Bytes(5u << 20, 0)}};
  for (std::size_t i = 0; i < edges.attachments.back().data.size(); ++i) {
    edges.attachments.back().data[i] = static_cast<std::uint8_t>(i * 31 + (i >> 13));
  }
  edges.body_html = Bytes();
  std::string html = "<html><body>";
  for (int i = 0; i < 20000; ++i) html += "<p>Paragraph " + std::to_string(i) + "</p>";
  html += "</body></html>";
  edges.body_html = Bytes(html.begin(), html.end());
  store.message(archive, edges);
  want.add("Archive", edges);

  halvoren::testing::TempDir t;
  auto path = t / "fixture.pst";
  store.save(path);
  auto opened = halvoren::ndb::open_pst_file(path);
  ASSERT_TRUE(opened) << opened.error().message();

  auto expected = want.sorted();
  expect_same_lines("readpst", peer("readpst", path), expected);
  // Known differences of pffexport (libpff 20180714), seen on these very
  // images while readpst shows every subject as written: it mangles the
  // first character of many non-ASCII subjects (taking it for the MAPI
  // subject-prefix marker: "Привет" shows as "ривет", "日本語" with U+FFFD
  // first) and decodes UTF-16 surrogate pairs wrongly (U+1F4E7 comes out as
  // U+1F0E8). So for pffexport a subject that is not pure ASCII is replaced
  // by a marker on both sides; folders, the number of messages per folder
  // and attachment names and bytes must still match exactly.
  auto normalise = [](std::vector<std::string> lines) {
    for (auto& line : lines) {
      auto tab = line.find('\t');
      auto end = line.find('\t', tab + 1);
      std::string subject = line.substr(tab + 1, end == std::string::npos ? std::string::npos : end - tab - 1);
      bool ascii = std::all_of(subject.begin(), subject.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      if (!ascii) line = line.substr(0, tab + 1) + "(non-ASCII subject)" + (end == std::string::npos ? "" : line.substr(end));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  expect_same_lines("pffexport", normalise(peer("pffexport", path)), normalise(expected));
}

TEST(WriterPeers, EmptyAttachment) {
  if (!peers_installed()) GTEST_SKIP() << "readpst or pffexport is not installed";
  FixtureStore store;
  auto inbox = store.folder("Inbox");
  MessageSpec m;
  m.subject = "Empty attachment";
  m.attachments = {{"empty.txt", {}}};
  store.message(inbox, m);
  halvoren::testing::TempDir t;
  store.save(t / "empty.pst");
  // readpst (0.6.76) leaves zero-length attachments out of its output;
  // pffexport lists them.
  EXPECT_EQ(peer("readpst", t / "empty.pst"), std::vector<std::string>{"Inbox\tEmpty attachment"});
  EXPECT_EQ(peer("pffexport", t / "empty.pst"),
            std::vector<std::string>{"Inbox\tEmpty attachment\tempty.txt:0:"
                                     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"});
}

// Both peers show the attached messages as messages: readpst as message/rfc822
// parts, pffexport as Attachments/Attachment00001/Message00001 folders; each
// level with its subject, body, recipients and files. readpst writes To and
// Cc from the display lists, pffexport lists the recipient tables.
TEST(WriterPeers, AttachedMessagesNested) {
  if (!peers_installed()) GTEST_SKIP() << "readpst or pffexport is not installed";
  FixtureStore store;
  auto inbox = store.folder("Inbox");
  store.message(inbox, halvoren::writer::testing::nested_message());
  halvoren::testing::TempDir t;
  store.save(t / "nested.pst");
  auto sha = [](const std::string& s) { return halvoren::testing::sha256_hex_of(s.data(), s.size()); };
  Bytes inner(20000);
  for (std::size_t i = 0; i < inner.size(); ++i) inner[i] = static_cast<std::uint8_t>(i * 7);
  const std::string inner_file = "inner.bin:20000:" + halvoren::testing::sha256_hex_of(inner.data(), inner.size());
  // The summary shows a long body as its length and the start of its hash.
  const std::string first_body = "9011 chars " + sha("First body " + std::string(9000, 'f')).substr(0, 16);
  expect_same_lines("readpst", peer("readpst-tree", t / "nested.pst"),
                    {"Outer message\tOuter body\tto=Ann cc=\touter.txt:1:" + sha("o"),
                     "Outer message > First attached\t" + first_body + "\tto=Bob cc=Cy\t" + inner_file,
                     "Outer message > First attached > Second attached\tSecond body\tto=Dee cc=\tdeep.txt:4:" +
                         sha("deep")});
  expect_same_lines("pffexport", peer("pffexport-tree", t / "nested.pst"),
                    {"Outer message\tOuter body\tAnn <ann@example.com> To\touter.txt:1:" + sha("o"),
                     "Outer message > First attached\t" + first_body +
                         "\tBob <bob@example.com> To; Cy <cy@example.com> CC\t" + inner_file,
                     "Outer message > First attached > Second attached\tSecond body\tDee <dee@example.com> To"
                     "\tdeep.txt:4:" + sha("deep")});
}

// A folder whose contents table passes the heap's last page (the page
// limit lowered to 6): the later cells go to sub-nodes of the table, and
// both readers still find every message with its subject and attachment.
TEST(WriterPeers, FolderPastItsTableHeapsLastPageIsReadWhole) {
  if (!peers_installed()) GTEST_SKIP() << "readpst or pffexport is not installed";
  FixtureStore store;
  store.writer().set_heap_page_limit(6);
  Expected want;
  auto inbox = store.folder("Inbox");
  for (int i = 0; i < 400; ++i) {
    MessageSpec m;
    m.subject = "Large folder message " + std::to_string(i);
    m.sender_name = "Sender " + std::to_string(i % 9);
    m.display_to = "To " + std::to_string(i);
    m.body_text = std::string(150 + i % 50, static_cast<char>('a' + i % 26));
    if (i % 50 == 7) m.attachments = {{"note" + std::to_string(i) + ".txt", Bytes(100 + i, 0x41)}};
    store.message(inbox, m);
    want.add("Inbox", m);
  }
  halvoren::testing::TempDir t;
  store.save(t / "large.pst");
  auto expected = want.sorted();
  expect_same_lines("readpst", peer("readpst", t / "large.pst"), expected);
  expect_same_lines("pffexport", peer("pffexport", t / "large.pst"), expected);
}
