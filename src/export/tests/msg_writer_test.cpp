// The MSG writer: its layout as a table of cases, version 4 with
// 4096-byte sectors, the sender a reader needs, attachments streamed whole
// or the message refused; read back by our reader and by msgconvert.
#include <gtest/gtest.h>

#include <gsf/gsf.h>

#include <algorithm>

#include <fmt/format.h>

#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "src/export/msg_writer.hpp"
#include "src/export/tests/export_test_support.hpp"
#include "src/loose/msg.hpp"

namespace halvoren::exports {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The streams of a compound file by path ("a/b"), through libgsf.
std::optional<Bytes> stream_of(const Bytes& file, const std::string& path) {
  gsf_init();
  GsfInput* in = gsf_input_memory_new(file.data(), static_cast<gsf_off_t>(file.size()), FALSE);
  GError* err = nullptr;
  GsfInfile* ole = gsf_infile_msole_new(in, &err);
  g_object_unref(in);
  if (!ole) {
    if (err) g_error_free(err);
    return std::nullopt;
  }
  std::optional<Bytes> out;
  if (GsfInput* s = gsf_infile_child_by_vname(ole, path.substr(0, path.find('/')).c_str(),
                                              path.find('/') == std::string::npos ? nullptr
                                                                                  : path.substr(path.find('/') + 1).c_str(),
                                              nullptr)) {
    Bytes b(static_cast<std::size_t>(gsf_input_size(s)));
    if (b.empty() || gsf_input_read(s, b.size(), b.data())) out = b;
    g_object_unref(s);
  }
  g_object_unref(ole);
  return out;
}

bodies::StreamedAttachment attachment(std::string name, std::shared_ptr<Bytes> data, std::size_t block = 4096,
                                      std::optional<std::size_t> fail_at = std::nullopt) {
  auto pos = std::make_shared<std::size_t>(0);
  auto calls = std::make_shared<std::size_t>(0);
  return {std::move(name), [=]() -> std::expected<Bytes, std::string> {
            if (fail_at && (*calls)++ == *fail_at) return std::unexpected(std::string("a data block did not read"));
            const std::size_t n = std::min(block, data->size() - *pos);
            Bytes b(data->begin() + static_cast<std::ptrdiff_t>(*pos), data->begin() + static_cast<std::ptrdiff_t>(*pos + n));
            *pos += n;
            return b;
          }};
}

std::uint32_t u32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

TEST(MsgWriter, LayoutCases) {
  // An empty message: six root strings of length 0, no fixed entry.
  bodies::MessageFields empty;
  MsgOutcome e = write_msg(empty, {}, {});
  ASSERT_FALSE(e.bytes.empty());
  EXPECT_TRUE(e.complete);
  EXPECT_EQ(e.bytes[0x1A], 4);     // major version 4
  EXPECT_EQ(e.bytes[0x1E], 0x0C);  // 4096-byte sectors
  const auto props = stream_of(e.bytes, "__properties_version1.0");
  ASSERT_TRUE(props);
  EXPECT_EQ(props->size(), 32u + 16u * 6u);
  for (const char* id : {"001A", "0037", "0042", "0E04", "0E03", "1000"}) {
    const auto s = stream_of(e.bytes, fmt::format("__substg1.0_{}001F", id));
    ASSERT_TRUE(s) << id;
    EXPECT_EQ(s->size(), id == std::string("001A") ? 16u : 0u) << id;
  }
  EXPECT_TRUE(stream_of(e.bytes, "__nameid_version1.0"));  // the empty named-property storage

  // A subject above U+FFFF is a surrogate pair; eleven attachments, the
  // eleventh in storage 0000000A; a 0-byte one stays complete; the header
  // counts the attachments; the sender as name, SMTP and address.
  bodies::MessageFields f;
  f.subject = "a\U0001F600";
  f.from = "Ann <ann@example.org>";
  f.date = 133000000000000000;
  std::vector<bodies::StreamedAttachment> atts;
  for (int i = 0; i < 11; ++i)
    atts.push_back(attachment(fmt::format("f{}.bin", i), std::make_shared<Bytes>(i == 0 ? 0 : 5000 * i, 0x41 + i)));
  MsgOutcome m = write_msg(f, {"Ann", "ann@example.org"}, atts);
  ASSERT_FALSE(m.bytes.empty());
  EXPECT_TRUE(m.complete);
  EXPECT_EQ(stream_of(m.bytes, "__substg1.0_0037001F")->size(), 6u);
  EXPECT_EQ(*stream_of(m.bytes, "__substg1.0_0C1E001F"), (Bytes{'S', 0, 'M', 0, 'T', 0, 'P', 0}));
  const auto mp = *stream_of(m.bytes, "__properties_version1.0");
  EXPECT_EQ(u32(mp, 12), 11u);  // next attachment id
  EXPECT_EQ(u32(mp, 20), 11u);  // attachment count
  EXPECT_EQ(mp.size(), 32u + 16u * 10u);  // the submit time, nine strings
  const auto last = stream_of(m.bytes, "__attach_version1.0_#0000000A/__substg1.0_37010102");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, Bytes(50000, 0x41 + 10));
  EXPECT_EQ(stream_of(m.bytes, "__attach_version1.0_#00000000/__substg1.0_37010102")->size(), 0u);
  EXPECT_EQ(stream_of(m.bytes, "__attach_version1.0_#00000001/__properties_version1.0")->size(), 72u);

