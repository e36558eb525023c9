// The real OST samples: folder names and counts against the recorded libpff
// tree, and per message subject, sender and attachment count against what
// pffexport writes (run here as a black-box peer into a private folder).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "lib/platform/process.hpp"
#include "lib/testing/testing.hpp"
#include "src/evidence/evidence_file.hpp"
#include "src/modern_ost/modern_ost.hpp"

namespace halvoren::modern_ost {
namespace {

namespace fs = std::filesystem;

const char* const kModernSamples[] = {
    "ost/npm-pst-extractor/mtnman1965@outlook.com.ost",
    "ost/npm-pst-extractor/pstextractortest@outlook.com.ost",
};

std::optional<fs::path> sample(const std::string& rel) {
  auto dir = halvoren::testing::samples_dir();
  if (!dir || !fs::exists(*dir / rel)) return std::nullopt;
  return *dir / rel;
}

// Folder path with the characters pffexport cannot put in a file name
// replaced, so both sides compare alike.
std::string norm(std::string s) {
  for (char& c : s)
    if (std::string_view("~/\\:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

struct Item {
  std::string folder;
  std::string subject;
  std::string sender;
  std::size_t attachments = 0;
  auto operator<=>(const Item&) const = default;
};

std::string describe(const Item& i) {
  return i.folder + " | " + i.subject + " | " + i.sender + " | " + std::to_string(i.attachments);
}

struct Walk {
  std::vector<std::tuple<std::string, std::uint64_t, std::size_t>> folders;  // path, msgs, atts
  std::multiset<Item> items;
  std::map<std::uint32_t, std::string> classes;
  std::size_t has_attachments_mismatches = 0;
};

Walk walk(const ModernOst& ost) {
  Walk w;
  std::vector<std::string> stack;
  for (const auto& f : modern_ost_folder_tree(ost)) {
    stack.resize(f.depth);
    const bool nameless_root = f.depth == 0 && f.name.starts_with("0x");
    stack.push_back(nameless_root ? "(root)" : f.name);
    std::string path;
    for (std::size_t i = 1; i < stack.size(); ++i) path += (i > 1 ? "/" : "") + norm(stack[i]);
    std::size_t atts = 0;
    if (auto rows = modern_ost_folder_rows(ost, f.node_id)) {
      for (const auto& r : *rows) {
        auto m = modern_ost_read_message(ost, r.node_id);
        const std::size_t n = modern_ost_attachments(ost, r.node_id).size();
        atts += n;
        if (r.has_attachments != (n > 0)) ++w.has_attachments_mismatches;
        Item it{path, m ? m->subject : "(unreadable)", m ? m->sender_name : "", n};
        w.items.insert(it);
        if (m) w.classes[r.node_id] = m->message_class;
      }
    }
    w.folders.emplace_back(path.empty() ? "(root)" : path, f.message_count, atts);
  }
  return w;
}

// The recorded libpff tree: "<indent>name\tN msgs\tM atts".
std::vector<std::tuple<std::string, std::uint64_t, std::size_t>> libpff_tree(const fs::path& file) {
  std::vector<std::tuple<std::string, std::uint64_t, std::size_t>> out;
  std::ifstream in(file);
  std::string line;
  std::vector<std::string> stack;
  while (std::getline(in, line)) {
    std::size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') ++indent;
    std::istringstream cells(line.substr(indent));
    std::string name, msgs, atts;
    std::getline(cells, name, '\t');
    std::getline(cells, msgs, '\t');
    std::getline(cells, atts, '\t');
    stack.resize(indent / 2);
    stack.push_back(name);
    std::string path;
    for (std::size_t i = 1; i < stack.size(); ++i) path += (i > 1 ? "/" : "") + norm(stack[i]);
    out.emplace_back(path.empty() ? "(root)" : path, std::stoull(msgs), std::stoull(atts));
  }
  return out;
}

// Reads "Key:\t\t\tvalue" from the first section of a pffexport item file.
std::map<std::string, std::string> item_fields(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  std::string line;
  int sections = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.back() == ':' && line.find('\t') == std::string::npos) {
      if (++sections > 1) break;
      continue;
    }
    auto colon = line.find(":\t");
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of('\t'));
    out.emplace(line.substr(0, colon), value);
  }
  return out;
}

std::multiset<Item> pffexport_items(const fs::path& export_root) {
  std::multiset<Item> out;
  static const std::regex item_dir(R"(([A-Za-z]+)\d{5})");
  for (auto it = fs::recursive_directory_iterator(export_root); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_directory()) continue;
    const std::string leaf = it->path().filename().string();
    std::smatch m;
    if (!std::regex_match(leaf, m, item_dir)) continue;
    if (it->path().parent_path().filename() == "Attachments") {
      it.disable_recursion_pending();
      continue;
    }
    fs::path meta = it->path() / (m[1].str() + ".txt");
    if (!fs::exists(meta)) meta = it->path() / "OutlookHeaders.txt";
    auto fields = item_fields(meta);
    Item item;
    item.folder = fs::relative(it->path().parent_path(), export_root).generic_string();
    if (item.folder == ".") item.folder.clear();
    item.subject = fields.contains("Subject") ? fields["Subject"] : "(no subject)";
    item.sender = fields.contains("Sender name") ? fields["Sender name"] : "";
    if (fs::exists(it->path() / "Attachments"))
      for ([[maybe_unused]] const auto& a : fs::directory_iterator(it->path() / "Attachments")) ++item.attachments;
    out.insert(item);
    it.disable_recursion_pending();
  }
  return out;
}

TEST(ModernOstSamples, OlderLayoutsAreRefused) {
  struct Case {
    const char* rel;
    const char* text;
  } cases[] = {
      // Unicode OST with 512-byte pages: the store reader's, not this one's.
      {"ost/aspose/SampleOstFile.ost", "Not a modern OST: wMagicClient=0x4F53 wVer=23"},
      // A PST under an .ost name.
      {"ost/aspose/test.ost", "Not a modern OST: wMagicClient=0x4D53 wVer=23"},
  };
  for (const auto& c : cases) {
    auto path = sample(c.rel);
    if (!path) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
    auto snap = halvoren::testing::EvidenceSnapshot::take(*path);
    auto o = open_modern_ost(**evidence::EvidenceFile::open(*path));
    ASSERT_FALSE(o);
    EXPECT_EQ(modern_ost_error_text(o.error()), c.text);
    snap.expect_unchanged();
  }
}

TEST(ModernOstSamples, FolderTreeMatchesLibpff) {
  for (const char* rel : kModernSamples) {
    auto path = sample(rel);
    if (!path) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
    const std::string ref_name = std::regex_replace(std::string(rel), std::regex("/"), "__") + ".libpff-tree.txt";
    auto ref = *halvoren::testing::samples_dir() / "reference/pst-ost-folder-trees" / ref_name;
    ASSERT_TRUE(fs::exists(ref)) << ref;
    auto snap = halvoren::testing::EvidenceSnapshot::take(*path);
    auto o = open_modern_ost(**evidence::EvidenceFile::open(*path));
    ASSERT_TRUE(o) << modern_ost_error_text(o.error());
    EXPECT_TRUE(o->warnings.empty());
    auto ours = walk(*o).folders;
    auto theirs = libpff_tree(ref);
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs) << rel;
    EXPECT_EQ(walk(*o).has_attachments_mismatches, 0u) << rel;
    if (ours != theirs) {
      std::vector<std::tuple<std::string, std::uint64_t, std::size_t>> a, b;
      std::set_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(), std::back_inserter(a));
      std::set_difference(theirs.begin(), theirs.end(), ours.begin(), ours.end(), std::back_inserter(b));
      for (auto& [p, m, n] : a) ADD_FAILURE() << "only ours: " << p << " " << m << " " << n;
      for (auto& [p, m, n] : b) ADD_FAILURE() << "only libpff: " << p << " " << m << " " << n;
    }
    snap.expect_unchanged();
  }
}

