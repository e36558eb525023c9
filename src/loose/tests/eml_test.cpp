/*
 * Checks the EML reader on small messages written out as text: address splitting, headers and
 * dates, choice of bodies and attachments, nesting limits, encoded words, and files cut inside a
 * header. Most tests go through parse(), which reports a refusal as a test failure; those that
 * expect a refusal call parse_eml_bytes themselves and look at the error. The container tests
 * cover two separate limits, a count of container names that refuses the message and a walk depth
 * below which the rest is kept as one attachment. One test reads from disk, for what depends on a
 * file.
 */
#include "src/loose/eml.hpp"

#include <gtest/gtest.h>

#include "lib/testing/testing.hpp"
#include "src/loose/encoded_words.hpp"
#include "src/loose/loose_notes.hpp"

using namespace halvoren::loose;
namespace ht = halvoren::testing;

namespace {

// The span only views the string's bytes. On a refusal the failure is recorded and an empty
// message returned, so that the caller's later checks run without reading a missing value.
ParsedEmail parse(const std::string& text) {
  auto r = parse_eml_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), std::nullopt);
  EXPECT_TRUE(r.has_value()) << (r ? "" : loose_error_english(r.error()));
  return r ? *r : ParsedEmail{};
}

// Names are joined in the reader's own order, so a comparison checks the sorting as well as the
// names.
std::string names(const ParsedEmail& m) {
  std::string out;
  for (const auto& a : m.attachments) out += (out.empty() ? "" : ",") + a.name;
  return out;
}

}  // namespace

TEST(EmlAddresses, QuotedCommaAndBrackets) {
  auto [name, addr] = split_name_address("\"Doe, John\" <john@example.com>");
  EXPECT_EQ(name, "Doe, John");
  EXPECT_EQ(addr, "john@example.com");
  auto list = split_recipient_list("\"Doe, John\" <john@example.com>");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Doe, John");
  auto two = split_recipient_list("a@example.com, ,b@example.com");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].address, "b@example.com");
  // Text without brackets or an @ is taken as a name, with no address.
  auto bare = split_name_address("Just A Name");
  EXPECT_EQ(bare.first, "Just A Name");
  EXPECT_EQ(bare.second, "");
  EXPECT_TRUE(split_recipient_list("  ").empty());
  // A comma inside angle brackets does not split.
  EXPECT_EQ(split_recipient_list("X <a,b@example.com>, y@example.com").size(), 2u);
}

TEST(EmlReader, HeadersDatesAndRebuiltBlock) {
  // There are two Subject lines, and the first must win. The quoted comma in To must not make a
  // third recipient.
  auto m = parse(
      "From: \"Doe, John\" <john@example.com>\r\n"
      "To: a@example.com, \"B, C\" <b@example.com>\r\n"
      "Cc: c@example.com\r\n"
      "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\n"
      "Subject: second\r\n"
      "Date: Thu, 02 Jan 2020 03:04:05 +0000\r\n"
      "Message-ID: <id@example.com>\r\n"
      "Return-Path: <bounce@example.com>\r\n"
      "\r\nHello\r\n");
  // The literal is split before "e" because a hex escape takes in every hex digit after it: \x9Fe
  // would be read as one number.
  EXPECT_EQ(m.subject, "Gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_EQ(m.from_name, "Doe, John");
  EXPECT_EQ(m.from_address, "john@example.com");
  EXPECT_EQ(m.to.size(), 2u);
  EXPECT_EQ(m.cc.size(), 1u);
  EXPECT_EQ(m.date, 132224078450000000LL);
  // The Date header fills both date and received_time; sent_time stays 0.
  EXPECT_EQ(m.received_time, m.date);
  EXPECT_EQ(m.sent_time, 0);
  EXPECT_EQ(m.message_id, "<id@example.com>");
  EXPECT_EQ(m.return_path, "<bounce@example.com>");
  // No boundary follows this body, so its last line break belongs to the text.
  EXPECT_EQ(m.text_body, "Hello\r\n");
  EXPECT_EQ(m.source_format, LooseMessageKind::Eml);
  // The message came from memory, not from a file, so no size is set.
  EXPECT_EQ(m.file_size, 0u);
  ASSERT_TRUE(m.raw_headers);
  EXPECT_TRUE(m.raw_headers->starts_with("From: "));
  // The block holds the decoded subject, not the encoded word of the source.
  EXPECT_NE(m.raw_headers->find("Subject: Gr\xC3\xBC\xC3\x9F" "e\r\n"), std::string::npos);
  // The message has no Content-Type, and text/plain is the MIME default.
  EXPECT_EQ(m.message_class, "text/plain");
}

TEST(EmlReader, DateAtOrBefore1970IsNone) {
  // 0 is the value for no date, so the epoch itself, a time before it and an unreadable date come
  // out the same.
  EXPECT_EQ(parse("Date: Thu, 01 Jan 1970 00:00:00 +0000\r\n\r\nx").date, 0);
  EXPECT_EQ(parse("Date: Wed, 31 Dec 1969 23:00:00 +0000\r\n\r\nx").date, 0);
  EXPECT_EQ(parse("Date: not a date\r\n\r\nx").date, 0);
}

TEST(EmlReader, SinglePartApplicationWithoutDispositionIsKept) {
  // The decoded content becomes the text body, and the part is also kept as
  // an attachment so its bytes are never lost.
  auto m = parse("Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n");
  // "JVBERi0=" is eight characters with one pad, which decode to the five bytes of "%PDF-".
  EXPECT_EQ(m.text_body, "%PDF-");
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].name, "(unnamed)");
  EXPECT_EQ(m.attachments[0].size, 5u);
  EXPECT_EQ(m.message_class, "application/pdf");
}

