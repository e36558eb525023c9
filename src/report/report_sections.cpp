/*
 * Draws the sections of a PDF report from top to bottom on one ReportCanvas, whose y is the shared
 * cursor: drawing moves it down, and page_break starts a new page when too little room is left.
 * default_report_sections hands these writers out as callbacks. When exhibits are given, the
 * message section also copies attachment bytes into the exhibits folder and appends rows to the
 * shared manifest_rows. PDFs and pictures are collected on the way and drawn after the message's
 * references. Each collected page keeps the index of its row, so a failed import can still correct
 * it.
 */
#include "src/report/report_sections.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "lib/platform/utf.hpp"
#include "lib/uicore/utc_text.hpp"
#include "src/report/text_wrap.hpp"
#include "src/report/words.hpp"
#include "src/report_appendix/appendix.hpp"

namespace halvoren::report {
namespace fs = std::filesystem;

namespace {

// Called before drawing at c.y with the height about to be used. The test is strict, so content
// that ends exactly on kBottomLimit stays on the page.
void page_break(ReportCanvas& c, float need) {
  if (c.y - need < kBottomLimit) new_page(c);
}

std::string_view word(const ReportCanvas& c, std::string_view key) { return report_word(c.language, key); }
std::string fill(const ReportCanvas& c, std::string_view key, const Placeholders& pairs) {
  return report_word_fill(c.language, key, pairs);
}

// An empty string counts as blank too. The text is tested by code point, so white space that takes
// several UTF-8 bytes is seen as one character.
bool blank(std::string_view s) {
  for (char32_t ch : platform::utf8_to_utf32(s))
    if (!is_report_white_space(ch)) return false;
  return true;
}

// The 18 pt title line of a section's first page.
void draw_title(ReportCanvas& c, std::string_view text) {
  // Asks for 9.2 but moves down 10.2 in all: 8.2 for the title line and 2.0 of gap before what
  // follows.
  page_break(c, 9.2f);
  set_fill_colour(c, 0.05f, 0.05f, 0.05f);
  draw_text(c, text, 18.0f, ReportFont::SemiBold, kLabelX, c.y);
  c.y -= 8.2f;
  c.y -= 2.0f;
}

// A clock set before 1970 gives a negative count, which would wrap to a huge number in the
// unsigned cast, so it is held at 0.
std::string now_utc_text() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return uicore::civil_text(uicore::civil_from_unix(secs < 0 ? 0 : static_cast<std::uint64_t>(secs)));
}

}  // namespace

// Only the length is tested, so a name made of blanks still counts as a name.
std::string recipient_text(std::uint8_t language, std::string_view name, std::string_view email) {
  if (!name.empty() && !email.empty()) return fmt::format("{} <{}>", name, email);
  if (!name.empty()) return std::string(name);
  if (!email.empty()) return std::string(email);
  return std::string(report_word(language, "val.unknown_recipient"));
}

