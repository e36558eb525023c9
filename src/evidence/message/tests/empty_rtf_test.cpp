// A compressed RTF body that decodes to RTF without literal text is an
// empty body, not an undecodable one; one that really fails keeps the
// "could not be decoded" label. What a loose reader noted reaches the
// message source.
#include <gtest/gtest.h>

#include "src/evidence/message/diagnostics.hpp"
#include "src/evidence/message/message.hpp"

namespace rp = halvoren::reading_pane;
namespace bp = halvoren::bodies::prop;
using Bytes = std::vector<std::uint8_t>;

namespace {

// PR_RTF_COMPRESSED stored uncompressed ("MELA").
Bytes mela(const std::string& rtf) {
  Bytes b;
  // Puts the low byte first, the little-endian order of the header fields: 17 is stored as the
  // bytes 17, 0, 0, 0.
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  // The first field counts everything after itself: the raw size, the magic and the checksum, 12
  // bytes together, plus the RTF. For 5 bytes of RTF the two size fields hold 17 and 5, and the
  // whole blob is 21 bytes long.
  u32(static_cast<std::uint32_t>(rtf.size() + 12));
  u32(static_cast<std::uint32_t>(rtf.size()));
  b.insert(b.end(), {'M', 'E', 'L', 'A'});
  // The checksum field, which is zero for a stream stored uncompressed.
  u32(0);
  b.insert(b.end(), rtf.begin(), rtf.end());
  return b;
}

}  // namespace

TEST(EmptyRtfBody, NoLiteralTextIsAnEmptyBodyAndRealFailuresStayUndecodable) {
  const std::string undecodable = "(body present but could not be decoded - not an empty message)";
  struct Case {
    const char* name;
    Bytes blob;
    std::string kind, text;
  };
  // The first three rows hold only control words, white space or HTML tags, so nothing is left to
  // show. The last row does hold literal bytes, but control characters only, and must not pass for
  // an empty body.
  const Case cases[] = {
      {"formatting only", mela("{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0\\fswiss Arial;}}\\pard\\f0\\fs20\\par\n}"),
       "(no body)", ""},
      {"white space only", mela("{\\rtf1\\ansi \\par   \\par\\tab }"), "(no body)", ""},
      {"encapsulated HTML without text",
       mela("{\\rtf1\\ansi\\fromhtml1 {\\*\\htmltag <html><body>}{\\*\\htmltag </body></html>}}"), "(no body)", ""},
      {"text", mela("{\\rtf1\\ansi Hello world}"), "RTF (rendered to text)", "Hello world"},
      {"not a compressed RTF stream", Bytes{'n', 'o', 't', ' ', 'R', 'T', 'F', ' ', 'a', 't', ' ', 'a', 'l', 'l'},
       undecodable, ""},
      {"unreadable literal bytes", mela("{\\rtf1\\ansi \\'01\\'02\\'03\\'04\\'05\\'06\\'07\\'08\\'0e\\'0f\\'10}"),
       undecodable, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rp::MessageSource s;
    s.props.set_text(bp::kSubject, "Calendar item");
    s.props.set_bytes(bp::kRtfCompressed, c.blob);
    const rp::BodyChoice choice = rp::choose_body(s.props);
    EXPECT_EQ(choice.kind, c.kind);
    // Position 0 means the body starts with the expected text. An empty expected text is found at
    // 0 in any string, so for those rows only the kind decides.
    EXPECT_EQ(choice.text.find(c.text), 0u) << choice.text;
    // The pane's message decodes the RTF once for body, HTML and
    // diagnostics, and comes to the same choice.
    const rp::OpenedMessage m = rp::build_opened_message(s, "");
    EXPECT_EQ(m.body_kind, c.kind);
    EXPECT_EQ(m.body_diagnostics, rp::body_diagnostics_report(s.props));
  }
}

TEST(ReaderNotes, ALooseReadersNotesReachTheMessageSource) {
  halvoren::loose::ParsedEmail e;
  e.subject = "Cut";
  // The first note concerns the message itself, the second an attachment that also carries its own
  // not_read reason below.
  e.not_read.push_back({halvoren::loose::LooseNoteKind::HeaderLineCut, {{"byte", "70"}}});
  e.not_read.push_back({halvoren::loose::LooseNoteKind::AttachmentDataMissing, {{"name", "gone.pdf"}}});
  e.attachments.push_back({"gone.pdf", "", std::nullopt, 900, false, "its data stream is missing"});
  const rp::MessageSource s = rp::source_from_parsed_email(e);
  ASSERT_EQ(s.reader_notes.size(), 1u);  // the attachment's note is its own mark
  EXPECT_EQ(s.reader_notes[0].kind, halvoren::loose::LooseNoteKind::HeaderLineCut);
  ASSERT_EQ(s.attachments.size(), 1u);
  EXPECT_EQ(s.attachments[0].not_read, "its data stream is missing");
  // The 900 given with the loose attachment does not become its size: without data the source
  // lists 0.
  EXPECT_EQ(s.attachments[0].size, 0u);
  // One attachment mark and one remaining reader note. Had the attachment's note been kept as
  // well, the same loss would count twice and give 3.
  EXPECT_EQ(rp::not_read_count(s), 2u);
  const auto notes = rp::not_read_notes(s);
  ASSERT_EQ(notes.size(), 2u);
  // Attachment marks come before the reader's notes, although the header note was recorded first.
  EXPECT_EQ(notes[0], "attachment data not read (gone.pdf): its data stream is missing");
  EXPECT_EQ(notes[1],
            "The file ends inside a header line at byte 70; the headers before it are shown and the body is missing.");
  const rp::OpenedMessage m = rp::build_opened_message(s, "");
  EXPECT_EQ(m.reader_notes.size(), 1u);
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_TRUE(m.attachments[0].not_read);
}