// A file name is not needed: the last case has a bare "attachment", and its text must still stay
// out of the body.
TEST(EmlReader, AttachmentOnlyMessageHasNoTextBody) {
  // The attachment's bytes are not shown as the message's text.
  for (const char* disposition : {"attachment; filename=\"n.txt\"", "inline; filename=\"n.txt\"", "attachment"}) {
    auto m = parse(std::string("Content-Type: text/plain\r\nContent-Disposition: ") + disposition + "\r\n\r\nabc");
    ASSERT_EQ(m.attachments.size(), 1u) << disposition;
    EXPECT_EQ(m.attachments[0].size, 3u);
    EXPECT_FALSE(m.text_body) << disposition;
    EXPECT_FALSE(m.html_body) << disposition;
  }
}

// The outer multipart holds an alternative with the two bodies, then seven further parts that
// should all end up as attachments. Two share the name same.txt and two have no name, to test how
// ties are ordered.
const char* kMixed =
    "Subject: mixed\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"B1\"\r\n\r\n"
    "--B1\r\n"
    "Content-Type: multipart/alternative; boundary=\"B2\"\r\n\r\n"
    "--B2\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nCaf=E9\r\n"
    "--B2\r\nContent-Type: text/html\r\n\r\n<p>Caf&eacute;</p>\r\n"
    "--B2--\r\n"
    "--B1\r\nContent-Type: text/plain\r\n\r\nsecond plain part\r\n"
    "--B1\r\nContent-Type: image/png; name=\"inline.png\"\r\nContent-ID: <x>\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw==\r\n"
    "--B1\r\nContent-Type: image/gif\r\nContent-Disposition: inline; filename=\"shown.gif\"\r\nContent-Transfer-Encoding: base64\r\n\r\nR0lGOA==\r\n"
    "--B1\r\nContent-Type: application/octet-stream\r\n\r\nraw bytes\r\n"
    "--B1\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment; filename=\"fwd.eml\"\r\n\r\nSubject: inner\r\n\r\ninner body\r\n"
    "--B1\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"same.txt\"\r\n\r\nfirst\r\n"
    "--B1\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"same.txt\"\r\n\r\nsecond!\r\n"
    "--B1--\r\n";

TEST(EmlReader, BodiesAttachmentsAndMendedLeaves) {
  auto m = parse(kMixed);
  // The line break before a boundary belongs to the boundary.
  EXPECT_EQ(m.text_body, "Caf\xC3\xA9");
  // The HTML body is kept as source: the entity is not decoded.
  EXPECT_EQ(m.html_body, "<p>Caf&eacute;</p>");
  // Sorted by lower-cased name, equal names in message order; the second
  // text/plain, the image named only in its Content-Type and the
  // application part without disposition are kept.
  EXPECT_EQ(names(m), "(unnamed),(unnamed),fwd.eml,inline.png,same.txt,same.txt,shown.gif");
  // The sizes tell the two files named same.txt apart and so prove they stand in message order.
  EXPECT_EQ(m.attachments[4].size, 5u);  // "first"
  EXPECT_EQ(m.attachments[5].size, 7u);  // "second!"
  const auto& fwd = m.attachments[2];
  // An attached message stays one attachment with its own headers and body inside; its text does
  // not replace the outer body.
  EXPECT_TRUE(fwd.is_message);
  EXPECT_EQ(fwd.content_type, "message/rfc822");
  ASSERT_TRUE(fwd.data);
  std::string inner(fwd.data->begin(), fwd.data->end());
  EXPECT_NE(inner.find("inner body"), std::string::npos);
  EXPECT_EQ(m.attachments[3].content_type, "image/png");
  // "iVBORw==" has two pads, so eight characters give four bytes.
  EXPECT_EQ(m.attachments[3].size, 4u);
  EXPECT_EQ(m.message_class, "multipart/mixed");
}

