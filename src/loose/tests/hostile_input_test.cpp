// Damaged input never crashes a reader: sample files with bytes flipped and
// cut short at many points give a record or an error text.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include <zip.h>

#include "lib/testing/testing.hpp"
#include "src/loose/eml.hpp"
#include "src/loose/folder_scan.hpp"
#include "src/loose/msg.hpp"
#include "src/loose/olm.hpp"
#include "src/loose/tests/damaged_copies.hpp"

namespace ht = halvoren::testing;
using namespace halvoren::loose;

namespace {

// Parses 40 overwritten copies of a sample and then a series of cut ones. Results are dropped,
// since an error is as good as a record here; the test fails only if the parser crashes or throws.
// The sample must not be empty, because the index range ends at size() - 1.
template <class Parse>
void mutate_and_parse(const std::vector<std::uint8_t>& good, Parse parse, std::uint32_t seed) {
  std::mt19937 rng(seed);
  for (int round = 0; round < 40; ++round) {
    auto bad = good;
    std::uniform_int_distribution<std::size_t> at(0, bad.size() - 1);
    // Positions may repeat and a new byte may equal the old one, so at most eight bytes differ
    // from the sample.
    for (int k = 0; k < 8; ++k) bad[at(rng)] = static_cast<std::uint8_t>(rng());
    (void)parse(bad);
  }
  // About fifty cuts spread over the sample, starting with the empty input: 1000 bytes give steps
  // of 20, from 0 to 980. The minimum step of 1 keeps the loop moving for samples under 50 bytes.
  for (std::size_t n = 0; n < good.size(); n += std::max<std::size_t>(1, good.size() / 50)) {
    std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<long>(n));
    (void)parse(cut);
  }
}

}  // namespace

TEST(HostileInput, MutatedMessageSamples) {
  auto samples = ht::samples_dir();
  if (!samples) GTEST_SKIP() << ht::kSamplesMissing;
  // Each sample gets the next seed, so its damage differs from the others' yet repeats from run to
  // run.
  std::uint32_t seed = 1;
  for (const char* name : {"eml/hunnysoft/m0020.eml", "eml/mikel-mail/attachment_emails/attachment_pdf.eml",
                           "eml/dovecot-via-stalwart/rfc/000.eml"}) {
    auto bytes = ht::read_file_bytes(*samples / name);
    mutate_and_parse(bytes, [](const auto& b) { return parse_eml_bytes(b, std::nullopt); }, seed++);
  }
  for (const char* name : {"msg/aspose/Embedded MSG.msg", "msg/hiraoka-msgreader/attachAndInline.msg",
                           "msg/hiraoka-msgreader/nonUnicodeCP932.msg"}) {
    auto bytes = ht::read_file_bytes(*samples / name);
    mutate_and_parse(bytes, [](const auto& b) { return parse_msg_bytes(b, std::nullopt); }, seed++);
  }
  SUCCEED();
}

TEST(HostileInput, DamagedOlmArchive) {
  auto samples = ht::samples_dir();
  if (!samples) GTEST_SKIP() << ht::kSamplesMissing;
  auto good = ht::read_file_bytes(*samples / "olm/aspose/SampleOLM.olm");
  ht::TempDir dir;
  std::mt19937 rng(99);
  auto try_archive = [&](const std::vector<std::uint8_t>& bytes) {
    auto p = dir / "t.olm";
    ht::write_file_bytes(p, bytes);
    auto [tx, rx] = halvoren::platform::make_channel<EmailScanEvent>();
    // The worker runs on this thread and returns before its events are read. However badly the
    // archive is damaged, it must still send Done, or a receiver would wait for an end that never
    // comes.
    open_olm_archive_worker(p, std::move(tx), nullptr);
    EmailFolderState st;
    for (auto r = rx.try_recv(); r.has_value(); r = rx.try_recv()) apply_email_scan_event(st, std::move(*r.value));
    EXPECT_TRUE(st.done);
  };
  for (int round = 0; round < 20; ++round) {
    auto bad = good;
    std::uniform_int_distribution<std::size_t> at(0, bad.size() - 1);
    for (int k = 0; k < 16; ++k) bad[at(rng)] = static_cast<std::uint8_t>(rng());
    try_archive(bad);
  }
  // The cuts cover an empty file, a short stub, half the archive and two that lose only the tail,
  // down to a single missing byte.
  for (std::size_t n : {std::size_t{0}, std::size_t{22}, good.size() / 2, good.size() - 22, good.size() - 1})
    try_archive(std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<long>(n)));
}

TEST(Concurrency, ReadersOnSeveralThreadsAgree) {
  auto samples = ht::samples_dir();
  if (!samples) GTEST_SKIP() << ht::kSamplesMissing;
  // The list is built once, before the threads start, and they only read it.
  auto files = walk_email_folder(*samples / "eml", true).files;
  auto msgs = walk_email_folder(*samples / "msg", true).files;
  files.insert(files.end(), msgs.begin(), msgs.end());
  auto digest = [&] {
    std::string all;
    for (const auto& f : files) {
      auto e = read_loose_entry(*samples, f);
      all += e.rel_path + "|" + e.parsed.subject + "|" + std::to_string(e.parsed.attachments.size()) + "\n";
    }
    return all;
  };
  std::string expected = digest();
  // Sized up front so that each thread writes to its own element and the vector never reallocates
  // beneath them. The index is captured by value because the loop goes on changing it.
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { got[i] = digest(); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, expected);
}

// Three hundred cut and three hundred flipped copies of each of three EML
// and three MSG samples: each opens or gives a named error, and a cut copy
// that lost something says what was not read. The sanitizer build runs the
// same copies (fuzz/damaged_copies.cpp).
TEST(HostileInput, DamagedCopiesOpenOrNameTheirError) {
  auto samples = ht::samples_dir();
  if (!samples) GTEST_SKIP() << ht::kSamplesMissing;
  const auto report = test_support::run_damaged_copies(*samples, 300, 2027);
  // Six samples with 300 cut and 300 flipped copies each make 3600.
  EXPECT_EQ(report.copies, 6u * 600u);
  // Every copy must end one way or the other; one that did neither would leave the sum short.
  EXPECT_EQ(report.opened + report.refused, report.copies);
  EXPECT_GT(report.said_not_read, 0u);
  std::string all;
  for (const auto& f : report.failures) all += f + "\n";
  EXPECT_TRUE(report.failures.empty()) << report.failures.size() << " failures:\n" << all;
}
