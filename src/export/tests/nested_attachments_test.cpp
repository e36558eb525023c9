// An attached message whose own attachment is larger than the in-memory
// limit (64 MiB) is carried whole wherever it is written: its .eml saved
// from the attachments tab, the MBOX export and the PST export (where the
// message attached below it is embedded too), read back by Python's email
// and by pffexport with the same SHA-256.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "lib/integrity/hashing.hpp"
#include "lib/testing/testing.hpp"
#include "pst/writer/image.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/export/tests/export_test_support.hpp"
#include "src/evidence/attachment/attachment_content.hpp"

namespace halvoren::exports {
namespace {

namespace fs = std::filesystem;
using namespace exports::testing;

// Deterministic bytes of any length.
writer::ByteSource pattern(std::uint64_t size, std::uint32_t seed) {
  auto at = std::make_shared<std::uint64_t>(0);
  return [size, seed, at]() -> writer::IoResult<writer::Bytes> {
    const std::uint64_t n = std::min<std::uint64_t>(size - *at, 1u << 20);
    writer::Bytes b(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t k = *at + i;
      b[i] = static_cast<std::uint8_t>((k * 2654435761u + seed) >> 13);
    }
    *at += n;
    return b;
  };
}
std::string pattern_sha256(std::uint64_t size, std::uint32_t seed) {
  integrity::Sha256 h;
  auto src = pattern(size, seed);
  for (;;) {
    auto b = src();
    if (b->empty()) break;
    h.update(*b);
  }
  return h.finish_hex();
}

// A store whose one message carries a message that carries an attachment
// just above the 64 MiB in-memory limit, a small one, and a message of its
// own: the saved .eml of the attached message holds the large attachment's
// bytes (Python's email decodes them to the same SHA-256), and the message
// attached below it as the fixed text.
TEST(NestedAttachments, AboveTheInMemoryLimitCarriedWholeIntoEmlMboxAndPst) {
  halvoren::testing::TempDir dir;
  const fs::path pst = dir / "nested.pst";
  const std::uint64_t big = (64ull << 20) + 5;
  {
    writer::PstWriter w(pst);
    auto folder = w.add_folder({.display_name = "Inbox"});
    ASSERT_TRUE(folder);
    auto innermost = std::make_shared<writer::MessageSpec>(writer::MessageSpec{.subject = "Innermost", .body_text = "deep"});
    innermost->attachments.push_back({"deep.txt", writer::Bytes{'d', 'e', 'e', 'p'}, {}, nullptr});
    auto inner = std::make_shared<writer::MessageSpec>(
        writer::MessageSpec{.subject = "Inner report", .sender_name = "Ann", .sender_email = "ann@example.org",
                            .body_text = "The figures."});
    inner->attachments.push_back({"big.bin", {}, pattern(big, 7), nullptr});
    inner->attachments.push_back({"small.txt", writer::Bytes{'s', 'm', 'a', 'l', 'l'}, {}, nullptr});
    inner->attachments.push_back({"", {}, {}, innermost});
    writer::MessageSpec outer{.subject = "Forwarded", .sender_name = "Bob", .body_text = "See the attached message."};
    outer.attachments.push_back({"", {}, {}, inner});
    ASSERT_TRUE(w.add_message(*folder, outer));
    ASSERT_TRUE(writer::commit_pst_file(std::move(w).take_writer_parts()));
  }
  evidence::testing_support::SettledEvidence ev(pst);
  auto source = ev.source();
  ASSERT_TRUE(source);
  std::optional<std::uint64_t> id;
  for (std::size_t f = 0; f < source->folders().size() && !id; ++f) {
    auto b = source->rows(f)->next(10);
    for (const auto& r : b.rows)
      if (r.subject == "Forwarded") id = r.id;
  }
  ASSERT_TRUE(id);
  // The whole form replaces the large attachment by the fixed text.
  auto whole = source->open_attached_message(*id, 0);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->attachments.size(), 3u);
  EXPECT_FALSE(whole->attachments[0].data.has_value());

  platform::CancelFlag cancel;
  const fs::path saved = dir / "inner.eml";
  attachments_feature::SavedFile file = attachments_feature::save_attachment(*source, *id, 0, "Inner report", saved, cancel);
  ASSERT_FALSE(file.error) << *file.error;
  EXPECT_EQ(file.method, "EmbeddedMessage");
  EXPECT_EQ(file.resolved, "Inner report.eml");
  EXPECT_EQ(file.sha256, halvoren::testing::sha256_hex_of_file(saved));
  EXPECT_GT(file.bytes, big);

