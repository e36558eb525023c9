// Damaged copies of a multipart EML (four base64 attachments, made in the
// test from tests/data/multipart-four-files.eml): each says what it lost, as
// Python's email package flags the same bytes. Python's defect list for each
// copy was computed once (email.message_from_bytes with policy.default,
// every part's and header's defects after get_payload(decode=True)) and is
// kept here as the expected data.
#include <gtest/gtest.h>

#include <set>

#include "lib/testing/testing.hpp"
#include "src/loose/eml.hpp"
#include "src/loose/loose_notes.hpp"

using namespace halvoren::loose;

namespace {

std::string fixture() {
  const auto b = halvoren::testing::read_file_bytes(halvoren::testing::source_dir() /
                                                    "src/loose/tests/data/multipart-four-files.eml");
  return std::string(b.begin(), b.end());
}

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// What a defect of Python's says was lost, as our notes name it.
LooseNoteKind kind_of_defect(const std::string& defect) {
  if (defect == "CloseBoundaryNotFoundDefect") return LooseNoteKind::PartNotClosed;
  if (defect.starts_with("InvalidBase64")) return LooseNoteKind::BodyNotDecoded;
  return LooseNoteKind::HeaderLineNotRead;  // MissingHeaderBodySeparator, NonPrintable, InvalidHeader
}

}  // namespace

