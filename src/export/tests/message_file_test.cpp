// Single message files and the writer's record of a field view: the
// address rules and the file-name stem as tables of cases, a saved EML or
// MSG hashed as written and read back by Python's email and olefile, a
// file that is replaced, one that is never replaced, and an MSG that
// cannot be built whole leaving the old file as it was.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lib/testing/testing.hpp"
#include "pst/ndb/crc.hpp"
#include "pst/writer/fixture.hpp"
#include "src/export/message_file.hpp"
#include "src/export/msg_writer.hpp"
#include "src/export/pst_export.hpp"
#include "src/export/tests/export_test_support.hpp"

namespace halvoren::exports {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The kind passed in is not read from the text: it comes back as the recipient type of each entry.
// Blank pieces between separators yield no recipient, so "; ;Ann;" gives one entry and a list of
// spaces gives none.
TEST(MessageRecord, AddressListsSplitIntoRecipients) {
  struct Case {
    std::string list;
    std::uint32_t kind;
    std::vector<writer::RecipientSpec> want;
  };
  const Case cases[] = {
      {"Ann Lee <ann@example.org>; Bob Ray <bob@example.org>",
       1,
       {{"Ann Lee", "ann@example.org", 1}, {"Bob Ray", "bob@example.org", 1}}},
      // Bare addresses: the address is the display name, no address.
      {"ann@example.org, bob@example.org", 2, {{"ann@example.org", "", 2}, {"bob@example.org", "", 2}}},
      // "," and ";" both: only ";" separates.
      {"Lee, Ann; Ray, Bob", 1, {{"Lee, Ann", "", 1}, {"Ray, Bob", "", 1}}},
      {"  ", 1, {}},
      {"; ;Ann;", 1, {{"Ann", "", 1}}},
      // Only an address in brackets: the address stands as the name.
      {"<carl@example.org>", 1, {{"carl@example.org", "carl@example.org", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    std::vector<writer::RecipientSpec> got;
    split_address_list(c.list, c.kind, got);
    // The sizes must match before the loop indexes both lists by the same position. A mismatch
    // ends the whole test, so the cases after it do not run.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].display_name, c.want[i].display_name);
      EXPECT_EQ(got[i].email_address, c.want[i].email_address);
      EXPECT_EQ(got[i].recipient_type, c.want[i].recipient_type);
    }
  }
}

TEST(MessageRecord, ParseAddressWithAndWithoutAKnownAddress) {
  struct Case {
    std::string text, known, name, address;
  };
  // Where a known address is given, it is the address returned, whether or not the text holds one,
  // and the text only supplies the name. A text that is just the known address therefore leaves
  // the name empty. Quotes are cut from the end of the name only, and more than one may go: "Ann
  // 'x''" becomes "Ann 'x".
  const Case cases[] = {
      // The leading quote stays, the trailing one goes, with the address known.
      {"\"Ann Lee\" <ann@example.org>", "ann@example.org", "\"Ann Lee", "ann@example.org"},
      // Without it both quotes stay.
      {"\"Ann Lee\" <ann@example.org>", "", "\"Ann Lee\"", "ann@example.org"},
      {"ann@example.org", "ann@example.org", "", "ann@example.org"},
      {"ann@example.org", "", "ann@example.org", ""},
      {"  Ann Lee  ", "ann@example.org", "Ann Lee", "ann@example.org"},
      {"Ann 'x'' <a@b>", "a@b", "Ann 'x", "a@b"},
      // ">" before "<": no address in brackets.
      {"Ann > x <", "", "Ann > x <", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " | " + c.known);
    const auto [name, address] = parse_address(c.text, c.known);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(address, c.address);
  }
}

TEST(MessageRecord, SubjectFileStems) {
  struct Case {
    std::string subject, stem;
  };
  // A run of spaces shrinks to one, while a tab or a character such as ":" or "/" turns into an
  // underscore of its own, so the six after "q" give six underscores. Dots and spaces are trimmed
  // at both ends, and a stem left empty becomes "(no subject)". In the last case the two spaces
  // shrink to one, which makes 81 characters, and the cut to 80 drops the "z".
  const Case cases[] = {
      {"Re: plan/budget   review?", "Re_ plan_budget review_"},
      {" . . .. ", "(no subject)"},
      {"", "(no subject)"},
      {"a\tb", "a_b"},
      {"q\"*<>|\\", "q______"},
      {"..report.", "report"},
      {std::string(100, 'x'), std::string(80, 'x')},
      // Cut after the trim: it may end in a space.
      {std::string(79, 'y') + "  z", std::string(79, 'y') + " "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(subject_file_stem(c.subject), c.stem) << c.subject;
  }
  // 80 characters, not bytes.
  std::string greek;
  for (int i = 0; i < 90; ++i) greek += "\xCE\xB1";  // U+03B1, two bytes each
  // The 90 letters take 180 bytes, and the 80 that are kept take 160. A cut by bytes would keep
  // only 40 letters, and one at an odd count would split a letter.
  EXPECT_EQ(subject_file_stem(greek), greek.substr(0, 160));
}

// The tests below compare saved files and records with literal text taken from these fields,
// including the lines the Python scripts print, so a change here has to be made there as well.
bodies::MessageFields sample_fields(const std::vector<bodies::ExportAttachment>& attachments) {
  bodies::MessageFields f;
  f.subject = "Quarterly figures";
  f.from = "Ann Lee <ann@example.org>";
  f.to = "Bob Ray <bob@example.org>; Carl <carl@example.org>";
  f.cc = "dee@example.org";
  f.body_text = "See the figures.\r\n";
  f.body_html = "<p>See the figures.</p>";
  f.transport_headers = "Received: from a by b\r\n";
  f.date = 133000000000000000;
  f.attachments = attachments;
  return f;
}

TEST(MessageRecord, FieldViewBecomesTheWritersRecord) {
  const std::vector<bodies::ExportAttachment> atts = {{"a.txt", {'a'}}, {"b.bin", {1, 2, 3}}};
  const writer::MessageSpec s = message_from_fields(sample_fields(atts));
  EXPECT_EQ(s.message_class, "IPM.Note");
  EXPECT_EQ(s.subject, "Quarterly figures");
  EXPECT_EQ(s.sender_name, "Ann Lee");
  EXPECT_EQ(s.sender_email, "ann@example.org");
  EXPECT_EQ(s.display_to, "Bob Ray <bob@example.org>; Carl <carl@example.org>");
  EXPECT_EQ(s.display_cc, "dee@example.org");
  // Two recipients come from the To list and one from Cc, in that order, which is why the last one
  // carries type 2. The display strings above keep the full lists as they were given.
  ASSERT_EQ(s.recipients.size(), 3u);
  EXPECT_EQ(s.recipients[0].email_address, "bob@example.org");
  EXPECT_EQ(s.recipients[1].display_name, "Carl");
  EXPECT_EQ(s.recipients[2].recipient_type, 2u);
  ASSERT_EQ(s.attachments.size(), 2u);
  EXPECT_EQ(s.attachments[1].file_name, "b.bin");
  EXPECT_EQ(s.attachments[1].data, (Bytes{1, 2, 3}));
  ASSERT_TRUE(s.body_html);
  EXPECT_EQ(std::string(s.body_html->begin(), s.body_html->end()), "<p>See the figures.</p>");
  EXPECT_EQ(s.transport_headers.value_or(""), "Received: from a by b\r\n");
  // The field view has a single date, and it fills all three times of the record.
  EXPECT_EQ(s.delivery_time, 133000000000000000u);
  EXPECT_EQ(s.creation_time, 133000000000000000u);
  EXPECT_EQ(s.modification_time, 133000000000000000u);
  // No date, no HTML, no headers: the writer's defaults.
  bodies::MessageFields bare;
  const writer::MessageSpec b = message_from_fields(bare);
  EXPECT_EQ(b.delivery_time, 0u);
  EXPECT_FALSE(b.body_html);
  EXPECT_FALSE(b.transport_headers);
}

TEST(MessageFile, SavedEmlReplacesTheFileAndIsHashedAsWritten) {
  halvoren::testing::TempDir dir;
  const fs::path target = dir / "message.eml";
  // The old content differs from anything the save writes, so bytes left over from it would show
  // up in the comparison with the expected message.
  halvoren::testing::write_file_bytes(target, Bytes(5000, 'o'));
  const std::vector<bodies::ExportAttachment> atts = {{"figures.csv", Bytes{'1', ',', '2', '\n'}}};
  const bodies::MessageFields f = sample_fields(atts);
  // With no replace mode given, an existing target is replaced. The flag selects the format: true
  // for EML, false for MSG.
  auto saved = save_message_file(f, true, target);
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(saved->path, target);
  EXPECT_FALSE(saved->attachments_complete);
  // The message is built a second time and compared byte for byte with the file. This holds only
  // while the same fields give the same bytes: a random boundary or the current time in the output
  // would fail here.
  const Bytes want = bodies::write_eml(f);
  EXPECT_EQ(halvoren::testing::read_file_bytes(target), want);
  EXPECT_EQ(saved->size, want.size());
  EXPECT_EQ(saved->sha256, halvoren::testing::sha256_hex_of_file(target));
  EXPECT_EQ(fs::directory_iterator(dir.path())->path(), target) << "no temporary file is left";

  // The default policy is needed because Python's older message class, which the parser returns
  // without it, has no iter_attachments.
  constexpr const char* kRead = R"PY(
import email, sys
from email import policy
m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=policy.default)
print(m['subject'], m['from'], [a.get_filename() for a in m.iter_attachments()], sep='|')
)PY";
  auto py = exports::testing::run_python(kRead, {target.string()});
  // The skip ends the test here, after the checks on bytes, size and hash, so those still count on
  // a machine without Python.
  if (!py) GTEST_SKIP() << "python3 is not installed";
  ASSERT_EQ(py->exit_code, 0) << py->stderr_text;
  EXPECT_EQ(py->stdout_text, "Quarterly figures|Ann Lee <ann@example.org>|['figures.csv']\n");
}

TEST(MessageFile, SavedMsgIsWholeAndHashedAsOnDisk) {
  halvoren::testing::TempDir dir;
  const fs::path target = dir / "message.msg";
  Bytes data(200000);
  // As 7 is odd, each run of 256 bytes holds every byte value once: index 36 gives 252, index 37
  // gives 259, stored as 3. With a constant fill, bytes that came out shifted would go unnoticed.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const std::vector<bodies::ExportAttachment> atts = {{"data.bin", data}};
  auto saved = save_message_file(sample_fields(atts), false, target);
  ASSERT_TRUE(saved) << saved.error().text;
  // The comparison is with an optional that holds true, so the content counts. A plain truth test
  // would also accept an optional holding false.
  EXPECT_EQ(saved->attachments_complete, std::optional<bool>(true));
  EXPECT_EQ(saved->size, fs::file_size(target));
  EXPECT_EQ(saved->size % 4096, 0u);
  EXPECT_EQ(saved->sha256, halvoren::testing::sha256_hex_of_file(target));

  // This first run only finds out whether Python and the module are there. Once it succeeds, a
  // failure of the real script below fails the test instead of skipping it.
  auto ole = exports::testing::run_python("import olefile", {});
  if (!ole || ole->exit_code != 0) GTEST_SKIP() << "python3-olefile is not installed";
  auto read = exports::testing::run_python(exports::testing::kMsgSummaryScript, {target.string()});
  ASSERT_TRUE(read && read->exit_code == 0) << (read ? read->stderr_text : "");
  // The expected hash is taken from the data in memory, not from the file, so it shows that the
  // attachment came through the MSG unchanged.
  EXPECT_EQ(read->stdout_text, fmt::format("Quarterly figures|Ann Lee|ann@example.org|200000|{}\n",
                                           halvoren::testing::sha256_hex_of(data.data(), data.size())));
}

// A streamed attachment that fails at its second block.
bodies::StreamedAttachment failing(std::string name) {
  // The count lives on the heap because the reader outlives this function, and copies of the
  // reader go on sharing it.
  auto calls = std::make_shared<int>(0);
  return {std::move(name), [calls]() -> std::expected<Bytes, std::string> {
            // The count is compared before it is raised: the first call sees 0 and returns 4096
            // bytes, the second sees 1 and fails. No call returns an empty block.
            if ((*calls)++ == 1) return std::unexpected(std::string("a data block did not read"));
            return Bytes(4096, 'x');
          }};
}

TEST(MessageFile, NeverReplacedAndNotWholeLeaveTheOldFile) {
  halvoren::testing::TempDir dir;
  const Bytes old(300, 'o');
  const bodies::MessageFields f = sample_fields({});
  struct Case {
    bool as_eml;
    MessageFileReplace replace;
    bool fail_attachment;
    bool exists, not_whole;
  };
  // An existing file under NeverReplace sets only the exists flag, in both formats. A failing
  // attachment refuses both formats too, but only the MSG reports not_whole; the EML comes back as
  // an error with neither flag set.
  const Case cases[] = {
      {true, MessageFileReplace::NeverReplace, false, true, false},
      {false, MessageFileReplace::NeverReplace, false, true, false},
      {false, MessageFileReplace::Replace, true, false, true},
      {true, MessageFileReplace::Replace, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("eml {} replace {} failing {}", c.as_eml, c.replace == MessageFileReplace::Replace,
                             c.fail_attachment));
    const fs::path target = dir / (c.as_eml ? "m.eml" : "m.msg");
    halvoren::testing::write_file_bytes(target, old);
    // The list is built anew for each case because a failing reader gives its error only once, on
    // its second call.
    std::vector<bodies::StreamedAttachment> atts;
    if (c.fail_attachment) atts.push_back(failing("broken.bin"));
    auto saved = save_message_file(f, atts, c.as_eml, target, c.replace);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().exists, c.exists);
    EXPECT_EQ(saved.error().not_whole, c.not_whole);
    if (c.not_whole) {
      EXPECT_EQ(saved.error().text, kMsgNotWhole);
    }
    EXPECT_EQ(halvoren::testing::read_file_bytes(target), old);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
    // The folder is shared by all cases, so the other format's file may be there from an earlier
    // one. The first case expects 1 file, the later ones 2: the target itself plus the other file,
    // whose existence adds 0 or 1.
    EXPECT_EQ(files, c.as_eml ? 1u + fs::exists(dir / "m.msg") : 1u + fs::exists(dir / "m.eml"))
        << "no temporary file is left";
  }
}

}  // namespace
}  // namespace halvoren::exports

