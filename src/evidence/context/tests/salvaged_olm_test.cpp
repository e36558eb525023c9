// Copies of the sample OLM archive cut short (its central directory gone,
// and cut further inside its members) are salvaged when opened, and every
// reader of the evidence source reads a salvaged message as the window
// does: the whole-source walks of the reports, exports and searches, the
// summaries and attachment names of the scans, each attachment's bytes.
// The attachments that lie wholly before the cut equal, by SHA-256, the
// members Python's zipfile reads from the intact archive; the folders are
// the archive's own under "RECOVERED".
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>

#include "lib/integrity/hashing.hpp"
#include "lib/testing/testing.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"

using namespace halvoren::evidence;
namespace fs = std::filesystem;

namespace {

// What zipfile reads of the intact archive: per message member (keyed as
// the salvage names it, "Local/Outlook2 PST/Inbox/message_00002.xml"), the
// byte where its data end, and its attachments in the XML's order with the
// end of their member's data and the SHA-256 of its bytes.
struct PeerAttachment {
  std::string name;
  std::uint64_t end = 0;
  std::string sha256;
};
struct PeerMessage {
  std::uint64_t end = 0;
  std::vector<PeerAttachment> attachments;
};

std::map<std::string, PeerMessage> peer_members(const fs::path& olm, const fs::path& tmp, std::uint64_t& directory) {
  const fs::path script = tmp / "peer.py";
  std::ofstream(script) << R"(import zipfile, hashlib, sys, xml.etree.ElementTree as ET
z = zipfile.ZipFile(sys.argv[1])
data = open(sys.argv[1], 'rb').read()
def end(i):
    h = i.header_offset
    n = int.from_bytes(data[h + 26:h + 28], 'little'); e = int.from_bytes(data[h + 28:h + 30], 'little')
    return h + 30 + n + e + i.compress_size
out = open(sys.argv[2], 'w')
out.write('dir\t%d\n' % z.start_dir)
for i in z.infolist():
    last = i.filename.split('/')[-1]
    if not (last.startswith('message_') and last.endswith('.xml')): continue
    parts = i.filename.split('/')
    k = parts.index('com.microsoft.__Messages')
    account = 'Local' if k == 0 else (parts[1] if parts[0] == 'Accounts' else '/'.join(parts[:k]))
    key = '/'.join([account] + parts[k + 1:])
    out.write('m\t%s\t%d\n' % (key, end(i)))
    for a in ET.fromstring(z.read(i)).iter('messageAttachment'):
        url = a.get('OPFAttachmentURL')
        m = z.getinfo(url)
        out.write('a\t%s\t%d\t%s\n' % (a.get('OPFAttachmentName', '(unnamed)'), end(m), hashlib.sha256(z.read(m)).hexdigest()))
)";
  const fs::path list = tmp / "peer.txt";
  const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + olm.string() + "' '" + list.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::map<std::string, PeerMessage> out;
  PeerMessage* at = nullptr;
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    for (std::size_t b = 0;;) {
      const auto e = line.find('\t', b);
      f.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
      if (e == std::string::npos) break;
      b = e + 1;
    }
    if (f[0] == "dir") directory = std::stoull(f[1]);
    if (f[0] == "m") at = &(out[f[1]] = PeerMessage{std::stoull(f[2]), {}});
    if (f[0] == "a" && at) at->attachments.push_back({f[1], std::stoull(f[2]), f[3]});
  }
  return out;
}

std::string sha256_of_stream(AttachmentStream& s, std::string& error) {
  std::vector<std::uint8_t> all;
  for (;;) {
    auto b = s.next();
    if (!b) {
      error = evidence_error_text(b.error());
      return {};
    }
    if (b->empty()) break;
    all.insert(all.end(), b->begin(), b->end());
  }
  return halvoren::integrity::sha256_hex(all);
}

}  // namespace

TEST(SalvagedOlm, EveryReaderOfTheSourceReadsWhatTheWindowShows) {
  auto dir = halvoren::testing::samples_dir();
  if (!dir || !fs::exists(*dir / "olm/aspose/SampleOLM.olm")) GTEST_SKIP() << "olm/aspose/SampleOLM.olm is not in the samples";
  const fs::path olm = *dir / "olm/aspose/SampleOLM.olm";
  halvoren::testing::TempDir tmp;
  std::uint64_t directory = 0;
  const auto peer = peer_members(olm, tmp.path(), directory);
  ASSERT_EQ(peer.size(), 22u);
  std::ifstream in(olm, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  for (const std::uint64_t cut : {directory, std::uint64_t{849000}, std::uint64_t{600000}}) {
    SCOPED_TRACE(fmt::format("cut at {}", cut));
    const fs::path copy = tmp.path() / fmt::format("cut-{}.olm", cut);
    std::ofstream(copy, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(cut));
    std::set<std::string> want;  // the messages whose member lies before the cut
    for (const auto& [key, m] : peer)
      if (m.end <= cut) want.insert("RECOVERED/" + key);

    testing_support::SettledEvidence ev(copy);
    ASSERT_TRUE(ev.context.loose().folder);
    auto src = ev.source();
    ASSERT_TRUE(src);
    std::set<std::string> walked;
    std::size_t attachments_read = 0;
    const WalkSummary w = walk_opened_messages(
        *src,
        [&](std::size_t folder, const SourceRow& row, const halvoren::reading_pane::MessageSource& opened) {
          // The folder is the archive's own, under RECOVERED.
          const std::string folder_path = source_folder_path(*src, folder);
          EXPECT_EQ(folder_path + "/" + row.rel_path.substr(row.rel_path.rfind('/') + 1),
                    copy.filename().string() + "/" + row.rel_path);
          walked.insert(row.rel_path);
          auto summary = src->message_summary(row.id);
          EXPECT_TRUE(summary) << row.rel_path;
          auto names = src->attachment_names(row.id);
          ASSERT_TRUE(names) << row.rel_path;
          const auto p = peer.find(row.rel_path.substr(std::string("RECOVERED/").size()));
          ASSERT_NE(p, peer.end()) << row.rel_path;
          ASSERT_EQ(names->size(), p->second.attachments.size()) << row.rel_path;
          EXPECT_EQ(opened.attachments.size(), p->second.attachments.size()) << row.rel_path;
          for (std::size_t i = 0; i < names->size(); ++i) {
            const PeerAttachment& pa = p->second.attachments[i];
            EXPECT_EQ((*names)[i], pa.name) << row.rel_path;
            auto stream = src->open_attachment(row.id, i);
            if (pa.end > cut) {
              // Its member is cut off: no bytes, and said so.
              EXPECT_FALSE(stream) << row.rel_path << " " << pa.name;
              continue;
            }
            ASSERT_TRUE(stream) << row.rel_path << " " << pa.name << ": " << evidence_error_text(stream.error());
            std::string error;
            EXPECT_EQ(sha256_of_stream(*stream, error), pa.sha256) << row.rel_path << " " << pa.name << error;
            ++attachments_read;
          }
        },
        halvoren::platform::CancelFlag());
    EXPECT_EQ(w.messages, want.size());
    EXPECT_EQ(w.messages_not_opened, 0u);
    EXPECT_EQ(walked, want);
    if (cut == directory) {
      EXPECT_EQ(w.messages, 22u);
      EXPECT_EQ(attachments_read, 38u);
    }
    if (cut == 849000) EXPECT_EQ(w.messages, 8u);
  }
}
