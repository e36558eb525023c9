#include "src/loose/msg.hpp"

#include <gtest/gtest.h>

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-utils.h>

#include <algorithm>

#include "lib/codepage/tests/suspect_cases.hpp"
#include "lib/testing/python_peer.hpp"
#include "lib/testing/testing.hpp"
#include "lib/uicore/translate.hpp"
#include "src/loose/compound_file.hpp"
#include "src/loose/loose_notes.hpp"
#include "src/loose/tests/msg_builder.hpp"

using namespace halvoren::loose;
using test_support::MsgSpec;
using test_support::MsgStorageSpec;

namespace {

ParsedEmail parse(const MsgSpec& spec) {
  auto bytes = test_support::build_msg(spec);
  auto r = parse_msg_bytes(bytes, std::nullopt);
  EXPECT_TRUE(r.has_value()) << (r ? "" : loose_error_english(r.error()));
  return r ? *r : ParsedEmail{};
}

MsgStorageSpec recipient(const std::string& name, const std::string& smtp, std::int32_t type) {
  MsgStorageSpec r;
  r.unicode(0x3001, name).unicode(0x39FE, smtp).int32(0x0C15, type);
  return r;
}

}  // namespace

TEST(MsgNames, SubstgNames) {
  EXPECT_EQ(parse_substg_name("/__substg1.0_0037001F"), (std::pair<std::uint16_t, std::uint16_t>{0x0037, 0x001F}));
  EXPECT_EQ(parse_substg_name("__attach_version1.0_#00000000/__substg1.0_37010102-000001"),
            (std::pair<std::uint16_t, std::uint16_t>{0x3701, 0x0102}));
  EXPECT_EQ(parse_substg_name("__substg1.0_0037001f"), (std::pair<std::uint16_t, std::uint16_t>{0x0037, 0x001F}));
  EXPECT_FALSE(parse_substg_name("__substg1.0_0037"));
  EXPECT_FALSE(parse_substg_name("__substg1.0_0037XX1F"));
  EXPECT_FALSE(parse_substg_name("__properties_version1.0"));
}

TEST(MsgProperties, FirstFixedEntryWinsAndShortStreamsYieldNothing) {
  std::vector<std::uint8_t> b(8, 0);
  auto entry = [&](std::uint16_t type, std::uint16_t id, std::uint32_t v) {
    std::uint8_t e[16] = {static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(type >> 8),
                          static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8), 0, 0, 0, 0,
                          static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    b.insert(b.end(), e, e + 16);
  };
  entry(0x0003, 0x0C15, 2);
  entry(0x0003, 0x0C15, 3);
  entry(0x000B, 0x0E1B, 1);
  entry(0x0048, 0x1234, 9);  // a type the reader ignores
  b.push_back(7);            // a short tail is not an entry
  MsgPropertyMap map;
  parse_property_stream(b, 8, map);
  EXPECT_EQ(std::get<MsgInt32>(map.at(0x0C15)).value, 2);
  EXPECT_TRUE(std::get<MsgBoolean>(map.at(0x0E1B)).value);
  EXPECT_FALSE(map.contains(0x1234));
  MsgPropertyMap empty;
  parse_property_stream(std::vector<std::uint8_t>(5, 0), 8, empty);
  EXPECT_TRUE(empty.empty());
}

TEST(MsgReader, UnicodeSubjectWinsOverString8WhateverTheOrder) {
  MsgPropertyMap map;
  insert_stream_property(map, 0x0037, kPtUnicode, {'U', 0});
  insert_stream_property(map, 0x0037, kPtString8, {'8'});
  EXPECT_EQ(msg_string_prop(map, 0x0037, std::nullopt), "U");
  MsgPropertyMap other;
  insert_stream_property(other, 0x0037, kPtString8, {'8'});
  insert_stream_property(other, 0x0037, kPtUnicode, {'U', 0});
  EXPECT_EQ(msg_string_prop(other, 0x0037, std::nullopt), "U");
}

TEST(MsgReader, EmptySmtpSenderDoesNotHideAValidAddress) {
  MsgSpec s;
  s.root.unicode(0x0037, "subj").unicode(0x5D01, "").unicode(0x0C1F, "real@example.com").unicode(0x0C1A, "Real");
  auto m = parse(s);
  EXPECT_EQ(m.from_address, "real@example.com");
  EXPECT_EQ(m.from_name, "Real");
  EXPECT_EQ(m.subject, "subj");
  EXPECT_EQ(m.unicode, true);
}

