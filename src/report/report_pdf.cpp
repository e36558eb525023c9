#include "src/report/report_pdf.hpp"

#include <system_error>

#include <fmt/format.h>

#include "lib/platform/output_guard.hpp"
#include "lib/uicore/translate.hpp"
#include "src/report/manifest.hpp"
#include "src/report/words.hpp"

namespace halvoren::report {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kRefused =
    uicore::translatable("This path is evidence under examination. Choose another place.");
static_assert(kRefused == platform::kEvidenceOutputRefused);
}  // namespace

namespace {
// The last page of a report that is not complete.
void write_shortfall_page(ReportCanvas& c, const ReportShortfall& gap, std::uint64_t included) {
  const UiLanguage row = c.language;
  new_page(c);
  draw_heading(c, report_word(row, "sec.shortfall"));
  if (gap.cancelled)
    draw_paragraph(c, report_word_count(row, included, "body.cancelled"));
  if (!gap.not_read.empty()) {
    draw_paragraph(c, report_word_count(row, gap.not_read.size(), "body.not_read"));
    const std::string_view label = report_word(row, "kv.node_id");
    for (const std::uint64_t id : gap.not_read) draw_mono_field(c, label, fmt::format("{:#x}", id));
  }
  const std::string_view reason = report_word(row, "kv.reason");
  for (const std::string& note : gap.notes) draw_mono_field(c, reason, note);
}
}  // namespace

fs::path default_attachments_folder(const fs::path& output) {
  return output.parent_path() / (output.stem().string() + " attachments");
}

std::expected<void, std::string> write_report_pdf(ReportMessageSource& source, const fs::path& output,
                                                  const ReportContext& context, const ReportSections& sections) {
  const platform::EvidenceUnderExamination evidence{context.source_path, context.examined_folders};
  if (!platform::check_output_path(output, evidence))
    return std::unexpected(std::string(uicore::translate(kRefused)));
  if (context.include_attachments && output.has_parent_path()) {
    // The attachments folder beside the report creates missing folders too.
    std::error_code ec;
    fs::create_directories(output.parent_path(), ec);
  }

  // 1. The document, its title and first A4 page; objects stream to a
  // temporary file beside the output from here on.
  auto created = pdf::PdfDocument::create(output, std::string(report_word(context.language, "doc.title")));
  if (!created) return std::unexpected("create pdf: " + created.error());
  pdf::PdfDocument& doc = **created;
  doc.begin_page();

  // 2. Fonts.
  auto fonts = load_report_fonts(doc);
  if (!fonts) return std::unexpected(fonts.error());

  // 3. Exhibits.
  std::optional<ReportExhibits> exhibits;
  if (context.include_attachments) {
    exhibits.emplace();
    exhibits->folder =
        sections.attachments_folder ? sections.attachments_folder(output) : default_attachments_folder(output);
    // The attachments folder beside the report must not be evidence either.
    if (!platform::check_output_path(exhibits->folder / "manifest.csv", evidence))
      return std::unexpected(std::string(uicore::translate(kRefused)));
  }
  ReportExhibits* ex = exhibits ? &*exhibits : nullptr;

  // 4. Canvas.
  ReportCanvas canvas = new_report_canvas(std::move(*fonts), doc, context.language);
  canvas.record = sections.record;

  // 5. Front sections.
  const std::optional<std::uint64_t> total = source.total();
  std::optional<DeferredPlace> place;
  if (sections.front) place = sections.front(canvas, context, total, ex);

  // 6, 7. Recovery results and marked threats, each from a new page.
  if (context.recovery && sections.recovery) {
    new_page(canvas);
    sections.recovery(canvas, *context.recovery);
  }
  if (!context.threats.empty() && sections.threats) {
    new_page(canvas);
    sections.threats(canvas, context);
  }

  // 8. One section per message, each from a new page.
  std::uint64_t n = 0;
  while (const ReportMessage* m = source.next()) {
    new_page(canvas);
    ++n;
    if (sections.message) sections.message(canvas, n, total, *m, context.full_headers, ex);
  }

  // 9. What the report did not cover, on a last page of its own.
  const ReportShortfall gap = source.shortfall();
  if (!gap.complete()) write_shortfall_page(canvas, gap, n);

  // 10. The message count, on page 1's own late content stream.
  if (place) {
    const PdfLayer current = canvas.layer;
    const std::uint64_t page_number = canvas.page_number;
    canvas.layer = place->layer;
    canvas.page_number = place->page_number;
    set_fill_colour(canvas, 0.05f, 0.05f, 0.05f);
    const std::string count = gap.complete() ? std::to_string(n)
                                             : report_word_fill(context.language, "val.incomplete_count",
                                                                {{"n", std::to_string(n)}});
    draw_text(canvas, count, 10.0f, ReportFont::SemiBold, kValueX, place->y);
    canvas.layer = current;
    canvas.page_number = page_number;
  }

  // Saving: the manifest first; the PDF only when it was written.
  if (ex) {
    if (auto m = write_manifest_csv(*ex); !m) return std::unexpected(m.error());
  }
  if (auto done = doc.finish(); !done) return std::unexpected("save pdf: " + done.error());
  return {};
}

}  // namespace halvoren::report
