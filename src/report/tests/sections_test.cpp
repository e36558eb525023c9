// The front, threat, recovery and message sections as drawn on a recording
// canvas: the rows, words and places they draw, case by case.
#include <gtest/gtest.h>

#include "src/report/report_sections.hpp"
#include "src/report/tests/canvas_fixture.hpp"
#include "src/report/words.hpp"

namespace halvoren::report {
namespace {
using testing::CanvasFixture;

// Every text drawn, in order.
std::vector<std::string> texts_of(const CanvasFixture& f) {
  std::vector<std::string> out;
  for (const auto& t : f.texts()) out.push_back(t.text);
  return out;
}
// The bar after each text keeps a search from matching across two texts that were drawn
// separately.
std::string joined(const CanvasFixture& f) {
  std::string s;
  for (const auto& t : texts_of(f)) s += t + "|";
  return s;
}
// Compares whole texts, not parts of them, so a wrapped paragraph has to be looked for by one of
// its lines, usually through first_line or wrap_text.
bool has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// The first line of a word as draw_paragraph wraps it.
std::string first_line(std::string_view text) { return wrap_text(text, 96).front(); }

// The total passed to write_front_sections decides what comes back: with std::nullopt it returns
// the place where the count is to be drawn later, and with a number it draws the number and
// returns nothing.
TEST(FrontSections, LanguageNoteUnreadFoldersAndTheOpenCount) {
  {  // English: no language note; the count is drawn later, its label now
    CanvasFixture f(false);
    ReportContext ctx;
    ctx.version = "9.1";
    ctx.session_id = "s-1";
    auto place = write_front_sections(f.canvas, ctx, std::nullopt, nullptr);
    ASSERT_TRUE(place);
    const auto t = texts_of(f);
    EXPECT_EQ(t.front(), "Halvoren Zaruderor Report");
    EXPECT_TRUE(has(t, "Messages in report:"));
    EXPECT_TRUE(has(t, "Halvoren Zaruderor PST / OST Viewer 9.1"));
    EXPECT_TRUE(has(t, "English"));
    EXPECT_FALSE(has(t, "SHA-256:"));  // no hash yet: no row
    // Searches the joined texts for the first 20 bytes of the note's first line, so that the note
    // would be found wherever it was drawn.
    EXPECT_EQ(joined(f).find(first_line(report_word(0, "body.language")).substr(0, 20)), std::string::npos);
    EXPECT_EQ(place->page_number, 1u);
  }
  {  // Polish: the front ends with the note naming "Polski"
    CanvasFixture f(false);
    f.canvas.language = 1;
    ReportContext ctx;
    ctx.language = 1;
    ctx.source_sha256 = std::string(64, 'a');
    // The total, 3, is known here, so no place is returned and the number itself is among the
    // texts checked below.
    EXPECT_FALSE(write_front_sections(f.canvas, ctx, 3, nullptr));
    const std::string note = report_word_fill(1, "body.language", {{"language", "Polski"}});
    const auto lines = wrap_text(note, 96);
    const auto t = texts_of(f);
    ASSERT_GE(t.size(), lines.size());
    // Compares the last texts drawn with the wrapped note, so anything drawn after the note fails.
    // The size check above keeps the iterator subtraction inside the vector.
    EXPECT_TRUE(std::equal(lines.begin(), lines.end(), t.end() - static_cast<long>(lines.size())));
    EXPECT_TRUE(has(t, std::string(64, 'a')));
    EXPECT_TRUE(has(t, "3"));
  }
  // The plural form depends on the language row as well as the number: in row 6, 21 folders take
  // the "one" form, 22 take "few" and 25 take "many", while row 0 uses "one" only for 1 in these
  // cases.
  struct Case {
    std::uint8_t row;
    std::size_t folders;
    const char* form;
  } cases[] = {{0, 1, "body.incomplete.one"}, {0, 2, "body.incomplete.other"}, {6, 21, "body.incomplete.one"},
               {6, 22, "body.incomplete.few"}, {6, 25, "body.incomplete.many"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.row) + " " + std::to_string(c.folders));
    CanvasFixture f(false);
    f.canvas.language = c.row;
    ReportContext ctx;
    for (std::size_t i = 0; i < c.folders; ++i) ctx.unread_folders.push_back("Inbox/" + std::to_string(i));
    write_front_sections(f.canvas, ctx, 1, nullptr);
    const std::string want = report_word_fill(c.row, c.form, {{"n", std::to_string(c.folders)}});
    EXPECT_TRUE(has(texts_of(f), wrap_text(want, 96).front()));
    std::size_t rows = 0;
    // rfind at position 0 is a prefix test, and its result adds 0 or 1. The folder names share the
    // prefix "Inbox/" so that their rows can be counted among the other texts.
    for (const auto& t : texts_of(f)) rows += t.rfind("Inbox/", 0) == 0;
    EXPECT_EQ(rows, c.folders);
  }
}

// ABOUT THIS REPORT says what each section shows for the report's scope: a
// marked message only where the examiner marked them, in every language.
TEST(FrontSections, AboutSentenceFollowsTheScope) {
  struct Case {
    ReportCoverage coverage;
    const char* key;
  } cases[] = {{ReportCoverage::Marked, "body.about"},
               {ReportCoverage::WholeArchive, "body.about_archive"},
               {ReportCoverage::Folder, "body.about_folder"}};
  // Pins the English wording itself. The loop below compares the drawing with the word table, so
  // it would still pass if the sentence in the table changed.
  EXPECT_NE(report_word(0, "body.about").find("for one message marked by the operator."), std::string_view::npos);
  for (std::uint8_t row = 0; row < uicore::kLanguageCount; ++row) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(row) + " " + c.key);
      CanvasFixture f;  // with the Chinese/Japanese fallback
      f.canvas.language = row;
      ReportContext ctx;
      ctx.language = row;
      ctx.coverage = c.coverage;
      write_front_sections(f.canvas, ctx, 1, nullptr);
      std::string drawn;
      // Joined without a separator, because the sentence is drawn as several wrapped lines. The
      // lambda below wraps the expected sentence at the same 96 columns and joins it the same way,
      // so both lose the same white space at the line breaks.
      for (const auto& t : texts_of(f)) drawn += t;
      auto squeezed = [](std::string_view text) {
        std::string out;
        for (const auto& l : wrap_text(text, 96)) out += l;
        return out;
      };
      // Looks for all three sentences each time: the one for this coverage must be there and the
      // other two must not. A translation where one sentence contains another would fail here as
      // well.
      for (const auto& other : cases) {
        const bool shown = drawn.find(squeezed(report_word(row, other.key))) != std::string::npos;
        EXPECT_EQ(shown, std::string_view(other.key) == c.key) << other.key;
      }
    }
  }
}

