#include "src/loose/olm.hpp"

#include <gtest/gtest.h>

#include "lib/platform/channel.hpp"
#include "lib/testing/testing.hpp"
#include "src/loose/evidence_io.hpp"
#include "src/loose/folder_scan.hpp"
#include "src/loose/tests/test_files.hpp"

using namespace halvoren::loose;
namespace ht = halvoren::testing;

namespace {

using halvoren::loose::test::write_zip;

std::string email_xml(const std::string& inner) { return "<?xml version=\"1.0\"?><emails><email>" + inner + "</email></emails>"; }

const std::string kFull = email_xml(
    "<OPFMessageCopySubject>Hello <b>there</b></OPFMessageCopySubject>"
    "<OPFMessageCopyFromAddresses><emailAddress OPFContactEmailAddressName=\"Ann\" OPFContactEmailAddressAddress=\"ann@example.com\"/>"
    "<emailAddress OPFContactEmailAddressAddress=\"second@example.com\"/></OPFMessageCopyFromAddresses>"
    "<OPFMessageCopyFromAddresses/>"
    "<OPFMessageCopyToAddresses><emailAddress OPFContactEmailAddressAddress=\"to@example.com\"/><emailAddress/></OPFMessageCopyToAddresses>"
    "<OPFMessageCopyCCAddresses><emailAddress OPFContactEmailAddressName=\"Cc\"/></OPFMessageCopyCCAddresses>"
    "<OPFMessageCopyBCCAddresses><emailAddress OPFContactEmailAddressAddress=\"bcc@example.com\"/></OPFMessageCopyBCCAddresses>"
    "<OPFMessageCopyReplyToAddresses><emailAddress OPFContactEmailAddressAddress=\"r@example.com\"/></OPFMessageCopyReplyToAddresses>"
    "<OPFMessageCopyBody>first</OPFMessageCopyBody>"
    "<OPFMessageCopyHTMLBody>   </OPFMessageCopyHTMLBody>"
    "<OPFMessageCopyMessageID> &lt;id@x&gt; </OPFMessageCopyMessageID>"
    "<OPFMessageCopySentTime>2020-01-02T03:04:05</OPFMessageCopySentTime>"
    "<OPFMessageCopyReceivedTime>bad</OPFMessageCopyReceivedTime>"
    "<OPFMessageCopyAttachmentList>"
    "<messageAttachment OPFAttachmentName=\"a.txt\" OPFAttachmentContentType=\"text/plain\" OPFAttachmentURL=\"com.microsoft.__Attachments/a\" OPFAttachmentContentFileSize=\"+12\"/>"
    "<messageAttachment OPFAttachmentURL=\"com.microsoft.__Attachments/missing\" OPFAttachmentContentFileSize=\"-1\"/>"
    "</OPFMessageCopyAttachmentList>");

}  // namespace

TEST(OlmIndex, MemberPlaces) {
  auto msg = [](std::string_view n) { return classify_olm_member(n); };
  auto a = msg("com.microsoft.__Messages/Inbox/message_1.xml");
  EXPECT_EQ(a.kind, OlmMemberPlace::Kind::Message);
  EXPECT_EQ(a.account, "Local");
  EXPECT_EQ(a.folder, "Inbox");
  auto b = msg("Accounts/alice/com.microsoft.__Messages/Inbox/Sub/message_2.xml");
  EXPECT_EQ(b.account, "alice");
  EXPECT_EQ(b.folder, "Inbox/Sub");
  EXPECT_EQ(msg("X/Y/com.microsoft.__Messages/Inbox/message_3.xml").account, "X/Y");
  EXPECT_EQ(msg("com.microsoft.__Messages/message_4.xml").kind, OlmMemberPlace::Kind::Skipped);
  EXPECT_EQ(msg("com.microsoft.__Attachments/com.microsoft.__Messages/x/message_5.xml").kind, OlmMemberPlace::Kind::Skipped);
  EXPECT_EQ(msg("com.microsoft.__Messages/Inbox/Message_6.XML").kind, OlmMemberPlace::Kind::Skipped);
  auto cal = msg("Local/Calendar/Calendar.xml");
  EXPECT_EQ(cal.kind, OlmMemberPlace::Kind::Calendar);
  EXPECT_EQ(cal.folder, "Calendar");
  EXPECT_EQ(msg("Accounts/a/Calendar.xml").kind, OlmMemberPlace::Kind::Skipped);
  EXPECT_EQ(msg("Accounts/a/Cal/Calendar.xml").account, "a");
  EXPECT_EQ(msg("Local/").kind, OlmMemberPlace::Kind::Skipped);
}