namespace halvoren::exports {
namespace {

// The saved file's re-open check: a whole file passes; a density list
// whose count, padding or CRC is wrong fails with the node database's
// words (the CRC named as computed over the page as it stands).
TEST(NewPstSave, ReopenCheckRefusesABadDensityList) {
  halvoren::testing::TempDir dir;
  writer::FixtureStore store;
  writer::MessageSpec m;
  m.subject = "kept";
  store.message(store.folder("Inbox"), m);
  const fs::path good = dir / "good.pst";
  store.save(good);
  // The untouched file has to pass first, otherwise the refusals below would not show that the
  // changed byte caused them.
  ASSERT_TRUE(check_saved_pst(good));
  const Bytes image = halvoren::testing::read_file_bytes(good);
  constexpr std::size_t kDlist = 0x4200;
  struct Case {
    std::string name;
    std::size_t at;
    std::uint8_t value;
    std::string starts;
  };
  // Each case changes one byte of a fresh copy. The first three also fall within the 496 bytes the
  // CRC covers, yet the error must name the field, so a CRC check alone would not satisfy them.
  // The count 120 is one past the limit and is printed as 0x78. The last value is the file's own
  // byte with one bit flipped, so it differs whatever was there.
  const Case cases[] = {
      {"count past 119", kDlist + 1, 120, "Invalid DLISTPAGE cbEntDList: 0x78"},
      {"padding", kDlist + 2, 1, "Invalid DLISTPAGE rgPadding"},
      {"trailing padding", kDlist + 490, 1, "Invalid DLISTPAGE rgPadding"},
      {"an entry changed, CRC not", kDlist + 8, static_cast<std::uint8_t>(image[kDlist + 8] ^ 0x40),
       "Invalid PAGETRAILER dwCRC: 0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = image;
    bad[c.at] = c.value;
    const fs::path path = dir / (c.name + ".pst");
    halvoren::testing::write_file_bytes(path, bad);
    auto r = check_saved_pst(path);
    ASSERT_FALSE(r);
    // The expected words may stand anywhere in the error text, not just at its start.
    EXPECT_NE(r.error().find(c.starts), std::string::npos) << r.error();
    if (c.starts.starts_with("Invalid PAGETRAILER")) {
      // The CRC is worked out over the changed copy, starting from 0, and the error must show it
      // as eight upper-case hex digits.
      const std::uint32_t crc = ndb::compute_pst_crc(0, std::span(bad.data() + kDlist, 496));
      EXPECT_NE(r.error().find(fmt::format("dwCRC: 0x{:08X}", crc)), std::string::npos) << r.error();
    }
  }
}

}  // namespace
}  // namespace halvoren::exports