TEST(ThreatsSection, RowsOfEachThreat) {
  CanvasFixture f(false);
  // The first threat has no location, detail or further lines, so it must draw no labels for them.
  // The second has all three, with an empty and a blank line among its details that must leave no
  // row.
  std::vector<ReportThreat> threats = {
      {"Critical", "Macro auto-run", "a.docm", "Invoice", "", "", {}},
      {"Warning", "Script", "b.html", "Hello", "offset 0x10", "eval()", {"line one", "", "  ", "line two"}},
  };
  write_threats_section(f.canvas, threats);
  const auto t = texts_of(f);
  const std::string body_first = wrap_text(report_word(0, "body.threats"), 96).front();
  auto at = std::find(t.begin(), t.end(), "Critical - Macro auto-run");
  ASSERT_NE(at, t.end());
  // Each threat: its "severity - title" on a line of its own, where it was
  // found (the lines wrap white space to one space), then the next threat.
  EXPECT_EQ(*(at + 1), "a.docm (in: Invoice)");
  EXPECT_EQ(*(at + 2), "Warning - Script");
  // Takes everything up to the end, so the comparison also fails if a blank detail line is drawn
  // or if anything follows the last threat.
  const std::vector<std::string> rest(at + 3, t.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"b.html (in: Hello)", "Location:", "offset 0x10", "Detail:", "eval()",
                                            "line one", "line two"}));
  EXPECT_EQ(t.front(), "MARKED ATTACHMENT THREATS");
  EXPECT_EQ(t[1], body_first);
}

// An item with a fixed method, size and confidence, so that cases differ only in offset and
// subject. An empty subject leaves the field unset.
checkpoints::RecoveredItem artefact(std::uint64_t offset, std::string subject = {}) {
  checkpoints::RecoveredItem it;
  it.method = checkpoints::RecoveryMethod::HeapOnNodeCarving;
  it.source_offset = offset;
  it.source_size = 120;
  it.confidence = checkpoints::Confidence::High;
  if (!subject.empty()) it.fields.subject = subject;
  return it;
}