TEST(OlmValues, TimesAndSizes) {
  EXPECT_EQ(olm_parse_time("2020-01-02T03:04:05"), 132224078450000000LL);
  EXPECT_EQ(olm_parse_time(" 2020-01-02T03:04:05\n"), 132224078450000000LL);
  EXPECT_EQ(olm_parse_time("2020-01-02T03:04:05Z"), 0);
  EXPECT_EQ(olm_parse_time("2020-01-02 03:04:05"), 0);
  EXPECT_EQ(olm_parse_time("2020-02-30T00:00:00"), 0);
  EXPECT_EQ(olm_parse_time(""), 0);
  EXPECT_EQ(olm_parse_size("+12"), 12u);
  EXPECT_EQ(olm_parse_size("-1"), 0u);
  EXPECT_EQ(olm_parse_size("1.5"), 0u);
  EXPECT_EQ(olm_parse_size("18446744073709551616"), 0u);
  EXPECT_EQ(olm_parse_size("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(olm_parse_size(""), 0u);
}

TEST(OlmArchive, IndexReadAndParse) {
  ht::TempDir dir;
  auto path = dir / "a.olm";
  write_zip(path, {{"Accounts/alice/com.microsoft.__Messages/Inbox/message_2.xml", kFull},
                   {"com.microsoft.__Messages/Inbox/message_1.xml", email_xml("<OPFMessageCopySubject>one</OPFMessageCopySubject>")},
                   {"com.microsoft.__Messages/Inbox/message_0.xml", email_xml("") + ""},
                   {"com.microsoft.__Attachments/a", "attachment!!"},
                   {"Local/Cal/Calendar.xml", "<calendar/>"},
                   {"Local/", ""}});
  auto snap = ht::EvidenceSnapshot::take(path);
  auto idx = olm_open_archive(path);
  ASSERT_TRUE(idx) << idx.error().display();
  ASSERT_EQ(idx->folders.size(), 2u);
  EXPECT_EQ(idx->folders[0].account, "Local");
  EXPECT_EQ(idx->folders[0].members.front(), "com.microsoft.__Messages/Inbox/message_0.xml");
  EXPECT_EQ(idx->folders[1].account, "alice");
  ASSERT_EQ(idx->calendars.size(), 1u);
  auto pairs = join_member_paths(idx->folders);
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[2].first, "alice/Inbox");

  auto m = olm_parse_first_message(*idx, "Accounts/alice/com.microsoft.__Messages/Inbox/message_2.xml");
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->subject, "Hello there");
  EXPECT_EQ(m->from_name, "Ann");  // a later empty From list leaves the sender
  EXPECT_EQ(m->from_address, "ann@example.com");
  ASSERT_EQ(m->to.size(), 1u);
  ASSERT_EQ(m->cc.size(), 1u);
  EXPECT_EQ(m->cc[0].address, "");
  ASSERT_EQ(m->bcc.size(), 1u);
  EXPECT_EQ(m->text_body, "first");
  EXPECT_FALSE(m->html_body);
  EXPECT_EQ(m->message_id, " <id@x> ");
  EXPECT_EQ(m->sent_time, 132224078450000000LL);
  EXPECT_EQ(m->received_time, 0);
  EXPECT_EQ(m->date, m->sent_time);
  EXPECT_FALSE(m->source_format);
  ASSERT_EQ(m->attachments.size(), 2u);
  EXPECT_EQ(m->attachments[0].size, 12u);
  EXPECT_FALSE(m->attachments[0].data);
  EXPECT_EQ(m->attachments[1].name, "(unnamed)");
  EXPECT_EQ(m->attachments[1].size, 0u);

  auto full = olm_read_message(path, "Accounts/alice/com.microsoft.__Messages/Inbox/message_2.xml");
  ASSERT_TRUE(full);
  ASSERT_TRUE(full->attachments[0].data);
  EXPECT_EQ(full->attachments[0].size, 12u);
  EXPECT_FALSE(full->attachments[1].data);

  auto missing = olm_read_member(*idx, "nope.xml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "cannot read archive member: nope.xml: specified file not found in archive");
  snap.expect_unchanged();
}

TEST(OlmArchive, BodyRulesAndTwoMessages) {
  auto r = olm_parse_recovered_message(
      "<emails><email><OPFMessageCopyBody>filled</OPFMessageCopyBody><OPFMessageCopyBody> </OPFMessageCopyBody></email>"
      "<email><OPFMessageCopyBody>&lt;html&gt;x</OPFMessageCopyBody><OPFMessageCopyHTMLBody>\n</OPFMessageCopyHTMLBody></email></emails>");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_FALSE((*r)[0].text_body);  // a later blank body clears the first
  EXPECT_EQ((*r)[0].source_path, std::filesystem::path("(recovered)"));
  EXPECT_FALSE((*r)[1].text_body);
  EXPECT_EQ((*r)[1].html_body, "<html>x");
}

TEST(OlmArchive, HostileXmlIsRefused) {
  auto doctype = olm_parse_recovered_message(
      "<?xml version=\"1.0\"?><!DOCTYPE emails [<!ENTITY a \"aaaa\">]><emails><email/></emails>");
  ASSERT_FALSE(doctype);
  EXPECT_NE(doctype.error().text.find("DOCTYPE"), std::string::npos);
  auto malformed = olm_parse_recovered_message("<emails><email>");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind, OlmErrorKind::Xml);
  std::string many = "<emails>";
  for (std::size_t i = 0; i < kMaxXmlNodes; ++i) many += "<a/>";
  many += "</emails>";
  auto big = olm_parse_recovered_message(many);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().text.find("XML nodes"), std::string::npos);
  // Under the markup count but over the node limit after parsing: text
  // nodes between the elements.
  std::string mixed = "<emails>";
  for (std::size_t i = 0; i < kMaxXmlNodes / 2 + 10; ++i) mixed += "<a/>t";
  mixed += "</emails>";
  auto m2 = olm_parse_recovered_message(mixed);
  ASSERT_FALSE(m2);
  EXPECT_NE(m2.error().text.find("XML nodes"), std::string::npos);
  // "<" inside CDATA is text, not markup.
  std::string cdata = "<emails><email><OPFMessageCopyHTMLBody><![CDATA[" + std::string(kMaxXmlNodes + 5, '<') +
                      "]]></OPFMessageCopyHTMLBody></email></emails>";
  auto c = olm_parse_recovered_message(cdata);
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->front().html_body->size(), kMaxXmlNodes + 5);
  // Deep nesting is walked without recursion.
  std::string deep = "<emails><email>";
  for (int i = 0; i < 200000; ++i) deep += "<d>";
  deep += "<OPFMessageCopySubject>deep</OPFMessageCopySubject>";
  for (int i = 0; i < 200000; ++i) deep += "</d>";
  deep += "</email></emails>";
  auto d = olm_parse_recovered_message(deep);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->front().subject, "deep");
}

