/*
 * Draws one frame of an extraction job's window from a progress record: running, failed, cancelled
 * or complete. It neither starts nor stops the job; Cancel and Close only raise request flags in
 * the record for its owner to act on. The finished flag is tested first, then a failure, then
 * cancellation, so the first that holds decides what is shown. All finished outcomes end in the
 * same row of buttons, which offers the output folder only when a completed job has left a
 * summary.
 */
#include "src/features/attachments/view/extraction_window.hpp"

#include <imgui.h>

#include <cmath>

#include <fmt/format.h>

#include "lib/integrity/hashing.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/text_util.hpp"
#include "lib/ui/fonts.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::attachments_feature {

namespace {

using uicore::translate_fill;
std::string tr(std::string_view k) { return std::string(uicore::translate(k)); }
// ImGui's colour stack takes floats from 0 to 1, so a channel value of 255 becomes 1.0.
ImVec4 col(ui::Rgba c) { return ImGui::ColorConvertU32ToFloat4(IM_COL32(c.r, c.g, c.b, c.a)); }

// A wrap position of 0 wraps at the window's edge. The text goes out unformatted, so a percent
// sign in a file name is drawn as it is. Each push needs its pop here, or the style would carry
// over to later widgets.
void text(float size, ui::Rgba c, const std::string& t) {
  ImGui::PushFont(ui::font_for(ui::FontFamily::Proportional, size));
  ImGui::PushStyleColor(ImGuiCol_Text, col(c));
  ImGui::PushTextWrapPos(0);
  ImGui::TextUnformatted(t.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// A click, or a primary press while the pointer is over the button.
// The button is also recorded under `id`, one name whatever the language.
bool pressed(const ui::Response& r, std::string_view id) {
  // The button is drawn while the arguments are evaluated, so it is still ImGui's last item here.
  // Anything drawn before this call would be recorded in its place.
  ui::record_last_item(id);
  return r.clicked || (r.hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left));
}

// "attachments.manifest.txt", or "(unknown)" for a path without a file name
// or one that is not UTF-8.
std::string manifest_name(const std::filesystem::path& p) {
  // A path that ends in a separator, such as "out/", has an empty file name and takes the
  // fallback.
  const std::string name = p.filename().string();
  if (name.empty() || !uicore::is_valid_utf8(name)) return tr("(unknown)");
  return name;
}

// The first attachments that were not written, each with why; `more` (a
// translation key with {n}) counts the rest.
void not_written_lines(const ui::ThemePalette& pal, const std::vector<ExtractionFailure>& failures, std::string_view more) {
  // With 7 failures, five lines are drawn and the closing line counts 2; with exactly 5 there is
  // no closing line. Each line is cut to 480 at the same 10.5 size it is drawn in, so the measured
  // width matches the drawn one.
  constexpr std::size_t kShown = 5;
  for (std::size_t i = 0; i < failures.size() && i < kShown; ++i)
    text(10.5f, pal.danger,
         uicore::elide_to_width(translate_fill("Not written: {name}: {why}",
                                               {{"name", uicore::mark_hidden_format_chars(failures[i].name)},
                                                {"why", failures[i].error}}),
                                480, 10.5f));
  if (failures.size() > kShown) text(10.5f, pal.danger, translate_fill(more, {{"n", std::to_string(failures.size() - kShown)}}));
}

}  // namespace

void show_extraction_progress(const ui::ThemePalette& pal, ExtractionProgress& p) {
  // This branch returns early, so Close is not offered until the job has finished.
  if (!p.finished) {
    text(13, pal.accent, tr("Extracting attachments…"));
    ImGui::Dummy(ImVec2(0, 6));
    // The divisor is at least 1, so a job whose total is still 0 shows 0% instead of dividing by
    // zero. For 3 of 8 messages the value is 37.5, which lround turns into 38.
    const float pct = static_cast<float>(p.done) * 100.0f / static_cast<float>(std::max<std::uint64_t>(p.total, 1));
    text(12, pal.text, translate_fill("Messages: {p0} / {p1}  ({pct}%)", {{"p0", std::to_string(p.done)},
                                                                         {"p1", std::to_string(p.total)},
                                                                         {"pct", fmt::format("{}", std::lround(pct))}}));
    text(12, pal.text, translate_fill("Attachments saved: {p0}  ·  {p1} bytes",
                                      {{"p0", std::to_string(p.files)}, {"p1", std::to_string(p.bytes)}}));
    if (!p.current.empty()) {
      ImGui::Dummy(ImVec2(0, 4));
      text(11, pal.text_secondary,
           translate_fill("Current: {p0}", {{"p0", uicore::elide_to_width(p.current, 480, 11)}}));
    }
    if (!p.skips.empty()) {
      ImGui::Dummy(ImVec2(0, 6));
      text(10.5f, pal.text_secondary, tr("Recent skips"));
      for (const std::string& s : p.skips) text(10.5f, pal.text_secondary, s);
    }
    ImGui::Dummy(ImVec2(0, 12));
    // The flag is only ever raised here, never lowered, so later frames without a press leave the
    // request standing.
    if (pressed(ui::ui_plain_button(pal, tr("Cancel")), "extract:cancel")) p.cancel_requested = true;
    return;
  }
  // Tested ahead of cancellation: a record that carries both is shown as failed, with its reason.
  if (p.failure) {
    text(13, pal.danger, tr("Extraction failed"));
    ImGui::Dummy(ImVec2(0, 6));
    text(12, pal.text, *p.failure);
    // How many of how many were written, and why the rest were not.
    if (p.failed_written + p.failed_not_written.size() > 0) {
      ImGui::Dummy(ImVec2(0, 4));
      text(12, pal.danger,
           translate_fill("{k} of {n} attachment(s) written",
                          {{"k", std::to_string(p.failed_written)},
                           {"n", std::to_string(p.failed_written + p.failed_not_written.size())}}));
      not_written_lines(pal, p.failed_not_written, uicore::translatable("… and {n} more not written"));
    }
  } else if (p.cancelled) {
    text(13, pal.text_secondary, tr("Cancelled"));
    ImGui::Dummy(ImVec2(0, 6));
    text(12, pal.text, translate_fill("Saved {p0} attachment(s) before cancel · {p1} bytes",
                                      {{"p0", std::to_string(p.files)}, {"p1", std::to_string(p.bytes)}}));
  } else {
    text(13, pal.accent, tr("Extraction complete"));
    ImGui::Dummy(ImVec2(0, 6));
    // Without a summary only the heading is drawn, and the row below then has Close alone.
    if (p.summary) {
      const ExtractionSummary& s = *p.summary;
      // The summary holds no grand total, so the other branch adds the failures to the saved
      // count: 40 saved and 2 failed reads "40 of 42".
      if (s.failures.empty()) {
        text(12, pal.text, translate_fill("{p0} attachment(s) · {p1} bytes · {p2} message(s) processed",
                                          {{"p0", std::to_string(s.attachments)}, {"p1", std::to_string(s.bytes)},
                                           {"p2", std::to_string(s.messages)}}));
      } else {
        // What was not written is said, with why.
        text(12, pal.danger,
             translate_fill("{p0} of {p3} attachment(s) · {p1} bytes · {p2} message(s) processed",
                            {{"p0", std::to_string(s.attachments)}, {"p1", std::to_string(s.bytes)},
                             {"p2", std::to_string(s.messages)},
                             {"p3", std::to_string(s.attachments + s.failures.size())}}));
        // Unlike the failed case above, the closing line sends the reader to the manifest for the
        // remaining names.
        not_written_lines(pal, s.failures, uicore::translatable("… and {n} more (listed in the manifest)"));
      }
      ImGui::Dummy(ImVec2(0, 4));
      text(11, pal.text, translate_fill("Output: {p0}", {{"p0", s.output_dir.string()}}));
      text(11, pal.text, translate_fill("Manifest: {p0}", {{"p0", manifest_name(s.manifest_path)}}));
      if (s.manifest_sha256) {
        text(11, pal.accent, translate_fill("Manifest SHA-256: {p0}", {{"p0", integrity::short_hash(*s.manifest_sha256)}}));
        // The hover test applies to the last item drawn, so it must directly follow the shortened
        // hash. The tooltip then gives the full one, passed through "%s" so that the translated
        // text is not read as a format.
        if (ImGui::IsItemHovered())
          ImGui::SetTooltip("%s", translate_fill("Full: {h}", {{"h", *s.manifest_sha256}}).c_str());
      }
    }
  }
  ImGui::Dummy(ImVec2(0, 12));
  show_extraction_actions(pal, p.close_requested, p.cancelled, p.failure, p.summary);
}

void show_extraction_actions(const ui::ThemePalette& pal, bool& close_requested, bool cancelled,
                             const std::optional<std::string>& failure,
                             const std::optional<ExtractionSummary>& summary) {
  if (pressed(ui::ui_secondary_button(pal, tr("Close")), "extract:close")) close_requested = true;
  // Past this point the summary is known to be present, which the dereference below relies on.
  // Close has already been drawn, so it appears for each outcome.
  if (failure || cancelled || !summary) return;
  ImGui::SameLine();
  if (pressed(ui::ui_secondary_button(pal, tr("Open output folder")), "extract:open")) {
    platform::open_in_explorer(summary->output_dir);
    close_requested = true;
  }
}

}  // namespace halvoren::attachments_feature