TEST(RecoverySection, ListingCapOffsetsAndDiagnostics) {
  // Offsets are padded to at least ten hexadecimal digits: 128000 is 0x1f400 and gains five zeros.
  // The twelve digits of the next one are kept whole, not cut to ten.
  EXPECT_EQ(recovered_offset_label(0, artefact(128000)), "0x000001f400 High");
  EXPECT_EQ(recovered_offset_label(0, artefact(0x123456789abcULL)), "0x123456789abc High");
  // The two sides of the listing cap: 200 items are all listed without a note, while 201 still
  // give 200 rows and a note that 1 is left out.
  for (std::size_t count : {200u, 201u}) {
    SCOPED_TRACE(count);
    CanvasFixture f(false);
    ReportRecovery r;
    r.bytes_scanned = 4096;
    r.elapsed_ms = 12;
    r.method_counts = {{checkpoints::RecoveryMethod::HeapOnNodeCarving, count}};
    for (std::size_t i = 0; i < count; ++i) r.items.push_back(artefact(i * 16, "s" + std::to_string(i)));
    // A diagnostic placed ahead of the items. Its note is drawn, but it must not take a row or
    // count towards the cap: with 200 items, counting it would make 201 and bring up the listing
    // note.
    auto d = artefact(0);
    d.kind = checkpoints::RecoveredKind::Diagnostic;
    d.note = "declined the file";
    r.items.insert(r.items.begin(), d);
    write_recovery_section(f.canvas, r);
    const auto t = texts_of(f);
    std::size_t rows = 0;
    // Rows are recognised by the "0x" that starts each offset label.
    for (const auto& s : t) rows += s.rfind("0x", 0) == 0;
    EXPECT_EQ(rows, 200u);
    const std::string listing = report_word_fill(0, "body.listing", {{"listed", "200"}, {"total", "201"}, {"rest", "1"}});
    EXPECT_EQ(has(t, wrap_text(listing, 96).front()), count == 201);
    EXPECT_TRUE(has(t, std::to_string(count) + " items"));
    EXPECT_TRUE(has(t, "declined the file"));
    EXPECT_TRUE(has(t, "Deleted-item recovery"));
    EXPECT_FALSE(has(t, "CSV export SHA-256:"));
    EXPECT_FALSE(has(t, "INCOMPLETE CARVE - READ THIS FIRST"));
    EXPECT_TRUE(has(t, "0x0000000000 High:"));
    EXPECT_TRUE(has(t, "s0"));
  }
}

// A message with no recipients, raw headers, message ID, authentication results or attachments.
// Each case adds or blanks just what it is about.
ReportMessage plain_message() {
  ReportMessage m;
  m.subject = "Quarterly numbers";
  m.sender_name = "Ann";
  m.sender_email = "ann@example.org";
  m.body_text = "Hello there";
  m.sha256 = std::string(64, 'c');
  return m;
}