TEST(OlmArchive, CompressionBombAndErrors) {
  ht::TempDir dir;
  auto path = dir / "bomb.olm";
  write_zip(path, {{"com.microsoft.__Messages/Inbox/message_1.xml", std::string(4u << 20, ' ')},
                   {"com.microsoft.__Messages/Inbox/message_2.xml", "<emails><email>"},
                   {"com.microsoft.__Messages/Inbox/message_3.xml", "<other/>"}});
  auto idx = olm_open_archive(path);
  ASSERT_TRUE(idx);
  auto bomb = olm_read_member(*idx, "com.microsoft.__Messages/Inbox/message_1.xml");
  ASSERT_FALSE(bomb);
  EXPECT_NE(bomb.error().text.find("not read: compression ratio"), std::string::npos) << bomb.error().text;
  auto none = olm_parse_first_message(*idx, "com.microsoft.__Messages/Inbox/message_3.xml");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "message XML did not parse: com.microsoft.__Messages/Inbox/message_3.xml: no <email> element");

  // The worker: every member listed; the unreadable one without a hash, the
  // malformed one with its hash and the XML error.
  auto [tx, rx] = halvoren::platform::make_channel<EmailScanEvent>();
  open_olm_archive_worker(path, std::move(tx), nullptr);
  EmailFolderState st;
  for (auto r = rx.try_recv(); r.has_value(); r = rx.try_recv()) apply_email_scan_event(st, std::move(*r.value));
  ASSERT_EQ(st.entries.size(), 3u);
  EXPECT_FALSE(st.entries[0].sha256);
  EXPECT_EQ(st.entries[0].parsed.subject, "(parse failed)");
  EXPECT_EQ(st.entries[0].parsed.file_size, 0u);
  EXPECT_TRUE(st.entries[1].sha256);
  EXPECT_EQ(st.entries[1].error->kind, LooseErrorKind::ReaderFailed);
  EXPECT_TRUE(loose_error_text(*st.entries[1].error).starts_with("message XML did not parse: "))
      << loose_error_english(*st.entries[1].error);
  EXPECT_EQ(st.entries[1].rel_path, "Local/Inbox/message_2.xml");
  EXPECT_TRUE(st.manifest_sha256);

  auto not_zip = dir / "plain.olm";
  ht::write_file_bytes(not_zip, {'n', 'o', 't', ' ', 'z', 'i', 'p'});
  auto e = olm_open_archive(not_zip);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, OlmErrorKind::Container);
  EXPECT_TRUE(e.error().display().starts_with("not a readable OLM container: "));
  auto gone = olm_open_archive(dir / "missing.olm");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().display().starts_with("cannot open OLM: "));

  auto [tx2, rx2] = halvoren::platform::make_channel<EmailScanEvent>();
  open_olm_archive_worker(dir / "missing.olm", std::move(tx2), nullptr);
  EmailFolderState st2;
  for (auto r = rx2.try_recv(); r.has_value(); r = rx2.try_recv()) apply_email_scan_event(st2, std::move(*r.value));
  EXPECT_TRUE(st2.done);
  EXPECT_TRUE(st2.note.starts_with("cannot open OLM: "));
  EXPECT_FALSE(st2.manifest_sha256);
}