// Returns a place only when total is empty; with a known total the count is drawn at once and the
// result is empty.
std::optional<DeferredPlace> write_front_sections(ReportCanvas& c, const ReportContext& context,
                                                  std::optional<std::uint64_t> total, const ReportExhibits* exhibits) {
  draw_title(c, word(c, "title.heading"));
  page_break(c, 7.2f);
  set_fill_colour(c, 0.3f, 0.3f, 0.3f);
  draw_text(c, word(c, "title.sub"), 13.0f, ReportFont::Regular, kLabelX, c.y);
  c.y -= 6.2f;
  c.y -= 2.0f;

  draw_heading(c, word(c, "sec.metadata"));
  draw_field(c, word(c, "kv.tool"), fill(c, "val.tool", {{"version", context.version}}));
  draw_field(c, word(c, "kv.session"), context.session_id);
  draw_field(c, word(c, "kv.generated"), now_utc_text());
  std::optional<DeferredPlace> place;
  if (total) {
    draw_field(c, word(c, "kv.messages"), std::to_string(*total));
  } else {
    // The row is drawn by hand because there is no value yet. The place is reserved before c.y
    // moves down, so that it belongs to the line of its label.
    page_break(c, 6.0f);
    set_fill_colour(c, 0.45f, 0.45f, 0.45f);
    draw_text(c, std::string(word(c, "kv.messages")) + ":", 9.0f, ReportFont::Regular, kLabelX, c.y);
    place = reserve_deferred_place(c);
    c.y -= 5.0f;
  }
  draw_field(c, word(c, "kv.language"), report_language_name(c.language));

  draw_heading(c, word(c, "sec.source"));
  draw_field(c, word(c, "kv.path"), context.source_path.string());
  // The error_code form of file_size does not throw on a failed look-up: a source whose size
  // cannot be read just loses its size row. An empty path is not looked up at all.
  std::error_code ec;
  const std::uintmax_t size = context.source_path.empty() ? 0 : fs::file_size(context.source_path, ec);
  if (!context.source_path.empty() && !ec)
    draw_field(c, word(c, "kv.size"), fill(c, "val.bytes", {{"n", std::to_string(size)}}));
  if (context.source_sha256) draw_mono_field(c, word(c, "kv.sha256"), *context.source_sha256);
  if (context.salvaged_because)
    draw_paragraph(c, fill(c, "body.salvaged", {{"reason", *context.salvaged_because}}));

  if (exhibits) {
    draw_heading(c, word(c, "sec.att_folder"));
    draw_field(c, word(c, "kv.att_folder"), exhibits->folder.string());
    draw_paragraph(c, word(c, "body.att_folder"));
  }
  // The sentence gives the number of folders, then each one is named on a row of its own, with no
  // upper limit on the rows.
  if (!context.unread_folders.empty()) {
    draw_heading(c, word(c, "sec.incomplete"));
    draw_paragraph(c, report_word_count(c.language, context.unread_folders.size(), "body.incomplete"));
    for (const auto& f : context.unread_folders) draw_mono_field(c, word(c, "kv.not_read"), f);
  }
  draw_heading(c, word(c, "sec.about"));
  // The ABOUT sentence on what each section shows follows the report's scope.
  draw_paragraph(c, word(c, context.coverage == ReportCoverage::WholeArchive ? "body.about_archive"
                            : context.coverage == ReportCoverage::Folder     ? "body.about_folder"
                                                                             : "body.about"));
  if (c.language != 0) {
    c.y -= 1.0f;
    draw_paragraph(c, fill(c, "body.language", {{"language", std::string(report_language_name(c.language))}}));
  }
  return place;
}

void write_threats_section(ReportCanvas& c, const std::vector<ReportThreat>& threats) {
  draw_heading(c, word(c, "sec.threats"));
  draw_paragraph(c, word(c, "body.threats"));
  // Each finding: its "severity - title" on lines of its own (a long title
  // never runs into a value), where it was found, then its location, detail
  // and lines in the value column; every line ends inside the margins.
  for (const ReportThreat& t : threats) {
    // The gap is taken before the room is checked, so it counts against the page. The 12.0 asked
    // for is more than the title's first line needs, which keeps a short title from standing alone
    // at the foot of a page.
    c.y -= 1.0f;
    page_break(c, 12.0f);
    draw_lines_within(c, t.severity_label + " - " + t.title, 10.0f, ReportFont::SemiBold, 0.05f, 56, 4.9f);
    draw_lines_within(c, fill(c, "val.threat_in", {{"file", t.file}, {"message", t.message}}), 9.0f,
                      ReportFont::Regular, 0.3f, 80, 4.4f);
    c.y -= 0.6f;
    if (!t.location.empty()) draw_mono_field_within(c, word(c, "kv.location"), t.location);
    if (!t.detail.empty()) draw_mono_field_within(c, word(c, "kv.detail"), t.detail);
    // The empty label leaves the label column blank, so these lines read as a continuation of the
    // rows above.
    for (const auto& line : t.lines) draw_mono_field_within(c, {}, line);
  }
}