TEST(MessageSection, HeadingsPlaceholdersVerdictsAndHeaderLines) {
  {  // 7 of a known 12; "(no subject)"; "(none parsed)"; NOT CHECKED in grey
    CanvasFixture f(false);
    ReportMessage m = plain_message();
    // A subject of white space alone is treated as missing and gets the placeholder.
    m.subject = "   ";
    m.auth.results.push_back({"SPF", mail_headers::AuthResult::None, "", std::nullopt});
    m.auth.results.push_back({"DKIM", mail_headers::AuthResult::Fail, "", std::nullopt});
    write_message_section(f.canvas, 7, 12, m, false, nullptr);
    const auto t = texts_of(f);
    EXPECT_EQ(t[0], "Message 7 of 12");
    EXPECT_EQ(t[1], "Subject:");
    EXPECT_EQ(t[2], "(no subject)");
    EXPECT_TRUE(has(t, "(none parsed)"));
    EXPECT_TRUE(has(t, "NOT CHECKED"));
    // The DKIM result carries no domain, so the sentence is filled with "the sending domain".
    // Verdicts are wrapped at 56 columns, not the 96 used for paragraphs.
    const std::string dkim = report_word_fill(0, "auth.dkim.fail", {{"domain", "the sending domain"}});
    EXPECT_TRUE(has(t, wrap_text(dkim, 56).front()));
    // The verdict's colour is set right before it.
    for (std::size_t i = 1; i < f.calls.size(); ++i)
      if (f.calls[i].kind == DrawRecord::Kind::Text && f.calls[i].text == "NOT CHECKED") {
        ASSERT_EQ(f.calls[i - 1].kind, DrawRecord::Kind::FillColour);
        EXPECT_FLOAT_EQ(f.calls[i - 1].r, 0.45f);
        EXPECT_FLOAT_EQ(f.calls[i].x, 60.0f);
      }
    EXPECT_FALSE(has(t, "INTERNET HEADERS (as received)"));
  }
  {  // open total; recipients; a 200-column header line in three parts
    CanvasFixture f(false);
    ReportMessage m = plain_message();
    // The second recipient has neither name nor address and must still get a row, as "(unknown
    // recipient)". The Cc entry below has only an address, which is drawn without angle brackets.
    m.to = {{"Bob", "bob@example.org"}, {"", ""}};
    m.cc = {{"", "x500:/o=ORG/cn=carl"}};
    // "X-Long: " is 8 characters, so with 192 more the line has 200. It is cut every 92 into parts
    // of 92, 92 and 16, and the parts after the first are indented by four spaces.
    m.raw_headers = "Subject: x\r\nX-Long: " + std::string(192, 'q') + "\r\n";
    m.message_id = "<id@example.org>";
    write_message_section(f.canvas, 7, std::nullopt, m, true, nullptr);
    const auto t = texts_of(f);
    EXPECT_EQ(t[0], "Message 7");
    EXPECT_FALSE(has(t, "EMAIL AUTHENTICATION"));
    EXPECT_TRUE(has(t, "Bob <bob@example.org>"));
    EXPECT_TRUE(has(t, "(unknown recipient)"));
    EXPECT_TRUE(has(t, "x500:/o=ORG/cn=carl"));
    const std::string line = "X-Long: " + std::string(192, 'q');
    EXPECT_TRUE(has(t, line.substr(0, 92)));
    EXPECT_TRUE(has(t, "    " + line.substr(92, 92)));
    EXPECT_TRUE(has(t, "    " + line.substr(184)));
    EXPECT_TRUE(has(t, "<id@example.org>"));
    EXPECT_TRUE(has(t, std::string(64, 'c')));
    EXPECT_TRUE(has(t, "Hello there"));
  }
  {  // no headers at all, an empty body
    CanvasFixture f(false);
    ReportMessage m = plain_message();
    // A body of only white space counts as empty and draws the placeholder paragraph.
    m.body_text = " \n ";
    write_message_section(f.canvas, 1, 1, m, true, nullptr);
    const auto t = texts_of(f);
    EXPECT_TRUE(has(t, wrap_text(report_word(0, "body.no_headers"), 96).front()));
    EXPECT_TRUE(has(t, wrap_text(report_word(0, "body.empty"), 96).front()));
    EXPECT_FALSE(has(t, "Message-ID:"));
  }
}

TEST(MessageSection, AttachmentRowsWithoutExhibits) {
  CanvasFixture f(false);
  ReportMessage m = plain_message();
  m.attachments.push_back(report_attachment_entry("a.pdf", ReportAttachmentKind::File, {'%', 'P', 'D', 'F'}));
  m.attachments.push_back(report_attachment_entry("", ReportAttachmentKind::File, {'x'}));
  m.attachments.push_back(link_attachment_entry("plan.docx", "https://example.org/plan.docx"));
  m.attachments.push_back(unreadable_attachment_entry("gone.bin", "block missing"));
  m.attachments.push_back(report_attachment_entry("fwd.eml", ReportAttachmentKind::Message, {'m'}));
  // With nullptr for the exhibits, the attachments are still described, but the "File:" and "In
  // this report:" rows are left out.
  write_message_section(f.canvas, 3, 3, m, false, nullptr);
  const auto t = texts_of(f);
  EXPECT_TRUE(has(t, "3.1:"));
  EXPECT_FALSE(has(t, "3.2:"));  // a blank name: no exhibit row, its other rows follow
  EXPECT_TRUE(has(t, "1 bytes"));
  // Numbers follow the position in the attachment list, so the link stays 3.3 although 3.2 has no
  // row of its own.
  EXPECT_TRUE(has(t, "3.3:"));
  EXPECT_TRUE(has(t, "https://example.org/plan.docx"));
  EXPECT_TRUE(has(t, report_word(0, "val.att_link")));
  EXPECT_TRUE(has(t, report_word(0, "val.att_unread")));
  EXPECT_TRUE(has(t, report_word(0, "val.att_message")));
  EXPECT_FALSE(has(t, "File:"));
  EXPECT_FALSE(has(t, "In this report:"));
}

}  // namespace
}  // namespace halvoren::report