TEST(MsgReader, ExchangeOnlySenderIsMarkedX500) {
  MsgSpec s;
  s.root.unicode(0x0C1F, "/O=ORG/OU=GROUP/CN=RECIPIENTS/CN=JDOE");
  EXPECT_EQ(parse(s).from_address, "(X.500) /O=ORG/OU=GROUP/CN=RECIPIENTS/CN=JDOE");
}

TEST(MsgReader, SenderFromTransportHeaders) {
  MsgSpec s;
  s.root.unicode(0x007D, "Return-Path: <bounce@example.com>\r\nFrom: A <a@example.com>\r\nMessage-ID: <m@x>\r\n");
  auto m = parse(s);
  EXPECT_EQ(m.from_address, "bounce@example.com");
  EXPECT_EQ(m.return_path, "<bounce@example.com>");
  EXPECT_EQ(m.message_id, "<m@x>");
}

// Transport headers whose From names two mailboxes (one with an encoded
// name, one without a name): every one is the message's senders, as an
// EML's own From gives them; the sender properties still name the sender.
// One mailbox leaves the senders to the sender properties.
TEST(MsgReader, EveryMailboxOfTheTransportHeadersFrom) {
  MsgSpec s;
  s.root.unicode(0x0C1A, "Ann").unicode(0x0C1F, "ann@a.example")
      .unicode(0x007D, "From: =?utf-8?q?Ann_=C3=89xample?= <ann@a.example>,\r\n bob@b.example\r\nSubject: x\r\n");
  const auto m = parse(s);
  EXPECT_EQ(m.from_name, "Ann");
  EXPECT_EQ(m.from_address, "ann@a.example");
  EXPECT_EQ(format_senders(m), "Ann \xc3\x89xample <ann@a.example>, bob@b.example");
  MsgSpec one;
  one.root.unicode(0x0C1A, "Ann").unicode(0x0C1F, "ann@a.example").unicode(0x007D, "From: Other <o@o.example>\r\n");
  EXPECT_EQ(format_senders(parse(one)), "Ann <ann@a.example>");
}

TEST(MsgReader, RecipientTypesIncludingFlagBits) {
  MsgSpec s;
  s.recipients.push_back(recipient("To One", "one@example.com", 1));
  s.recipients.push_back(recipient("Cc Two", "two@example.com", 2));
  s.recipients.push_back(recipient("Cc Flagged", "flag@example.com", static_cast<std::int32_t>(0x80000002u)));
  s.recipients.push_back(recipient("Bcc", "b@example.com", 3));
  // MAPI_SUBMITTED (0x10000000) above the base type.
  s.recipients.push_back(recipient("To Submitted", "ts@example.com", 0x10000001));
  s.recipients.push_back(recipient("Cc Submitted", "cs@example.com", 0x10000002));
  s.recipients.push_back(recipient("Bcc Submitted", "bs@example.com", 0x10000003));
  s.recipients.push_back(recipient("", "", 1));  // nothing to show: dropped
  MsgStorageSpec empty_smtp;
  empty_smtp.unicode(0x3001, "Fallback").unicode(0x39FE, "").unicode(0x3003, "fb@example.com").int32(0x0C15, 1);
  s.recipients.push_back(empty_smtp);
  auto m = parse(s);
  ASSERT_EQ(m.to.size(), 3u);
  EXPECT_EQ(m.to[1].name, "To Submitted");
  EXPECT_EQ(m.to[2].address, "fb@example.com");
  ASSERT_EQ(m.cc.size(), 3u);
  EXPECT_EQ(m.cc[1].name, "Cc Flagged");
  EXPECT_EQ(m.cc[2].name, "Cc Submitted");
  ASSERT_EQ(m.bcc.size(), 2u);
  EXPECT_EQ(m.bcc[1].name, "Bcc Submitted");
}

TEST(MsgReader, DisplayListFallback) {
  MsgSpec s;
  s.root.unicode(0x0E04, "Alice; Bob");
  auto m = parse(s);
  ASSERT_EQ(m.to.size(), 1u);
  EXPECT_EQ(m.to[0].name, "Alice; Bob");
  EXPECT_EQ(m.to[0].address, "");
}