// The width of 10 only pads. An offset of 2^40 or more takes 11 digits or more and is printed
// whole.
std::string recovered_offset_label(std::uint8_t language, const checkpoints::RecoveredItem& item) {
  return fmt::format("0x{:010x} {}", item.source_offset,
                     report_word(language, fmt::format("confidence.{}", checkpoints::variant_name(item.confidence))));
}

void write_recovery_section(ReportCanvas& c, const ReportRecovery& r) {
  using checkpoints::RecoveredKind;
  draw_title(c, word(c, "recovery.heading"));
  draw_heading(c, word(c, "sec.carve"));
  draw_field(c, word(c, "kv.bytes_scanned"), std::to_string(r.bytes_scanned));
  draw_field(c, word(c, "kv.elapsed"), fill(c, "val.ms", {{"n", std::to_string(r.elapsed_ms)}}));
  // The formatted key is a temporary that is gone when the lambda returns, so the view handed back
  // has to point at the word's own storage, not into the key.
  auto method_word = [&](checkpoints::RecoveryMethod m) {
    return word(c, fmt::format("method.{}", checkpoints::variant_name(m)));
  };
  for (const auto& [method, count] : r.method_counts)
    draw_field(c, method_word(method), report_word_count(c.language, count, "val.items"));
  if (r.csv_sha256) draw_mono_field(c, word(c, "kv.csv_sha"), *r.csv_sha256);

  // Both lists point into r.items instead of copying, and keep its order. Everything that is not a
  // Diagnostic counts as an artifact, so the two counts add up to the number of items.
  std::vector<const checkpoints::RecoveredItem*> diagnostics, artifacts;
  for (const auto& item : r.items) (item.kind == RecoveredKind::Diagnostic ? diagnostics : artifacts).push_back(&item);
  draw_field(c, word(c, "kv.artifacts"), std::to_string(artifacts.size()));
  draw_field(c, word(c, "kv.diagnostics"), std::to_string(diagnostics.size()));
  if (r.incomplete) {
    draw_heading(c, word(c, "sec.carve_incomplete"));
    draw_paragraph(c, word(c, "body.carve_incomplete"));
  }
  if (!diagnostics.empty()) {
    draw_heading(c, word(c, "sec.diagnostics"));
    draw_paragraph(c, word(c, "body.diagnostics"));
    // A diagnostic without a note gets no row, though it is part of the count drawn above.
    for (const auto* d : diagnostics)
      if (d->note) draw_mono_field(c, method_word(d->method), *d->note);
  }
  draw_heading(c, word(c, "sec.artifacts"));
  if (artifacts.empty()) draw_paragraph(c, word(c, "body.no_artifacts"));
  // With 250 artifacts the sentence gives 200 listed, 250 in total and 50 as the rest. The test
  // also keeps the unsigned subtraction from wrapping when there are fewer than 200.
  if (artifacts.size() > kRecoveryListedArtifacts)
    draw_paragraph(c, fill(c, "body.listing",
                           {{"listed", std::to_string(kRecoveryListedArtifacts)},
                            {"total", std::to_string(artifacts.size())},
                            {"rest", std::to_string(artifacts.size() - kRecoveryListedArtifacts)}}));
  // The ones shown are the first in the order of r.items; nothing is sorted here.
  for (std::size_t i = 0; i < artifacts.size() && i < kRecoveryListedArtifacts; ++i)
    draw_mono_field(c, recovered_offset_label(c.language, *artifacts[i]),
                    checkpoints::recovered_item_headline(*artifacts[i]));
}