TEST(EmlReader, DeeplyNestedContainersRefused) {
  std::string text = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
  // Each round opens a part of the level above and declares the next boundary, and none is closed:
  // 3000 containers in all, over the 2,000 that are read.
  for (int i = 1; i < 3000; ++i) text += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n";
  // Called directly because parse() would count the expected refusal as a failure.
  auto r = parse_eml_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LooseErrorKind::ReaderFailed);
  EXPECT_TRUE(loose_error_text(r.error()).starts_with("GMime: "));
}

// The refusal counts the container names wherever they stand, in any case:
// 2,000 are read, one more is refused; a name cut short does not count.
TEST(EmlReader, ContainerNamesCountedInAnyCase) {
  struct Case {
    std::string body;
    bool read;
  };
  // Repeats a piece n times, to reach the limit exactly or pass it by one.
  auto times = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  // The names stand in a plain text body, so no real container is needed to be refused. Both names
  // share one count: 1000 + 1001 = 2001 is too many. "multipart" without its slash does not count,
  // while "mmultipart/" does, since the name is found inside a longer word.
  const Case cases[] = {
      {times("Multipart/", 2000), true},
      {times("mULTIPART/", 2001), false},
      {times("multipart/ ", 1000) + times("MESSAGE/RFC822", 1001), false},
      {times("message/rfc822", 2000), true},
      {times("multipart", 2001) + times("message/rfc82", 2001), true},
      {times("mmultipart/", 2001), false},
  };
  for (const Case& c : cases) {
    const std::string text = "Subject: s\r\n\r\n" + c.body;
    auto r = parse_eml_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), std::nullopt);
    // The first 30 characters are enough to name the failing case without printing thousands of
    // repeats.
    EXPECT_EQ(r.has_value(), c.read) << c.body.substr(0, 30);
    if (!r) {
      EXPECT_EQ(loose_error_text(r.error()), "GMime: too many nested MIME containers");
    }
  }
}

TEST(EmlReader, NestingBelowTheRefusalIsWalkedWithoutCrash) {
  std::string text = "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
  // 400 containers pass the name count, so this reaches the walk and its depth limit instead.
  for (int i = 1; i < 400; ++i) text += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n";
  text += "--b399\r\nContent-Type: text/plain\r\n\r\ndeep\r\n";
  auto m = parse(text);
  // Below the walk's depth limit the rest is kept whole as one attachment.
  EXPECT_EQ(m.attachments.size(), 1u);
}

TEST(EmlReader, ReadFileSetsSizeAndLeavesFileUnchanged) {
  ht::TempDir dir;
  auto p = dir / "m.eml";
  std::string text = "Subject: s\r\n\r\nbody";
  ht::write_file_bytes(p, std::vector<std::uint8_t>(text.begin(), text.end()));
  // Taken after the file is written and before it is read, so that the check further down spans
  // the read.
  auto snap = ht::EvidenceSnapshot::take(p);
  auto m = read_eml_file(p);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->file_size, text.size());
  EXPECT_EQ(m->source_path, p);
  snap.expect_unchanged();
  // A missing file gives the same error kind as a message GMime cannot parse; the start of the
  // text, "read " or "GMime: ", tells them apart.
  auto missing = read_eml_file(dir / "none.eml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, LooseErrorKind::ReaderFailed);
  EXPECT_TRUE(loose_error_text(missing.error()).starts_with("read ")) << loose_error_english(missing.error());
}