TEST(MsgReader, CodePagesOfEightBitStrings) {
  auto subject_with = [](std::optional<std::int32_t> cpid, const std::string& raw) {
    MsgSpec s;
    s.root.string8(0x0037, raw);
    if (cpid) s.root.int32(0x3FDE, *cpid);
    return parse(s);
  };
  EXPECT_EQ(subject_with(1251, "\xCF\xF0\xE8").subject, "\xD0\x9F\xD1\x80\xD0\xB8");
  // No declared code page: Windows-1252.
  EXPECT_EQ(subject_with(std::nullopt, "caf\xE9").subject, "caf\xC3\xA9");
  // 1200 is not in the table: UTF-8.
  EXPECT_EQ(subject_with(1200, "caf\xC3\xA9").subject, "caf\xC3\xA9");
  // 28593 is ISO-8859-3 (the one table); 0xE9 is e-acute there too.
  EXPECT_EQ(subject_with(28593, "\xE9").subject, "\xC3\xA9");
  // A UTF-8 mark wins over the code page; trailing zero bytes never show.
  EXPECT_EQ(subject_with(932, std::string("\xEF\xBB\xBF" "abc\0\0", 8)).subject, "abc");
  auto m = subject_with(1252, "x");
  EXPECT_EQ(m.unicode, false);
}

// The order of every reader: PR_MESSAGE_CODEPAGE, then PR_INTERNET_CPID,
// else Windows-1252; declared UTF-8 whose bytes are not UTF-8 reads as
// Windows-1252 and marks the record's text as suspect.
TEST(MsgReader, MessageCodepageFirstAndSuspectUtf8) {
  struct Case {
    std::optional<std::int32_t> message_cp, internet_cp;
    std::string raw, subject;
    bool suspect;
  };
  const Case cases[] = {
      {1251, 65001, "\xCF\xF0\xE8", "\xD0\x9F\xD1\x80\xD0\xB8", false},
      {std::nullopt, 1251, "\xCF\xF0\xE8", "\xD0\x9F\xD1\x80\xD0\xB8", false},
      {65001, std::nullopt, "caf\xE9", "caf\xC3\xA9", true},
      {std::nullopt, 65001, "caf\xC3\xA9", "caf\xC3\xA9", false},
      {std::nullopt, std::nullopt, "caf\xE9", "caf\xC3\xA9", false},
      {1252, std::nullopt, "\x01\x04" "Plan", "Plan", false},  // the stored prefix marker goes
  };
  auto check = [](const Case& c, const std::string& name) {
    MsgSpec s;
    s.root.string8(0x0037, c.raw).string8(0x1000, "plain");
    if (c.message_cp) s.root.int32(0x3FFD, *c.message_cp);
    if (c.internet_cp) s.root.int32(0x3FDE, *c.internet_cp);
    const ParsedEmail m = parse(s);
    EXPECT_EQ(m.subject, c.subject) << name;
    EXPECT_EQ(m.suspect_text, c.suspect) << name;
  };
  for (const auto& c : cases) check(c, c.raw);
  // The shared table of declared code pages: the ISO-2022-JP family reads
  // 8-bit bytes as Shift-JIS, and every decoding that yields U+FFFD marks
  // the record suspect.
  for (const auto& c : halvoren::codepage::testing::suspect_cases())
    check({c.message_codepage, c.internet_codepage, c.bytes, c.text, c.suspect}, c.name);
}

// The sender address in the order of every reader: the sent-representing
// address before the sender's address; then the transport headers.
TEST(MsgReader, SenderAddressOrder) {
  MsgSpec s;
  s.root.unicode(0x0065, "rep@example.com").unicode(0x0C1F, "sender@example.com");
  EXPECT_EQ(parse(s).from_address, "rep@example.com");
  MsgSpec x;
  x.root.unicode(0x0065, "/o=Org/cn=Rep").unicode(0x0C1F, "sender@example.com");
  EXPECT_EQ(parse(x).from_address, "sender@example.com");
}