namespace {

using report_appendix::ReproductionOutcome;

// An exhibit page to draw at the end of the section.
struct ExhibitPage {
  std::string exhibit, name, sha256, file;
  // Position of this attachment's row in exhibits->manifest_rows. An index stays right while later
  // attachments add rows, where a pointer could be left dangling.
  std::size_t manifest_row = 0;
  // For a picture only the width and height are kept here; the JPEG bytes are left empty because
  // the document already has them.
  std::variant<report_appendix::PdfPages, report_appendix::Picture> shown;
  // Set for a picture only, and read only when shown holds a Picture.
  pdf::ImageId image{};
};

// The first wrapped line stands beside the label, the others below it at the same x. A blank
// subject is replaced by the words for a missing one.
void draw_subject(ReportCanvas& c, const ReportMessage& m) {
  const std::string text = blank(m.subject) ? std::string(word(c, "val.no_subject")) : m.subject;
  page_break(c, 10.0f);
  set_fill_colour(c, 0.45f, 0.45f, 0.45f);
  draw_text(c, std::string(word(c, "kv.subject")) + ":", 10.0f, ReportFont::Regular, kLabelX, c.y);
  set_fill_colour(c, 0.05f, 0.05f, 0.05f);
  const auto lines = wrap_text(text, 78);
  if (!lines.empty()) draw_text(c, lines[0], 13.0f, ReportFont::SemiBold, 40.0f, c.y);
  // The step comes between lines and not after the last, since the 7.0 below closes the block.
  // Three lines move the cursor by 6.0 + 6.0 + 7.0 = 19.0, a single line by 7.0.
  if (lines.size() > 1) {
    c.y -= 6.0f;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      page_break(c, 7.0f);
      draw_text(c, lines[i], 13.0f, ReportFont::SemiBold, 40.0f, c.y);
      if (i + 1 < lines.size()) c.y -= 6.0f;
    }
  }
  c.y -= 7.0f;
}

// Sets the colour for the next draw call: green for a pass, red for lasting failures, amber for
// soft or temporary ones, grey for no clear result. There is no default case, so a value outside
// the list leaves the colour that was set before.
void verdict_colour(ReportCanvas& c, mail_headers::AuthResult r) {
  using mail_headers::AuthResult;
  switch (r) {
    case AuthResult::Pass: set_fill_colour(c, 0.1f, 0.55f, 0.2f); return;
    case AuthResult::Fail:
    case AuthResult::PermError: set_fill_colour(c, 0.78f, 0.2f, 0.2f); return;
    case AuthResult::SoftFail:
    case AuthResult::TempError: set_fill_colour(c, 0.78f, 0.55f, 0.1f); return;
    case AuthResult::Neutral:
    case AuthResult::None: set_fill_colour(c, 0.45f, 0.45f, 0.45f); return;
  }
}

// Changes only the letters A to Z, so the bytes of other UTF-8 characters pass through untouched
// and the locale plays no part.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// Draws one row per verdict: mechanism, coloured verdict word, then the explanation wrapped in a
// third column. When auth is empty, not even the heading appears.
void draw_authentication(ReportCanvas& c, const mail_headers::AuthVerdicts& auth) {
  if (auth.empty()) return;
  draw_heading(c, word(c, "sec.auth"));
  draw_paragraph(c, word(c, "body.auth_note"));
  for (const auto& v : auth.results) {
    page_break(c, 6.0f);
    set_fill_colour(c, 0.45f, 0.45f, 0.45f);
    draw_text(c, v.mechanism + ":", 9.0f, ReportFont::Regular, kLabelX, c.y);
    const std::string_view verdict = mail_headers::auth_result_word(v.result);
    verdict_colour(c, v.result);
    draw_text(c, word(c, fmt::format("verdict.{}", verdict)), 10.0f, ReportFont::SemiBold, kValueX, c.y);
    const std::string mech = ascii_lower(v.mechanism);
    std::string text = v.explanation;
    // These three mechanisms have sentences of their own, looked up by mechanism and verdict,
    // which is why the name is lowered first: "DKIM" must find the "auth.dkim." keys. Any other
    // mechanism keeps the explanation that came with it.
    if (mech == "spf" || mech == "dkim" || mech == "dmarc")
      text = fill(c, fmt::format("auth.{}.{}", mech, verdict),
                  {{"domain", v.domain ? *v.domain : std::string(word(c, "val.sending_domain"))}});
    set_fill_colour(c, 0.05f, 0.05f, 0.05f);
    const auto lines = wrap_text(text, 56);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // The first line shares the row with the verdict, so the cursor moves down before each later
      // line only. The 5.0 asked for covers the 4.5 step. Three lines use 4.5 + 4.5 + 5.5 = 14.5
      // in all.
      if (i > 0) {
        page_break(c, 5.0f);
        c.y -= 4.5f;
      }
      draw_text(c, lines[i], 9.0f, ReportFont::Regular, 90.0f, c.y);
    }
    c.y -= 5.5f;
  }
}