TEST(ModernOstSamples, DataBlockBeginningWithOneIsData) {
  // An attachment rendering (a Windows metafile, bytes 01 00 09 00) in a
  // sub-node: an ordinary data block whose first byte is 0x01 is data, not
  // an XBLOCK; only internal block ids carry data trees.
  auto path = sample(kModernSamples[1]);
  if (!path) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  auto o = open_modern_ost(**evidence::EvidenceFile::open(*path));
  ASSERT_TRUE(o);
  const ModernOstNodeEntry* msg = o->find_node(0x202864);
  ASSERT_TRUE(msg);
  auto data = modern_ost_find_subnode(*o, msg->subnode_bid, 0xC71F);
  ASSERT_TRUE(data) << modern_ost_error_text(data.error());
  ASSERT_TRUE(*data);
  ASSERT_EQ((*data)->size(), 3512u);
  EXPECT_EQ((**data)[0], 0x01);
  EXPECT_EQ((**data)[2], 0x09);
  EXPECT_EQ(modern_ost_attachments(*o, 0x202864).size(), 3u);
}

// Where this reader and pffexport differ on a real file, and why. libpff's
// own per-folder counts (FolderTreeMatchesLibpff) agree with this reader in
// every case below.
enum class Difference {
  // pffexport writes no item for these message classes (IPM.AbchPerson,
  // IPM.Network): they are listed by the contents table and counted by libpff.
  NotWrittenByPffexport,
  // pffexport writes meeting-request items without their Attachments folder;
  // the attachments are in the message's attachment table (libpff counts them).
  AttachmentsNotWrittenByPffexport,
};
struct KnownDifference {
  const char* sample;
  const char* folder;
  const char* subject;
  Difference kind;
  int count;  // how many messages of that folder and subject
};
const char kMtnman[] = "ost/npm-pst-extractor/mtnman1965@outlook.com.ost";
const char kPstTest[] = "ost/npm-pst-extractor/pstextractortest@outlook.com.ost";
const KnownDifference kDifferences[] = {
    {kMtnman, "Root - Mailbox/IPM_SUBTREE/MeContact", "(no subject)", Difference::NotWrittenByPffexport, 1},
    {kMtnman, "Root - Mailbox/IPM_SUBTREE/PersonMetadata", "(no subject)", Difference::NotWrittenByPffexport, 14},
    {kPstTest, "Root - Mailbox/IPM_SUBTREE/Deleted Items",
     "Invitation: meeting from Ed @ Fri Aug 13, 2021 4pm - 4:30pm (MDT) (pstextractortest@outlook.com)",
     Difference::AttachmentsNotWrittenByPffexport, 1},
    {kPstTest, "Root - Mailbox/IPM_SUBTREE/Inbox",
     "Accepted: meeting with attachments (jpg, pdf, text) @ Tue Aug 24, 2021 11am - 12pm (MDT) (Pst Extractor)",
     Difference::AttachmentsNotWrittenByPffexport, 1},
    {kPstTest, "Root - Mailbox/IPM_SUBTREE/Inbox",
     "Invitation: meeting with attachments @ Tue Aug 17, 2021 (pstextractortest@outlook.com)",
     Difference::AttachmentsNotWrittenByPffexport, 1},
    {kPstTest, "Root - Mailbox/IPM_SUBTREE/Inbox",
     "Invitation: unanswered meeting @ Sat Aug 14, 2021 (pstextractortest@outlook.com)",
     Difference::AttachmentsNotWrittenByPffexport, 1},
    {kPstTest, "Root - Mailbox/IPM_SUBTREE/Sent Items", "meeting with attachments (jpg, pdf, text)",
     Difference::AttachmentsNotWrittenByPffexport, 1},
};