// Compressed RTF is kept for the reading pane's body choice.
TEST(MsgReader, CompressedRtfIsKept) {
  MsgSpec s;
  s.root.binary(0x1009, std::string("\x10\0\0\0", 4));
  const ParsedEmail m = parse(s);
  ASSERT_TRUE(m.rtf_compressed);
  EXPECT_EQ(m.rtf_compressed->size(), 4u);
  EXPECT_FALSE(parse(MsgSpec{}).rtf_compressed);
}

TEST(MsgReader, HtmlBodyCodePageAndPromotion) {
  MsgSpec s;
  s.root.binary(0x1013, "<p>\xCF</p>").int32(0x3FDE, 1251);
  EXPECT_EQ(parse(s).html_body, "<p>\xD0\x9F</p>");
  MsgSpec blank;
  blank.root.binary(0x1013, " \r\n ").unicode(0x1000, "<html><body>b</body></html>");
  auto m = parse(blank);
  EXPECT_FALSE(m.text_body);
  EXPECT_EQ(m.html_body, "<html><body>b</body></html>");
}

TEST(MsgReader, AttachmentsDataEmbeddedAndOrder) {
  MsgSpec s;
  MsgStorageSpec b, a, embedded, nodata;
  b.unicode(0x3707, "b.txt").binary(0x3701, "bbb").unicode(0x370E, "text/plain");
  a.unicode(0x3704, "A.txt").binary(0x3701, "a");
  embedded.unicode(0x3001, "Forwarded").int32(0x3705, 5).int32(0x0E20, 4321);
  nodata.int32(0x0E20, 77);
  s.attachments = {b, a, embedded, nodata};
  auto m = parse(s);
  ASSERT_EQ(m.attachments.size(), 4u);
  EXPECT_EQ(m.attachments[0].name, "(unnamed)");
  EXPECT_FALSE(m.attachments[0].data);
  EXPECT_EQ(m.attachments[0].size, 77u);
  EXPECT_EQ(m.attachments[1].name, "A.txt");
  EXPECT_EQ(m.attachments[1].size, 1u);
  EXPECT_EQ(m.attachments[2].name, "b.txt");
  EXPECT_EQ(m.attachments[2].content_type, "text/plain");
  EXPECT_EQ(m.attachments[3].name, "Forwarded");
  EXPECT_TRUE(m.attachments[3].is_message);
  EXPECT_FALSE(m.attachments[3].data);
  EXPECT_EQ(m.attachments[3].size, 4321u);
}

TEST(MsgReader, TimesAndDate) {
  MsgSpec s;
  s.root.time(0x0039, 200).time(0x3007, 100).time(0x3008, 300);
  auto m = parse(s);
  EXPECT_EQ(m.sent_time, 200);
  EXPECT_EQ(m.date, 200);
  EXPECT_EQ(m.created_time, 100);
  EXPECT_EQ(m.modified_time, 300);
  s.root.time(0x0E06, 400);
  EXPECT_EQ(parse(s).date, 400);
}

TEST(MsgReader, NotACompoundFile) {
  std::string text = "From: someone\r\n\r\nnot a compound file";
  auto r = parse_msg_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LooseErrorKind::NotCompoundFile) << loose_error_english(r.error());
  EXPECT_TRUE(loose_error_text(r.error()).starts_with("not a compound file: ")) << loose_error_english(r.error());
  auto empty = parse_msg_bytes({}, std::nullopt);
  ASSERT_FALSE(empty);
}

TEST(MsgReader, DamagedContainerNeverCrashes) {
  MsgSpec s;
  s.root.unicode(0x0037, "subject").binary(0x1013, std::string(5000, 'h'));
  MsgStorageSpec att;
  att.unicode(0x3707, "f.bin").binary(0x3701, std::string(9000, 'x'));
  s.attachments = {att};
  auto good = test_support::build_msg(s);
  // Flip bytes across the file, and cut it short at many points.
  for (std::size_t i = 0; i < good.size(); i += 97) {
    auto bad = good;
    bad[i] ^= 0xFF;
    (void)parse_msg_bytes(bad, std::nullopt);
  }
  for (std::size_t n = 0; n < good.size(); n += 211) {
    std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<long>(n));
    (void)parse_msg_bytes(cut, std::nullopt);
  }
  SUCCEED();
}