// Draws the raw header block line by line. A missing block and one of white space alone get the
// same sentence.
void draw_headers(ReportCanvas& c, const std::optional<std::string>& raw) {
  draw_heading(c, word(c, "sec.headers"));
  if (!raw || blank(*raw)) {
    draw_paragraph(c, word(c, "body.no_headers"));
    return;
  }
  std::string_view all = *raw;
  std::size_t start = 0;
  // Cuts at each line feed and drops the carriage returns before it, so both line endings work.
  // The end is tested after drawing, so a last line without a line feed is still shown. "A:
  // 1\r\nB: 2\n" gives "A: 1", "B: 2" and an empty piece, which becomes a gap.
  while (true) {
    const std::size_t end = all.find('\n', start);
    std::string_view piece = all.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    // An empty line only moves the cursor. No room is checked here, because the next line with
    // text asks for its own.
    if (piece.empty()) {
      c.y -= 2.0f;
    } else {
      // The four spaces that mark a continued line are added after the cut, so such a line is four
      // characters longer than the part break_to_columns returned.
      const auto parts = break_to_columns(piece, 92);
      for (std::size_t i = 0; i < parts.size(); ++i) {
        page_break(c, 5.2f);
        set_fill_colour(c, 0.15f, 0.15f, 0.15f);
        draw_text(c, i == 0 ? parts[i] : "    " + parts[i], 8.0f, ReportFont::Mono, kLabelX, c.y);
        c.y -= 4.2f;
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  c.y -= 1.5f;
}

// One attachment's rows; with exhibits its file, manifest row and, for a
// PDF or a picture, the exhibit page to draw at the end.
void draw_attachment(ReportCanvas& c, std::uint64_t index, std::size_t n, const ReportMessage& m,
                     const ReportAttachment& a, ReportExhibits* exhibits, std::vector<ExhibitPage>& pages) {
  // The second attachment of message 3 is exhibit "3.2". The same number leads the manifest row
  // and the caption page.
  const std::string exhibit = fmt::format("{}.{}", index, n);
  if (n > 1) c.y -= 2.5f;
  draw_field(c, exhibit, a.name);
  // The empty fields are filled in as the work goes on, so a row shows how far it got: an
  // unreadable attachment has only in_report, one that could not be written also has its size and
  // hash but no file. With exhibits, each way out of this function adds exactly one row.
  ManifestRow row{exhibit, std::to_string(index), m.subject, a.name, {}, {}, {}, {}};
  // Moves row away when there are exhibits, so the caller has to return right after it. The
  // manifest wording is fixed English, while the text on the page follows the report language.
  auto unreadable = [&](const std::string& reason) {
    draw_mono_field(c, {}, word(c, "val.att_unread"));
    if (!exhibits) return;
    row.in_report = fmt::format("could not be read from the archive: {}", reason);
    exhibits->manifest_rows.push_back(std::move(row));
  };
  // Unreadable attachments and links end here, as they have no bytes to hash or store.
  switch (a.kind) {
    case ReportAttachmentKind::Unreadable: unreadable(a.reason); return;
    case ReportAttachmentKind::Link:
      draw_mono_field(c, word(c, "kv.att_link"), a.target);
      draw_mono_field(c, {}, word(c, "val.att_link"));
      if (exhibits) {
        row.in_report = fmt::format("linked, not stored in the archive: {}", a.target);
        exhibits->manifest_rows.push_back(std::move(row));
      }
      return;
    case ReportAttachmentKind::File:
    case ReportAttachmentKind::Message: break;
  }

  // The bytes: hashed as they stream (into the exhibit file, when there is
  // one). A file that cannot be made or written is reported, and the bytes
  // are still read to the end for their size and hash.
  const std::string file = exhibits ? exhibit_file_name(index, n, a.name) : std::string();
  std::optional<ExhibitFile> out;
  // Holds the first failure from making the folder, creating the file, writing or committing. Once
  // it is set, nothing more is written, but the attachment still gets its size and hash.
  std::optional<std::string> write_error;
  if (exhibits) {
    std::error_code ec;
    fs::create_directories(exhibits->folder, ec);
    if (ec) {
      write_error = ec.message();
    } else if (auto f = ExhibitFile::create(exhibits->folder / file); f) {
      out.emplace(std::move(*f));
    } else {
      write_error = f.error();
    }
  }
  // The size and hash that came with the attachment are used as they are only when no exhibit is
  // wanted and the hash is known. In all other cases the bytes are read and both values replaced.
  AttachmentRead read{a.size, a.sha256};
  if (exhibits || a.sha256.empty()) {
    // The handler reports success even when a write fails, so that a full disk does not end the
    // read. The failure is kept in write_error instead.
    auto got = read_attachment_bytes(a, [&](std::span<const std::uint8_t> block) -> std::expected<void, std::string> {
      if (out && !write_error)
        if (auto w = out->write(block); !w) write_error = w.error();
      return {};
    });
    // A read that breaks off leaves no size or hash in the report, since a hash over part of the
    // bytes would not be that of the attachment.
    if (!got) {
      if (out) out->abandon();
      unreadable(got.error().text);
      return;
    }
    read = *got;
  }
  // Only a file whose blocks were all written is committed. A failed commit joins the other write
  // errors, so the single test further down covers them all.
  if (out) {
    if (write_error) {
      out->abandon();
    } else if (auto done = out->commit(); !done) {
      write_error = done.error();
    }
  }

  draw_mono_field(c, word(c, "kv.size"), fill(c, "val.bytes", {{"n", std::to_string(read.size)}}));
  draw_mono_field(c, word(c, "kv.sha256"), read.sha256);
  const bool message = a.kind == ReportAttachmentKind::Message;
  if (message) draw_mono_field(c, {}, word(c, "val.att_message"));
  if (!exhibits) return;
  row.bytes = std::to_string(read.size);
  row.sha256 = read.sha256;
  if (write_error) {
    draw_mono_field(c, word(c, "kv.in_report"), fill(c, "val.att_not_written", {{"error", *write_error}}));
    row.in_report = fmt::format("not written: {}", *write_error);
    exhibits->manifest_rows.push_back(std::move(row));
    return;
  }
  row.file = file;
  draw_mono_field(c, word(c, "kv.att_file"), file);
  // Has to come after the commit, because the classifier opens the exhibit by its path in the
  // folder. An attached message is not classified and is offered as a file only.
  ReproductionOutcome outcome =
      message ? ReproductionOutcome(report_appendix::FileOnly{}) : report_appendix::classify_exhibit_file(exhibits->folder / file);
  std::string shown;
  if (const auto* p = std::get_if<report_appendix::PdfPages>(&outcome)) {
    // With 50 of 120 pages shown, the manifest says "first 50 of 120 pages reproduced"; with all
    // shown it gives the page count alone.
    if (p->shown == p->pages) {
      shown = word(c, "val.att_pages");
      row.in_report = fmt::format("pages reproduced ({})", p->pages);
    } else {
      shown = fill(c, "val.att_pages_cut", {{"shown", std::to_string(p->shown)}, {"pages", std::to_string(p->pages)}});
      row.in_report = fmt::format("first {} of {} pages reproduced", p->shown, p->pages);
    }
    // manifest_rows.size() is the index this row is about to get: it is pushed at the end of this
    // function and nothing else is pushed before that.
    pages.push_back(ExhibitPage{exhibit, a.name, read.sha256, file, exhibits->manifest_rows.size(), *p, {}});
  } else if (auto* pic = std::get_if<report_appendix::Picture>(&outcome)) {
    shown = word(c, "val.att_image");
    row.in_report = "image reproduced";
    // The picture goes into the document now; only its place is kept.
    ExhibitPage page{exhibit, a.name, read.sha256, file, exhibits->manifest_rows.size(),
                     report_appendix::Picture{{}, pic->width, pic->height}, {}};
    // Has to happen while outcome is alive, since its Picture holds the only JPEG bytes; the page
    // keeps the returned id for drawing.
    page.image = c.document->add_jpeg_image(pic->jpeg, pic->width, pic->height);
    pages.push_back(std::move(page));
  } else if (const auto* failed = std::get_if<report_appendix::Failed>(&outcome)) {
    // The page gives the reason in the report language, the manifest the detail as the classifier
    // reported it.
    shown = fill(c, "val.att_unreadable", {{"reason", std::string(word(c, failed->reason_key))}});
    row.in_report = fmt::format("not reproduced: {}", failed->detail);
  } else {
    shown = word(c, "val.att_file_only");
    row.in_report = "file only";
  }
  draw_mono_field(c, word(c, "kv.in_report"), shown);
  exhibits->manifest_rows.push_back(std::move(row));
}

// Draws the caption page and then the picture below it or the imported PDF pages after it. The
// exhibit's manifest row must already be in place, as a failed import changes it.
void draw_exhibit_page(ReportCanvas& c, const ExhibitPage& p, ReportExhibits& exhibits) {
  new_page(c);
  draw_title(c, fill(c, "att.heading", {{"exhibit", p.exhibit}}));
  draw_field(c, word(c, "kv.att_name"), p.name);
  draw_mono_field(c, word(c, "kv.sha256"), p.sha256);
  draw_mono_field(c, word(c, "kv.att_file"), p.file);
  c.y -= 3.0f;
  if (const auto* pages = std::get_if<report_appendix::PdfPages>(&p.shown)) {
    draw_paragraph(c, word(c, "body.att_pages"));
    // Fonts the attachment names without embedding them stay its own: the
    // page says so and names them, since a reader substitutes them.
    if (!pages->unembedded_fonts.empty()) {
      c.y -= 1.0f;
      draw_paragraph(c, fill(c, "body.att_fonts", {{"fonts", fmt::format("{}", fmt::join(pages->unembedded_fonts, ", "))}}));
    }
    // The pages follow this caption page at once, read from the exhibit
    // file as it was written.
    auto imported = import_exhibit_pages(c, exhibits.folder / p.file);
    // The row still says that pages were reproduced, because classification had succeeded. It is
    // overwritten here, so the manifest may be written only after the message sections are drawn.
    if (!imported) {
      draw_mono_field(c, word(c, "kv.in_report"),
                      fill(c, "val.att_unreadable", {{"reason", std::string(word(c, "att.r.pdf"))}}));
      exhibits.manifest_rows[p.manifest_row].in_report = fmt::format("not reproduced: {}", imported.error());
    }
    return;
  }
  // The variant has just two alternatives and PdfPages has returned above, so this get cannot
  // throw.
  const auto& pic = std::get<report_appendix::Picture>(p.shown);
  const float w = static_cast<float>(pic.width), h = static_cast<float>(pic.height);
  // The floor of 20 keeps the divisor below positive even when a long name has used up most of the
  // page.
  const float available = std::max(c.y - kBottomLimit, 20.0f);
  // Takes the highest of three resolutions, so the picture is never drawn larger than at 150 dpi,
  // wider than 174 mm or higher than the room available. At 200 mm of room, 600 x 300 pixels stay
  // at 150 dpi and measure 101.6 x 50.8 mm, while 3000 x 2000 need about 438 dpi and measure 174 x
  // 116 mm.
  const float dpi = std::max({150.0f, w * 25.4f / 174.0f, h * 25.4f / available});
  const float drawn_h = h * 25.4f / dpi, drawn_w = w * 25.4f / dpi;
  // y grows upwards, so the lower edge lies drawn_h below the cursor and the top edge meets it.
  draw_image(c, p.image, kLabelX, c.y - drawn_h, drawn_w, drawn_h);
  c.y -= drawn_h;
}

}  // namespace

// Draws one message in a fixed order. Attachments are read and stored while their rows are drawn,
// but their exhibit pages wait until the end, so imported pages do not split the body from the
// references.
void write_message_section(ReportCanvas& c, std::uint64_t index, std::optional<std::uint64_t> total,
                           const ReportMessage& m, bool full_headers, ReportExhibits* exhibits) {
  draw_title(c, total ? fill(c, "msg.of", {{"idx", std::to_string(index)}, {"total", std::to_string(*total)}})
                      : fill(c, "msg.single", {{"idx", std::to_string(index)}}));
  draw_subject(c, m);

  draw_heading(c, word(c, "sec.sender"));
  draw_field(c, word(c, "kv.sender_name"), m.sender_name);
  draw_field(c, word(c, "kv.sender_email"), m.sender_email);
  if (m.source_ip) draw_field(c, word(c, "kv.source_ip"), *m.source_ip);
  if (m.source_host) draw_field(c, word(c, "kv.source_host"), *m.source_host);
  if (m.return_path) draw_field(c, word(c, "kv.return_path"), *m.return_path);
  draw_field(c, word(c, "kv.sent"), m.date);

  draw_authentication(c, m.auth);

  draw_heading(c, word(c, "sec.recipients"));
  if (m.to.empty() && m.cc.empty() && m.bcc.empty()) draw_paragraph(c, word(c, "val.none_parsed"));
  // The pairs hold pointers, so the recipient lists are not copied. Each recipient gets a row with
  // its own label, in the order To, Cc, Bcc.
  for (const auto& [list, key] : {std::pair{&m.to, "kv.to"}, std::pair{&m.cc, "kv.cc"}, std::pair{&m.bcc, "kv.bcc"}})
    for (const auto& r : *list) draw_field(c, word(c, key), recipient_text(c.language, r.name, r.email));

  // Stays empty without exhibits, since draw_attachment returns before it adds a page.
  std::vector<ExhibitPage> pages;
  if (!m.attachments.empty()) {
    draw_heading(c, word(c, "sec.attachments"));
    // Counts from 1 because n becomes the second part of the exhibit number; the list itself is
    // read at n - 1.
    for (std::size_t n = 1; n <= m.attachments.size(); ++n)
      draw_attachment(c, index, n, m, m.attachments[n - 1], exhibits, pages);
  }

  draw_heading(c, word(c, m.body_is_html ? "sec.body_html" : "sec.body_plain"));
  draw_paragraph(c, blank(m.body_text) ? word(c, "body.empty") : std::string_view(m.body_text));

  if (full_headers) draw_headers(c, m.raw_headers);

  draw_heading(c, word(c, "sec.refs"));
  if (m.message_id) draw_mono_field(c, word(c, "kv.message_id"), *m.message_id);
  draw_mono_field(c, word(c, "kv.message_sha"), m.sha256);

  if (exhibits)
    for (const auto& p : pages) draw_exhibit_page(c, p, *exhibits);
}

// The lambdas fit each writer to the signature the report calls; the threats writer, for one, gets
// only the threats out of the context. record stays null, so draw calls are recorded only if the
// caller sets it.
ReportSections default_report_sections() {
  ReportSections s;
  s.front = [](ReportCanvas& c, const ReportContext& ctx, std::optional<std::uint64_t> total, ReportExhibits* ex) {
    return write_front_sections(c, ctx, total, ex);
  };
  s.recovery = [](ReportCanvas& c, const ReportRecovery& r) { write_recovery_section(c, r); };
  s.threats = [](ReportCanvas& c, const ReportContext& ctx) { write_threats_section(c, ctx.threats); };
  s.message = [](ReportCanvas& c, std::uint64_t n, std::optional<std::uint64_t> total, const ReportMessage& m,
                 bool full_headers, ReportExhibits* ex) { write_message_section(c, n, total, m, full_headers, ex); };
  s.attachments_folder = [](const fs::path& output) { return attachments_folder_for(output); };
  return s;
}

}  // namespace halvoren::report