namespace {

// RFC 2047 base64 words of `text`, `chunk` bytes each (padded words when
// the chunk is not a multiple of three), separated by `gap`.
std::string b64_words(const std::string& text, std::size_t chunk, const std::string& gap) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += chunk) {
    const std::string part = text.substr(at, chunk);
    std::string enc;
    for (std::size_t i = 0; i < part.size(); i += 3) {
      // Up to three bytes are packed into 24 bits, the first on top, and taken out six bits at a
      // time. "Z" alone is 0x5A0000, which gives indexes 22 and 32 and so "Wg==". The casts to
      // unsigned matter: where char is signed, a byte over 0x7F would otherwise spread its sign
      // bit over the higher bits.
      std::uint32_t v = static_cast<std::uint8_t>(part[i]) << 16;
      if (i + 1 < part.size()) v |= static_cast<std::uint8_t>(part[i + 1]) << 8;
      if (i + 2 < part.size()) v |= static_cast<std::uint8_t>(part[i + 2]);
      enc += kAlphabet[(v >> 18) & 63];
      enc += kAlphabet[(v >> 12) & 63];
      // A missing second or third byte is written as a pad, not as the zero bits left in v.
      enc += i + 1 < part.size() ? kAlphabet[(v >> 6) & 63] : '=';
      enc += i + 2 < part.size() ? kAlphabet[v & 63] : '=';
    }
    // The gap goes between words and not before the first.
    if (!out.empty()) out += gap;
    out += "=?UTF-8?B?" + enc + "?=";
  }
  return out;
}

}  // namespace

TEST(EmlEncodedWords, AdjacentWordsAreJoinedInEveryDecodedHeader) {
  // Eight padded base64 words, one split inside a two-byte character, on
  // folded lines: all of them are kept and the white space between them is
  // not part of the text.
  const std::string subject = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln, acht W\xC3\xB6rter lang.";
  const std::string words = b64_words(subject, 5, "\r\n ");
  // Each word holds four question marks and base64 has none of its own, so a quarter of the count
  // is the number of words: 37 bytes in chunks of 5 make 8.
  ASSERT_EQ(std::count(words.begin(), words.end(), '?') / 4, 8);
  const std::string name = "J\xC3\xB6rg M\xC3\xBCller";
  // Chunk sizes and gaps differ from header to header: a folded line, one space, two spaces, a
  // tab. In Cc each byte is a word of its own, so the two bytes of the last letter can be decoded
  // only after joining.
  auto m = parse("Subject: " + words + "\r\n" +
                 "From: " + b64_words(name, 4, " ") + " <jm@example.com>\r\n" +
                 "To: " + b64_words(name, 2, "  ") + " <to@example.com>, other@example.com\r\n" +
                 "Cc: " + b64_words("Zo\xC3\xAB", 1, "\t") + " <cc@example.com>\r\n" +
                 "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                 "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
                 "--b\r\nContent-Type: application/octet-stream; name=\"" + b64_words("r\xC3\xA9sum\xC3\xA9.pdf", 4, " ") +
                 "\"\r\nContent-Disposition: attachment; filename=\"" + b64_words("Pr\xC3\xA4sentation.pptx", 5, " ") +
                 "\"\r\n\r\nxyz\r\n"
                 "--b\r\nContent-Type: image/png; name=\"" + b64_words("Bild \xC3\xBC.png", 4, " ") + "\"\r\n\r\npng\r\n"
                 "--b--\r\n");
  EXPECT_EQ(m.subject, subject);
  EXPECT_EQ(m.from_name, name);
  EXPECT_EQ(m.from_address, "jm@example.com");
  ASSERT_EQ(m.to.size(), 2u);
  EXPECT_EQ(m.to[0].name, name);
  ASSERT_EQ(m.cc.size(), 1u);
  EXPECT_EQ(m.cc[0].name, "Zo\xC3\xAB");
  // The first attachment has a different name in each of its two headers, and the one in
  // Content-Disposition wins. The image has a name in Content-Type alone, which is then used.
  EXPECT_EQ(names(m), "Bild \xC3\xBC.png,Pr\xC3\xA4sentation.pptx");
  ASSERT_TRUE(m.raw_headers);
  EXPECT_NE(m.raw_headers->find("Subject: " + subject + "\r\n"), std::string::npos);
  // Words of different character sets stay separate; lone words and plain
  // text are left as written.
  EXPECT_EQ(join_adjacent_encoded_words(" plain =?UTF-8?Q?x?= text"), " plain =?UTF-8?Q?x?= text");
  // The first two words differ in encoding and in the case of the character set, yet join to "ab",
  // which is "YWI=" in base64. The third has another character set: it stays apart, with its
  // space, but is rewritten from Q to base64.
  EXPECT_EQ(join_adjacent_encoded_words("=?UTF-8?Q?a?= =?utf-8?B?Yg==?= =?ISO-8859-1?Q?=E9?= end"),
            "=?UTF-8?B?YWI=?= =?ISO-8859-1?B?6Q==?= end");
}