// Found by fuzzing: a directory whose root entry names siblings made libgsf
// build entries it never freed. The links are cleared in a copy before the
// compound file is opened; the fuzz run replays the same input under the
// leak checker.
TEST(MsgReader, RootEntrySiblingsAreClearedBeforeOpening) {
  const auto replay = halvoren::testing::read_file_bytes(halvoren::testing::source_dir() /
                                                         "src/loose/tests/data/msg-root-siblings.msg");
  ASSERT_EQ(replay.size(), 2560u);
  auto mended = without_root_siblings(replay);
  ASSERT_TRUE(mended);
  ASSERT_EQ(mended->size(), replay.size());
  const std::size_t root = 3 * 512;  // header sector + directory sector 2
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ((*mended)[root + 0x44 + i], 0xFF);
  EXPECT_TRUE(std::equal(mended->begin(), mended->begin() + root + 0x44, replay.begin()));
  EXPECT_TRUE(std::equal(mended->begin() + root + 0x4C, mended->end(), replay.begin() + root + 0x4C));
  (void)parse_msg_bytes(replay, std::nullopt);

  // A well-formed file is opened as it is, and the same file with siblings
  // on its root entry reads the same.
  MsgSpec spec;
  spec.root.unicode(0x0037, "Subject here");
  auto good = test_support::build_msg(spec);
  EXPECT_FALSE(without_root_siblings(good));
  auto damaged = good;
  const std::size_t shift = damaged[0x1E];
  const std::size_t dir = (std::size_t{damaged[0x30]} + (std::size_t{damaged[0x31]} << 8) + 1) << shift;
  damaged[dir + 0x44] = 1;
  damaged[dir + 0x45] = damaged[dir + 0x46] = damaged[dir + 0x47] = 0;
  ASSERT_TRUE(without_root_siblings(damaged));
  auto a = parse_msg_bytes(good, std::nullopt);
  auto b = parse_msg_bytes(damaged, std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->subject, "Subject here");
  EXPECT_EQ(b->subject, a->subject);
  EXPECT_FALSE(without_root_siblings({}));
  EXPECT_FALSE(without_root_siblings(std::vector<std::uint8_t>(600, 0)));
}

namespace {

std::uint32_t le32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

void put32_at(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A message with a subject, one recipient and one attachment whose data
// (9000 bytes) lies in regular sectors.
MsgSpec damage_fixture() {
  MsgSpec s;
  s.root.unicode(0x0037, "Survives").unicode(0x0C1A, "Sender").unicode(0x5D01, "sender@example.com");
  s.recipients.push_back(recipient("To One", "one@example.com", 1));
  MsgStorageSpec att;
  att.unicode(0x3707, "big.bin").binary(0x3701, std::string(9000, 'x'));
  s.attachments = {att};
  return s;
}

// Whether libgsf opens the bytes as a compound file.
bool libgsf_opens(const std::vector<std::uint8_t>& bytes) {
  gsf_init();
  GsfInput* in = gsf_input_memory_new(bytes.data(), static_cast<gsf_off_t>(bytes.size()), FALSE);
  GError* err = nullptr;
  GsfInfile* ole = gsf_infile_msole_new(in, &err);
  if (err) g_error_free(err);
  const bool opens = ole != nullptr;
  if (ole) g_object_unref(ole);
  g_object_unref(in);
  return opens;
}

// The entry index of a stream named `name` (anywhere in the tree).
std::optional<std::uint32_t> entry_named(const CompoundFile& f, const std::string& name) {
  for (std::uint32_t i = 0; i < f.entries().size(); ++i)
    if (f.entries()[i].name == name) return i;
  return std::nullopt;
}

}  // namespace

TEST(CompoundFileReader, ReadsWhatLibgsfWrites) {
  auto bytes = test_support::build_msg(damage_fixture());
  auto f = CompoundFile::open(bytes);
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->entries().empty());
  EXPECT_TRUE(f->entries()[0].storage);
  auto big = entry_named(*f, "__substg1.0_37010102");
  ASSERT_TRUE(big);
  auto data = f->read_stream(*big);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, std::vector<std::uint8_t>(9000, 'x'));
  auto subject = entry_named(*f, "__substg1.0_0037001F");
  ASSERT_TRUE(subject);
  auto small = f->read_stream(*subject);  // from the mini stream
  ASSERT_TRUE(small);
  EXPECT_EQ(small->size(), 16u);
  // Faults that leave nothing to read are named.
  EXPECT_EQ(CompoundFile::open(std::vector<std::uint8_t>(10, 0)).error(), CompoundFileFault::NoSignature);
  auto short_header = bytes;
  short_header.resize(300);
  EXPECT_EQ(CompoundFile::open(short_header).error(), CompoundFileFault::ShortHeader);
  auto bad_shift = bytes;
  bad_shift[0x1E] = 7;
  EXPECT_EQ(CompoundFile::open(bad_shift).error(), CompoundFileFault::BadSectorSize);
}