// pffexport's item export of `file` into `dir`/out.export.
bool pffexport_items_into(const fs::path& pffexport, const fs::path& file, const fs::path& dir) {
  platform::ProcessSpec spec;
  spec.program = pffexport;
  spec.args = {"-q", "-m", "items", "-t", (dir / "out").string(), file.string()};
  spec.working_dir = dir;
  spec.timeout = std::chrono::minutes(2);
  auto run = platform::run_process(spec);
  return run && run->success();
}

TEST(ModernOstSamples, MessagesMatchPffexport) {
  const fs::path pffexport = "/usr/bin/pffexport";
  if (!fs::exists(pffexport)) GTEST_SKIP() << "pffexport (pff-tools) is not installed";
  for (const char* rel : kModernSamples) {
    auto path = sample(rel);
    if (!path) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
    auto snap = halvoren::testing::EvidenceSnapshot::take(*path);
    halvoren::testing::TempDir tmp;
    ASSERT_TRUE(pffexport_items_into(pffexport, *path, tmp.path())) << rel;
    auto theirs = pffexport_items(tmp / "out.export");
    auto o = open_modern_ost(**evidence::EvidenceFile::open(*path));
    ASSERT_TRUE(o) << modern_ost_error_text(o.error());
    auto w = walk(*o);
    EXPECT_GT(w.items.size(), 40u);
    std::vector<Item> only_ours, only_theirs;
    std::set_difference(w.items.begin(), w.items.end(), theirs.begin(), theirs.end(),
                        std::back_inserter(only_ours));
    std::set_difference(theirs.begin(), theirs.end(), w.items.begin(), w.items.end(),
                        std::back_inserter(only_theirs));
    auto take = [](std::vector<Item>& list, const KnownDifference& k, bool zero_attachments) {
      auto it = std::find_if(list.begin(), list.end(), [&](const Item& i) {
        return i.folder == k.folder && i.subject == k.subject && (!zero_attachments || i.attachments == 0);
      });
      if (it == list.end()) return false;
      list.erase(it);
      return true;
    };
    for (const auto& k : kDifferences) {
      if (std::string_view(k.sample) != rel) continue;
      for (int n = 0; n < k.count; ++n) {
        EXPECT_TRUE(take(only_ours, k, false)) << rel << ": listed difference not seen: " << k.subject;
        if (k.kind == Difference::AttachmentsNotWrittenByPffexport) {
          EXPECT_TRUE(take(only_theirs, k, true)) << rel << ": listed difference not seen: " << k.subject;
        }
      }
    }
    for (const auto& i : only_ours) ADD_FAILURE() << rel << ": only ours: " << describe(i);
    for (const auto& i : only_theirs) ADD_FAILURE() << rel << ": only pffexport: " << describe(i);
    snap.expect_unchanged();
  }
}