  const std::string fixed = "[attachment content not stored as bytes]";
  const std::string big_line = fmt::format("big.bin {} {}", big, pattern_sha256(big, 7));
  const std::string small_line = fmt::format("small.txt 5 {}", integrity::sha256_hex(Bytes{'s', 'm', 'a', 'l', 'l'}));
  // Every attachment of the saved .eml or of the MBOX's one member, attached
  // messages walked into: name, size, SHA-256.
  constexpr const char* kParts = R"PY(
import base64, email, hashlib, mailbox, sys
from email import policy
if sys.argv[1] == 'mbox':
    raw = mailbox.mbox(sys.argv[2], create=False).get_bytes(0)
else:
    raw = open(sys.argv[2], 'rb').read()
m = email.message_from_bytes(raw, policy=policy.default)
def walk(part):
    for p in part.iter_attachments():
        if p.get_content_type() == 'message/rfc822':
            # Written in base64, which the parser takes as the body of a
            # message without headers.
            inner = p.get_payload()[0]
            data = base64.b64decode(inner.get_payload()) if p['content-transfer-encoding'] == 'base64' else inner.as_bytes()
            print(p.get_filename(), len(data), hashlib.sha256(data).hexdigest())
            walk(email.message_from_bytes(data, policy=policy.default))
            continue
        data = p.get_payload(decode=True) or b''
        print(p.get_filename(), len(data), hashlib.sha256(data).hexdigest())
print(m['subject'])
walk(m)
)PY";
  if (!platform::system_tool_path("python3")) GTEST_SKIP() << "python3 is not installed";
  auto eml = run_python(kParts, {"eml", saved.string()});
  ASSERT_TRUE(eml && eml->exit_code == 0) << (eml ? eml->stderr_text : "");
  const std::string innermost_line =
      fmt::format("{} {}", fixed.size(), integrity::sha256_hex(Bytes(fixed.begin(), fixed.end())));
  EXPECT_EQ(eml->stdout_text, fmt::format("Inner report\n{}\n{}\nInnermost {}\n", big_line, small_line, innermost_line));

  // The MBOX export and the PST export of the folder, through the job.
  const ExportContext ctx = evidence_export_context(ev.context, pst);
  ExportJob job = every_folder_job(*source);
  job.format = ExportFormat::Mbox;
  job.destination = dir / "out.mbox";
  JobRun mbox = run_on_board(ctx, job);
  ASSERT_TRUE(mbox.done.summary) << mbox.done.status_line.text();
  EXPECT_EQ(mbox.done.summary->messages, 1u);
  auto box = run_python(kParts, {"mbox", job.destination.string()});
  ASSERT_TRUE(box && box->exit_code == 0) << (box ? box->stderr_text : "");
  EXPECT_EQ(box->stdout_text,
            fmt::format("Forwarded\nInner report.eml {} {}\n{}\n{}\nInnermost {}\n", file.bytes,
                        file.sha256, big_line, small_line, innermost_line));
  fs::remove(job.destination);

  job.format = ExportFormat::Pst;
  job.destination = dir / "out.pst";
  JobRun pst_run = run_on_board(ctx, job);
  ASSERT_TRUE(pst_run.done.summary) << pst_run.done.status_line.text();
  EXPECT_EQ(pst_run.done.summary->messages, 1u);
  const auto pffexport = platform::system_tool_path("pffexport");
  if (!pffexport) GTEST_SKIP() << "pffexport is not installed";
  auto peer = platform::run_process({*pffexport, {"-q", "-m", "all", "-f", "all", "-t", (dir / "peer").string(),
                                                  job.destination.string()},
                                     std::nullopt, true, true, std::chrono::milliseconds(300000), {}, {}});
  ASSERT_TRUE(peer && peer->exit_code == 0) << (peer ? peer->stderr_text : "pffexport did not run");
  // The files pffexport wrote, by their place below the exported message.
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir / "peer.export")) {
    if (!e.is_regular_file() || e.path().parent_path().filename() != "Attachments") continue;
    const std::string rel = fs::relative(e.path(), dir / "peer.export").string();
    if (rel.find("Message00001/Attachments/") == std::string::npos) continue;
    const std::string depth = fmt::format("{:02}", std::count(rel.begin(), rel.end(), '/'));
    found.push_back(depth + " " + std::regex_replace(e.path().filename().string(), std::regex("^[0-9]+_"), "") + " " +
                    std::to_string(fs::file_size(e.path())) + " " + halvoren::testing::sha256_hex_of_file(e.path()));
  }
  std::sort(found.begin(), found.end());
  ASSERT_EQ(found.size(), 3u) << ::testing::PrintToString(found);
  // big.bin and small.txt one message down; deep.txt in the message below it.
  EXPECT_NE(found[0].find(" big.bin " + std::to_string(big) + " " + pattern_sha256(big, 7)), std::string::npos) << found[0];
  EXPECT_NE(found[1].find(" small.txt 5 "), std::string::npos) << found[1];
  EXPECT_NE(found[2].find(" deep.txt 4 "), std::string::npos) << found[2];
  EXPECT_LT(found[0].substr(0, found[0].find(' ')), found[2].substr(0, found[2].find(' ')));
}

}  // namespace
}  // namespace halvoren::exports