TEST(MsgReader, CompoundFileLibgsfRefusesIsReadByOurOwnReader) {
  const auto good = test_support::build_msg(damage_fixture());
  // A header whose count of sector-table sectors disagrees with the table's
  // own list: libgsf refuses the whole file, though every structure the
  // list names is intact.
  auto damaged = good;
  put32_at(damaged, 0x2C, 50);
  ASSERT_TRUE(libgsf_opens(good));
  ASSERT_FALSE(libgsf_opens(damaged));
  auto m = parse_msg_bytes(damaged, std::nullopt);
  ASSERT_TRUE(m) << loose_error_english(m.error());
  auto want = parse_msg_bytes(good, std::nullopt);
  ASSERT_TRUE(want);
  EXPECT_EQ(m->subject, "Survives");
  EXPECT_EQ(m->from_address, want->from_address);
  EXPECT_EQ(m->to, want->to);
  ASSERT_EQ(m->attachments.size(), 1u);
  EXPECT_EQ(m->attachments[0].name, "big.bin");
  EXPECT_EQ(m->attachments[0].size, 9000u);
  EXPECT_TRUE(m->not_read.empty());

  // A header whose directory cannot be found: a named error, not a crash.
  auto no_dir = damaged;
  put32_at(no_dir, 0x30, 0x00FFFFF0);
  auto e = parse_msg_bytes(no_dir, std::nullopt);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, LooseErrorKind::DamagedMsg);
  EXPECT_EQ(loose_error_value(e.error(), "what"), "its directory could not be read");
  EXPECT_EQ(e.error(), damaged_msg_error(compound_file_fault_text(CompoundFileFault::NoDirectory)));
  EXPECT_EQ(loose_error_text(e.error()), "damaged MSG: its directory could not be read");
  EXPECT_EQ(loose_error_english(e.error()), "damaged MSG: its directory could not be read");
  // Shown in the interface language, the fault's words too.
  namespace ui = halvoren::uicore;
  const auto before = ui::current_ui_language();
  ui::set_current_ui_language(ui::language_row_from_code("de"));
  EXPECT_EQ(loose_error_text(e.error()), "beschädigte MSG-Datei: ihr Verzeichnis konnte nicht gelesen werden");
  EXPECT_EQ(loose_note_text({LooseNoteKind::StructuresNotRead, {{"names", "directory, mini stream"}}}),
            "Strukturen der Verbunddatei konnten nicht vollständig gelesen werden: Verzeichnis, Mini-Stream; was sie "
            "enthielten, fehlt.");
  // Stored listings keep the English words.
  EXPECT_EQ(loose_error_english(e.error()), "damaged MSG: its directory could not be read");
  ui::set_current_ui_language(before);
  EXPECT_EQ(loose_error_text(loose_reader_failed("GMime: other")), "GMime: other");
}