TEST(EmlDamage, EachDamagedCopySaysWhatPythonsEmailFlags) {
  const std::string raw = fixture();
  ASSERT_EQ(raw.size(), 6207u);
  const std::string b64 = "Content-Transfer-Encoding: base64\r\n\r\n";
  const std::size_t first = raw.find(b64) + b64.size();
  ASSERT_EQ(first, 447u);
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> python_defects;
    // Python's attachments: name and decoded size (a cut one's partial size).
    std::vector<std::pair<std::string, std::size_t>> python_attachments;
    std::optional<std::string> incomplete;  // the attachment the message ends inside
  };
  const std::vector<std::pair<std::string, std::size_t>> all4 = {
      {"file1.bin", 600}, {"file2.bin", 800}, {"file3.bin", 1000}, {"file4.bin", 1453}};
  const Case cases[] = {
      {"whole", raw, {}, all4, {}},
      {"cut at 5896 (95 %)", raw.substr(0, 5896), {"CloseBoundaryNotFoundDefect", "InvalidBase64PaddingDefect"},
       {{"file1.bin", 600}, {"file2.bin", 800}, {"file3.bin", 1000}, {"file4.bin", 1235}}, "file4.bin"},
      {"cut at 4344 (70 %)", raw.substr(0, 4344), {"CloseBoundaryNotFoundDefect", "InvalidBase64PaddingDefect"},
       {{"file1.bin", 600}, {"file2.bin", 800}, {"file3.bin", 1000}, {"file4.bin", 101}}, "file4.bin"},
      {"cut at 2482 (40 %)", raw.substr(0, 2482), {"CloseBoundaryNotFoundDefect", "InvalidBase64PaddingDefect"},
       {{"file1.bin", 600}, {"file2.bin", 773}}, "file2.bin"},
      {"closing boundary altered", replaced(raw, "--b1--", "--b2--"),
       {"CloseBoundaryNotFoundDefect", "InvalidBase64CharactersDefect"}, all4, "file4.bin"},
      {"base64 with stray bytes", raw.substr(0, first) + "*#!" + raw.substr(first), {"InvalidBase64CharactersDefect"},
       all4, {}},
      {"base64 short of a group", raw.substr(0, first) + raw.substr(first + 1), {"InvalidBase64PaddingDefect"},
       {{"file1.bin", 599}, {"file2.bin", 800}, {"file3.bin", 1000}, {"file4.bin", 1453}}, {}},
      {"NULs in a header", replaced(raw, "To: bob", std::string("To:\0\0 bob", 9)),
       {"InvalidHeaderDefect", "NonPrintableDefect"}, all4, {}},
      {"a header line without a colon", replaced(raw, "MIME-Version: 1.0\r\n", "MIME-Version: 1.0\r\nthis is no header\r\n"),
       {"MissingHeaderBodySeparatorDefect"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    auto m = parse_eml_bytes(bytes, std::nullopt);
    ASSERT_TRUE(m);
    std::set<LooseNoteKind> want, ours;
    for (const auto& d : c.python_defects) want.insert(kind_of_defect(d));
    for (const auto& n : m->not_read)
      if (n.kind != LooseNoteKind::AttachmentIncomplete) ours.insert(n.kind);
    EXPECT_EQ(ours, want);
    // Nothing of the header block is lost before the damage: the date stays.
    EXPECT_NE(m->date, 0);
    EXPECT_EQ(m->subject, "four files");
    if (c.python_attachments.empty()) continue;  // Python reads the rest as body text
    ASSERT_EQ(m->attachments.size(), c.python_attachments.size());
    for (std::size_t i = 0; i < m->attachments.size(); ++i) {
      const LooseAttachment& a = m->attachments[i];
      EXPECT_EQ(a.name, c.python_attachments[i].first);
      if (c.incomplete && a.name == *c.incomplete) {
        // Kept as far as it goes, and said to be incomplete, never offered whole.
        ASSERT_TRUE(a.not_read);
        EXPECT_EQ(*a.not_read, "incomplete: " + std::to_string(a.size) +
                                   " bytes read, the message ends before its closing boundary");
        const bool noted = std::any_of(m->not_read.begin(), m->not_read.end(), [&](const LooseNote& n) {
          return n.kind == LooseNoteKind::AttachmentIncomplete && loose_note_value(n, "name") == a.name;
        });
        EXPECT_TRUE(noted);
      } else {
        EXPECT_FALSE(a.not_read) << a.name;
        // Parts that decode cleanly give Python's bytes; a damaged one is
        // noted (above) and its decoder's guess may differ by a byte or two.
        const bool damaged = std::any_of(m->not_read.begin(), m->not_read.end(), [&](const LooseNote& n) {
          return n.kind == LooseNoteKind::BodyNotDecoded && loose_note_value(n, "name") == a.name;
        });
        if (!damaged) EXPECT_EQ(a.size, c.python_attachments[i].second) << a.name;
      }
    }
  }
}

// A NUL percent-encoded in an extended file-name parameter keeps the rest
// of the name, the NUL shown as U+2400; Python's email decodes the same
// parameter to "a\x00b.txt" (the three characters around the NUL kept).
TEST(EmlDamage, AnEncodedNulInANameKeepsTheRest) {
  const std::string eml =
      "From: a@example.com\r\nSubject: nul\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"x\"\r\n\r\n"
      "--x\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
      "--x\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename*=UTF-8''a%00b.txt\r\n\r\n"
      "data\r\n--x--\r\n";
  const std::vector<std::uint8_t> bytes(eml.begin(), eml.end());
  auto m = parse_eml_bytes(bytes, std::nullopt);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->attachments.size(), 1u);
  EXPECT_EQ(m->attachments[0].name, "a\u2400b.txt");
  EXPECT_TRUE(m->not_read.empty());
}

// Which notes say only that a part decoded with a defect (the message is
// still read whole) and which say that something was not read: by kind,
// whatever language the notes are drawn in.
TEST(EmlDamage, DecodeDefectsAreTheNotesThatLeaveNothingUnread) {
  const std::pair<LooseNoteKind, bool> table[] = {
      {LooseNoteKind::BodyNotDecoded, true},         {LooseNoteKind::HeaderLineNotRead, true},
      {LooseNoteKind::HeaderLineCut, false},         {LooseNoteKind::StreamsNotRead, false},
      {LooseNoteKind::StructuresNotRead, false},     {LooseNoteKind::AttachmentDataMissing, false},
      {LooseNoteKind::AttachmentDataEmpty, false},   {LooseNoteKind::PartNotClosed, false},
      {LooseNoteKind::AttachmentIncomplete, false}};
  for (const auto& [kind, defect] : table)
    EXPECT_EQ(is_decode_defect(LooseNote{kind, {{"name", "a.txt"}, {"count", "3"}, {"byte", "7"}}}), defect)
        << static_cast<int>(kind);
}