  // Our reader reads it back.
  auto parsed = loose::parse_msg_bytes(m.bytes, std::nullopt);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->subject, f.subject);
  EXPECT_EQ(parsed->from_address, "ann@example.org");
  ASSERT_EQ(parsed->attachments.size(), 11u);
  const auto tenth = std::find_if(parsed->attachments.begin(), parsed->attachments.end(),
                                  [](const auto& a) { return a.name == "f10.bin"; });
  ASSERT_NE(tenth, parsed->attachments.end());
  EXPECT_EQ(tenth->data, Bytes(50000, 0x41 + 10));
}

// Around 166 sectors libgsf lists a second FAT sector it does not write;
// every file is completed so that each sector the header lists is in it,
// the last one whole.
TEST(MsgWriter, EverySectorTheHeaderListsIsInTheFile) {
  bodies::MessageFields f;
  f.subject = "Sizes";
  std::size_t listed_beyond_one = 0;
  for (std::size_t size = 600 * 1024; size <= 760 * 1024; size += 4096) {
    auto data = std::make_shared<Bytes>(size, 0x33);
    std::vector<bodies::StreamedAttachment> atts = {attachment("a.bin", data, 65536)};
    MsgOutcome m = write_msg(f, {}, atts);
    ASSERT_TRUE(m.complete) << size;
    EXPECT_EQ(m.bytes.size() % 4096, 0u) << size;
    for (std::size_t at = 0x4C; at < 0x200; at += 4) {
      const std::uint32_t id = u32(m.bytes, at);
      if (id >= 0xFFFFFFFAu) continue;
      listed_beyond_one += at > 0x4C;
      EXPECT_LE((std::uint64_t(id) + 2) * 4096, m.bytes.size()) << size << ": FAT sector " << id;
    }
  }
  EXPECT_GT(listed_beyond_one, 0u) << "some sizes list a second FAT sector";
}

TEST(MsgWriter, AFailedAttachmentLeavesNoFileAndMsgconvertReadsAWholeOne) {
  halvoren::testing::TempDir dir;
  bodies::MessageFields f;
  f.subject = "Quarterly figures";
  f.from = "Ann <ann@example.org>";
  f.to = "Bob";
  f.body_text = "Hello";
  f.date = 133000000000000000;
  auto big = std::make_shared<Bytes>(300000, 0x5A);
  std::vector<bodies::StreamedAttachment> broken = {attachment("big.bin", big, 65536, 2)};
  auto r = write_msg_file(f, {"Ann", "ann@example.org"}, broken, dir / "x.msg");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().not_whole);
  EXPECT_TRUE(fs::is_empty(dir.path()));

  std::vector<bodies::StreamedAttachment> whole = {attachment("big.bin", big, 65536)};
  ASSERT_TRUE(write_msg_file(f, {"Ann", "ann@example.org"}, whole, dir / "x.msg"));
  // Never over an existing file.
  std::vector<bodies::StreamedAttachment> again = {attachment("big.bin", big, 65536)};
  EXPECT_FALSE(write_msg_file(f, {"Ann", "ann@example.org"}, again, dir / "x.msg"));
  // Whole 4,096-byte sectors, and an independent compound-file reader
  // (python3-olefile, strict about cut sectors) finds the subject, the
  // sender and the attachment's bytes.
  EXPECT_EQ(fs::file_size(dir / "x.msg") % 4096, 0u);
  if (auto ole = exports::testing::run_python("import olefile", {}); ole && ole->exit_code == 0) {
    auto read = exports::testing::run_python(exports::testing::kMsgSummaryScript, {(dir / "x.msg").string()});
    ASSERT_TRUE(read && read->exit_code == 0) << (read ? read->stderr_text : "");
    EXPECT_EQ(read->stdout_text, fmt::format("Quarterly figures|Ann|ann@example.org|300000|{}\n",
                                             halvoren::testing::sha256_hex_of(big->data(), big->size())));
  }
  auto tool = platform::system_tool_path("msgconvert");
  if (!tool) GTEST_SKIP() << "msgconvert is not installed";
  auto conv = platform::run_process({*tool, {"--outfile", (dir / "x.eml").string(), (dir / "x.msg").string()},
                                     std::nullopt, true, true, std::chrono::milliseconds(120000), {}, {}});
  ASSERT_TRUE(conv);
  if (conv->exit_code != 0 && conv->stderr_text.find("Can't locate") != std::string::npos)
    GTEST_SKIP() << "msgconvert is installed without its Perl modules: " << conv->stderr_text;
  ASSERT_EQ(conv->exit_code, 0) << conv->stderr_text;
  constexpr const char* kRead = R"PY(
import email, hashlib, sys
from email import policy
m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=policy.default)
for a in m.iter_attachments():
    d = a.get_payload(decode=True)
    print(a.get_filename(), len(d), hashlib.sha256(d).hexdigest())
print(m['from'])
print(m['subject'])
)PY";
  auto py = exports::testing::run_python(kRead, {(dir / "x.eml").string()});
  ASSERT_TRUE(py && py->exit_code == 0) << (py ? py->stderr_text : "");
  EXPECT_EQ(py->stdout_text, fmt::format("big.bin 300000 {}\nAnn <ann@example.org>\nQuarterly figures\n",
                                         halvoren::testing::sha256_hex_of(big->data(), big->size())));
}

}  // namespace
}  // namespace halvoren::exports