TEST(OlmArchive, EmptyArchiveHasNoManifest) {
  ht::TempDir dir;
  auto path = dir / "e.olm";
  write_zip(path, {{"Categories.xml", "<categories/>"}});
  auto [tx, rx] = halvoren::platform::make_channel<EmailScanEvent>();
  open_olm_archive_worker(path, std::move(tx), nullptr);
  EmailFolderState st;
  for (auto r = rx.try_recv(); r.has_value(); r = rx.try_recv()) apply_email_scan_event(st, std::move(*r.value));
  EXPECT_TRUE(st.done);
  EXPECT_EQ(st.files_found, 0u);
  EXPECT_FALSE(st.manifest_sha256);
}

TEST(OlmArchive, OpensFromBytesLikeFromTheFile) {
  ht::TempDir dir;
  auto path = dir / "m.olm";
  write_zip(path, {{"com.microsoft.__Messages/Inbox/message_1.xml", kFull},
                   {"com.microsoft.__Attachments/a", "attachment!!"},
                   {"Local/Cal/Calendar.xml", "<calendar/>"}});
  auto bytes = read_evidence_file(path, kMaxMessageBytes);
  ASSERT_TRUE(bytes) << bytes.error();
  auto from_file = olm_open_archive(path);
  auto from_bytes = olm_open_archive_bytes(std::move(*bytes));
  ASSERT_TRUE(from_file);
  ASSERT_TRUE(from_bytes) << from_bytes.error().display();
  EXPECT_TRUE(from_bytes->path.empty());
  EXPECT_EQ(join_member_paths(from_bytes->folders), join_member_paths(from_file->folders));
  ASSERT_EQ(from_bytes->calendars.size(), 1u);
  auto all = olm_parse_message_xml(*from_bytes, "com.microsoft.__Messages/Inbox/message_1.xml", true);
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_FALSE(all->empty());
  EXPECT_EQ(all->front().subject, "Hello there");
  ASSERT_TRUE(all->front().attachments[0].data);
  EXPECT_EQ(all->front().attachments[0].size, 12u);

  // An empty file is no archive, whether read from disk or from memory.
  ht::write_file_bytes(dir / "empty.olm", {});
  auto empty_file = olm_open_archive(dir / "empty.olm");
  auto empty_bytes = olm_open_archive_bytes({});
  ASSERT_FALSE(empty_file);
  ASSERT_FALSE(empty_bytes);
  EXPECT_EQ(empty_bytes.error().display(), empty_file.error().display());
  auto cut = olm_open_archive_bytes({'P', 'K', 3, 4});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, OlmErrorKind::Container);
  EXPECT_TRUE(cut.error().display().starts_with("not a readable OLM container: "));
}

// An attachment whose archive member cannot be read keeps its listing and
// says why it has no data, as the other readers' attachments do; the one
// whose member reads has its bytes.
TEST(OlmArchive, AnAttachmentWhoseMemberCannotBeReadIsMarkedNotRead) {
  ht::TempDir dir;
  auto path = dir / "a.olm";
  const std::string member = "com.microsoft.__Messages/Inbox/message_2.xml";
  write_zip(path, {{member, kFull}, {"com.microsoft.__Attachments/a", "attachment!!"}});
  auto full = olm_read_message(path, member);
  ASSERT_TRUE(full) << full.error().display();
  ASSERT_EQ(full->attachments.size(), 2u);
  ASSERT_TRUE(full->attachments[0].data);
  EXPECT_FALSE(full->attachments[0].not_read);
  EXPECT_FALSE(full->attachments[1].data);
  ASSERT_TRUE(full->attachments[1].not_read);
  EXPECT_EQ(*full->attachments[1].not_read,
            "cannot read archive member: com.microsoft.__Attachments/missing: specified file not found in archive");
}