// Every HTML body pffexport writes (Message.html, the stored bytes as they
// are), decoded by Python with the charset the HTML itself declares, is an
// HTML body this reader gives for the same file: a body in UTF-8 is never
// read as Windows-1252 ("11am â€“ 12pm" where the meeting text has an en
// dash), nor one in Windows-1252 as UTF-8.
TEST(ModernOstSamples, HtmlBodiesEqualPffexportsDecodedByTheirOwnCharset) {
  const fs::path pffexport = "/usr/bin/pffexport", python = "/usr/bin/python3";
  if (!fs::exists(pffexport) || !fs::exists(python)) GTEST_SKIP() << "pffexport or python3 is not installed";
  for (const char* rel : kModernSamples) {
    auto path = sample(rel);
    if (!path) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
    halvoren::testing::TempDir tmp;
    ASSERT_TRUE(pffexport_items_into(pffexport, *path, tmp.path())) << rel;
    platform::ProcessSpec py;
    py.program = python;
    py.args = {"-c",
               "import pathlib, re, sys\n"
               "for p in pathlib.Path(sys.argv[1]).rglob('Message.html'):\n"
               "    b = p.read_bytes()\n"
               "    m = re.search(rb'charset=\"?([A-Za-z0-9_-]+)', b)\n"
               "    (p.parent / 'Message.html.utf8').write_text(b.decode(m.group(1).decode() if m else 'utf-8'), encoding='utf-8')\n",
               (tmp / "out.export").string()};
    py.timeout = std::chrono::minutes(1);
    auto decoded = platform::run_process(py);
    ASSERT_TRUE(decoded && decoded->success()) << rel;
    std::vector<fs::path> theirs;
    for (const auto& e : fs::recursive_directory_iterator(tmp / "out.export"))
      if (e.is_regular_file() && e.path().filename() == "Message.html.utf8") theirs.push_back(e.path());
    ASSERT_FALSE(theirs.empty()) << rel;
    auto o = open_modern_ost(**evidence::EvidenceFile::open(*path));
    ASSERT_TRUE(o) << modern_ost_error_text(o.error());
    std::set<std::string> ours;
    for (const auto& f : modern_ost_folder_tree(*o))
      if (auto rows = modern_ost_folder_rows(*o, f.node_id))
        for (const auto& r : *rows)
          if (auto m = modern_ost_read_message(*o, r.node_id); m && !m->html_body.empty()) ours.insert(m->html_body);
    for (const auto& t : theirs) {
      const auto b = halvoren::testing::read_file_bytes(t);
      EXPECT_TRUE(ours.contains(std::string(b.begin(), b.end()))) << rel << ": " << fs::relative(t, tmp.path());
    }
  }
}

}  // namespace
}  // namespace halvoren::modern_ost