TEST(EmlAddresses, EveryFromMailboxCommentsAndQuotedPairs) {
  // After the C++ escapes, the header holds \"Big\" and Back\\slash, quoted pairs that must lose
  // one backslash each. The third mailbox stands on a folded line.
  auto m = parse("From: \"\\\"Big\\\" Boss\" <boss@example.com>, helper@example.com (Helpful Harry),\r\n"
                 " \"Back\\\\slash\" <bs@example.com>\r\n"
                 "To: x@example.com (Doe, Jane), \"\\\"Q\\\"\" <q@example.com>\r\n\r\nbody");
  // The first mailbox is the sender; every one is kept in order.
  EXPECT_EQ(m.from_name, "\"Big\" Boss");
  EXPECT_EQ(m.from_address, "boss@example.com");
  ASSERT_EQ(m.from_all.size(), 3u);
  EXPECT_EQ(m.from_all[1], (AddressEntry{"Helpful Harry", "helper@example.com"}));
  EXPECT_EQ(m.from_all[2], (AddressEntry{"Back\\slash", "bs@example.com"}));
  // Senders are joined with a comma, unlike format_people, which uses a semicolon.
  EXPECT_EQ(format_senders(m),
            "\"Big\" Boss <boss@example.com>, Helpful Harry <helper@example.com>, Back\\slash <bs@example.com>");
  // A comma inside a comment does not split; the comment is the name.
  ASSERT_EQ(m.to.size(), 2u);
  EXPECT_EQ(m.to[0], (AddressEntry{"Doe, Jane", "x@example.com"}));
  EXPECT_EQ(m.to[1], (AddressEntry{"\"Q\"", "q@example.com"}));
  // A backslash outside a quoted name is text.
  EXPECT_EQ(split_name_address("DOMAIN\\user <u@example.com>").first, "DOMAIN\\user");
  // Comments inside an address are not part of it.
  EXPECT_EQ(split_name_address("Pete <pete(his account)@silly.test(his host)>").second, "pete@silly.test");
  // Inside quotes the parentheses are part of the address and not a comment.
  EXPECT_EQ(split_name_address("<\"a(b)\"@example.com>").second, "\"a(b)\"@example.com");
  // One sender: format_senders is the one person.
  auto one = parse("From: Solo <solo@example.com>\r\n\r\nx");
  // A single sender is listed in from_all too, not just in from_name and from_address.
  EXPECT_EQ(one.from_all.size(), 1u);
  EXPECT_EQ(format_senders(one), "Solo <solo@example.com>");
}

TEST(EmlReader, FileCutInsideAHeaderLineOpensWithTheNote) {
  // Three complete headers, ending in a line break, so whatever a case appends starts a new line.
  const std::string head = "From: a@example.com\r\nTo: b@example.com\r\nSubject: complete\r\n";
  struct Case {
    std::string text;
    std::size_t headers;  // complete headers kept
  };
  // The third case is cut in a folded line, so the whole X-Long header is dropped, its complete
  // first line included, and the count stays 3.
  for (const Case& c : {Case{head + "Dat", 3}, Case{head + "Date: Thu, 02 Jan", 3},
                        Case{head + "X-Long: first\r\n cont", 3}, Case{"From: a@example.com\r\nSubj", 1}}) {
    auto r = parse_eml_bytes(std::span(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size()), std::nullopt);
    ASSERT_TRUE(r) << loose_error_english(r.error());
    EXPECT_FALSE(r->text_body);
    EXPECT_TRUE(r->attachments.empty());
    EXPECT_EQ(halvoren::mail_headers::split_header_block(*r->raw_headers).size(), c.headers) << c.text;
    EXPECT_EQ(r->from_address, "a@example.com");
    // The cut Date line must not be used, even where part of a date can be read from it.
    EXPECT_EQ(r->date, 0);
    ASSERT_EQ(r->not_read.size(), 1u);
    EXPECT_EQ(r->not_read[0].kind, LooseNoteKind::HeaderLineCut);
    EXPECT_EQ(loose_note_text(r->not_read[0]),
              "The file ends inside a header line at byte " + std::to_string(c.text.size()) +
                  "; the headers before it are shown and the body is missing.");
  }
  // A cut after the header block, or a file that ends with its last header
  // line, is no cut inside a header line.
  EXPECT_TRUE(parse(head + "\r\nbo").not_read.empty());
  // No blank line follows the headers here, but the last one is complete, so nothing was cut.
  EXPECT_TRUE(parse(head).not_read.empty());
  EXPECT_EQ(parse(head + "\r\nbo").text_body, "bo");
}