TEST(MsgReader, StreamsThatCannotBeReadAreNamed) {
  const auto good = test_support::build_msg(damage_fixture());
  auto f = CompoundFile::open(good);
  ASSERT_TRUE(f);
  auto big = entry_named(*f, "__substg1.0_37010102");
  ASSERT_TRUE(big);
  // The attachment data's sector chain leaves the file after its first
  // sector, as in a file cut short: its first FAT link points past the end.
  const std::uint32_t start = f->entries()[*big].start;
  const std::uint32_t fat_sector = le32_at(good, 0x4C + 4 * (start / 128));
  const std::size_t link = ((std::size_t{fat_sector} + 1) << 9) + 4 * (start % 128);
  auto cut = good;
  put32_at(cut, link, 0x00FFFFF0);
  EXPECT_FALSE(libgsf_opens(cut));  // libgsf refuses the whole file for one broken chain
  auto m = parse_msg_bytes(cut, std::nullopt);
  ASSERT_TRUE(m) << loose_error_english(m.error());
  EXPECT_EQ(m->subject, "Survives");
  EXPECT_EQ(m->to.size(), 1u);
  ASSERT_EQ(m->attachments.size(), 1u);
  EXPECT_EQ(m->attachments[0].name, "big.bin");
  EXPECT_FALSE(m->attachments[0].data);
  ASSERT_EQ(m->not_read.size(), 1u);
  EXPECT_EQ(m->not_read[0].kind, LooseNoteKind::StreamsNotRead);
  EXPECT_EQ(loose_note_value(m->not_read[0], "count"), "1");
  EXPECT_EQ(loose_note_value(m->not_read[0], "names"), "/__attach_version1.0_#00000000/__substg1.0_37010102");
  EXPECT_EQ(loose_note_text(m->not_read[0]),
            "1 stream(s) could not be read: /__attach_version1.0_#00000000/__substg1.0_37010102");
}

TEST(MsgReader, EmbeddedMessageWithoutSizeShowsItsStoredBytes) {
  MsgSpec s;
  MsgStorageSpec att;
  att.unicode(0x3001, "Forwarded").int32(0x3705, 5);
  MsgStorageSpec inner;
  inner.unicode(0x0037, "inner subject").binary(0x1000, std::string(100, 'b'));
  att.storage_names.push_back("__substg1.0_3701000D");
  att.storages.push_back(inner);
  s.attachments = {att};
  auto m = parse(s);
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_TRUE(m.attachments[0].is_message);
  // The inner property stream (24-byte header), the subject (26 bytes of
  // UTF-16) and the body stream.
  EXPECT_EQ(m.attachments[0].size, 24u + 26u + 100u);
  // A declared PR_ATTACH_SIZE still wins.
  s.attachments[0].int32(0x0E20, 4321);
  EXPECT_EQ(parse(s).attachments[0].size, 4321u);
}


// The samples a Japanese mail client wrote: code page 50220 declared, their
// 8-bit strings stored as Shift-JIS. Subject and body equal olefile's
// stored bytes decoded as shift_jis, and nothing is marked suspect.
TEST(MsgReader, ShiftJisSamplesDeclaredIso2022JpEqualOlefile) {
  auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const std::string script = R"(
import json, sys
try:
    import olefile
except ImportError:
    print(json.dumps(None)); sys.exit(0)
o = olefile.OleFileIO(sys.argv[1])
def s8(tag):
    return o.openstream('__substg1.0_' + tag).read().rstrip(b'\0').decode('shift_jis')
print(json.dumps({'subject': s8('0037001E'), 'body': s8('1000001E')}))
)";
  struct Case {
    const char* path;
    const char* subject;  // as a second check of the peer
  };
  const Case cases[] = {
      {"msg/hiraoka-msgreader/nonUnicodeCP932.msg",
       "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E Non Unicode \xE3\x82\xBF\xE3\x82\xA4\xE3\x83\x88\xE3\x83\xAB"},
      {"msg/hiraoka-msgreader/contactAnsi.msg",
       "\xE3\x82\xB3\xE3\x83\xA0 \xE3\x83\x89\xE3\x83\x83\xE3\x83\x88 "
       "\xE3\x82\xA4\xE3\x82\xB0\xE3\x82\xB6\xE3\x83\xB3\xE3\x83\x97\xE3\x83\xAB \xE6\xAE\xBF"},
  };
  for (const auto& c : cases) {
    const auto path = *samples / c.path;
    if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is not present";
    const auto peer = halvoren::testing::python_json(script, {path.string()});
    if (!peer || peer->is_null()) GTEST_SKIP() << "python3-olefile is not installed";
    auto snap = halvoren::testing::EvidenceSnapshot::take(path);
    auto m = read_msg_file(path);
    snap.expect_unchanged();
    ASSERT_TRUE(m) << loose_error_english(m.error());
    EXPECT_EQ(m->subject, (*peer)["subject"].get<std::string>()) << c.path;
    EXPECT_EQ(m->subject, c.subject) << c.path;
    EXPECT_EQ(m->text_body.value_or(""), (*peer)["body"].get<std::string>()) << c.path;
    EXPECT_FALSE(m->suspect_text) << c.path;
  }
}
