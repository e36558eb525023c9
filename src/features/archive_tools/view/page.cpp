#include "src/features/archive_tools/view/page.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include <fmt/format.h>

#include "lib/platform/utf.hpp"
#include "lib/ui/fonts.hpp"
#include "lib/ui/page_kit.hpp"
#include "lib/ui/theme.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::archive_tools {

namespace fs = std::filesystem;
using ui::FontFamily;
using ui::FontScope;

namespace {

std::string tr(std::string_view key) { return std::string(uicore::translate(key)); }

struct Page {
  ArchiveToolsState& s;
  const ui::ThemePalette& p;
  PageSpots& spots;
  ArchiveToolsActions a;
  bool busy = false;

  void spot(const std::string& key) {
    const ImVec2 mn = ImGui::GetItemRectMin(), mx = ImGui::GetItemRectMax();
    spots.at[key] = {(mn.x + mx.x) / 2, (mn.y + mx.y) / 2};
  }
  void text(const std::string& t, float size, ui::Rgba colour, FontFamily f = FontFamily::Proportional,
            bool wrap = true) {
    FontScope font(f, size);
    ImGui::PushStyleColor(ImGuiCol_Text, ui::col4(colour));
    if (wrap) ImGui::TextWrapped("%s", t.c_str());
    else ImGui::TextUnformatted(t.c_str());
    ImGui::PopStyleColor();
    spots.texts.push_back(t);
  }
  void body_text(const std::string& t) { text(t, 12, p.text_secondary); }
  void section_title(const std::string& t) { text(t, 17, p.text, FontFamily::Semibold); }
  bool button(const std::string& key, bool primary, bool enabled, const std::string& shown = {}) {
    const std::string label = shown.empty() ? tr(key) : shown;
    ImGui::PushID(key.c_str());
    const ui::Response r = ui::workspace_button(p, label, primary, enabled);
    ImGui::PopID();
    spot(key);
    spots.texts.push_back(label);
    return r.clicked && enabled;
  }
  void pill(const std::string& t, int tone) {
    const ui::Rgba c = tone == 0 ? p.accent : p.warning;
    ui::Rgba fill = c;
    fill.a = 0.10f;
    const ImVec2 sz = ui::text_size(FontFamily::Semibold, 11, t);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(at, ImVec2(at.x + sz.x + 20, at.y + sz.y + 10), ui::col(fill), 20);
    ui::draw_text(dl, FontFamily::Semibold, 11, ImVec2(at.x + 10, at.y + 5), ui::col(c), t);
    ImGui::Dummy(ImVec2(sz.x + 20, sz.y + 10));
    spots.texts.push_back(t);
  }
  void value_row(const std::string& key, const std::string& value) {
    const float w = ImGui::GetContentRegionAvail().x;
    body_text(key);
    ImGui::SameLine();
    const ImVec2 vs = ui::text_size(FontFamily::Semibold, 13, value);
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetCursorPosX() + w - vs.x - ImGui::GetCursorPosX() +
                                                              ImGui::GetWindowContentRegionMin().x));
    text(value, 13, p.text, FontFamily::Semibold, false);
  }
  template <class F>
  void card(F&& content) {
    const float avail = ImGui::GetContentRegionAvail().x;
    {
      ui::FrameScope frame(p.surface, p.border, 10, ImVec2(20, 20), ImVec2(20, 20), true);
      ImGui::PushItemWidth(std::max(avail - 42, 40.f));
      ImGui::BeginGroup();
      ImGui::Dummy(ImVec2(std::max(avail - 42, 40.f), 0));
      content();
      ImGui::EndGroup();
      ImGui::PopItemWidth();
    }
    ImGui::Dummy(ImVec2(0, 12));
  }
  void step_header(const std::string& number, const std::string& title) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ui::Rgba tint = p.accent;
    tint.a = 0.15f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(at, ImVec2(at.x + 28, at.y + 28), ui::col(tint), 8);
    const ImVec2 ns = ui::text_size(FontFamily::Semibold, 12, number);
    ui::draw_text(dl, FontFamily::Semibold, 12, ImVec2(at.x + 14 - ns.x / 2, at.y + 14 - ns.y / 2), ui::col(p.accent),
                  number);
    ImGui::Dummy(ImVec2(28, 28));
    ImGui::SameLine();
    section_title(title);
    ImGui::Dummy(ImVec2(0, 10));
  }
  void path_lines(const fs::path& path) {
    const std::string whole = platform::sanitize_utf8(path.string());
    const std::string name = path.filename().empty() ? whole : platform::sanitize_utf8(path.filename().string());
    const float w = std::max(ImGui::GetContentRegionAvail().x - 122, 80.f);
    ui::elided_line(name, FontFamily::Semibold, 14, p.text, w);
    ui::elided_line(whole, FontFamily::Proportional, 11, p.text_secondary, w, whole);
    spots.texts.push_back(name);
  }
  bool radio(const std::string& key, bool selected, bool enabled) {
    ImGui::BeginDisabled(!enabled);
    const bool clicked = ImGui::RadioButton(tr(key).c_str(), selected);
    ImGui::EndDisabled();
    spot(key);
    return clicked && enabled;
  }
  bool check(const std::string& key, bool& value, bool enabled) {
    ImGui::BeginDisabled(!enabled);
    const bool changed = ImGui::Checkbox(tr(key).c_str(), &value);
    ImGui::EndDisabled();
    spot(key);
    return changed;
  }
};

void busy_card(Page& g) {
  g.card([&] {
    g.section_title(g.s.cancel_requested ? tr("Finishing the current step…")
                    : g.s.batch_running  ? tr("Creating your cleaned copies")
                                         : tr("Measuring your archive"));
    g.text(g.s.status_line, 12, g.p.text_secondary);
    g.body_text(tr("You can keep using the viewer while this runs."));
  });
}

void attention_card(Page& g) {
  g.card([&] {
    g.text(tr("This operation needs attention"), 14, g.p.warning, FontFamily::Semibold);
    g.text(*g.s.attention, 13, g.p.text_secondary);
  });
}

// ---- census panel ---------------------------------------------------------

void census_panel(Page& g) {
  ArchiveToolsState& s = g.s;
  if (s.census_source) {
    g.card([&] {
      g.path_lines(*s.census_source);
      if (g.button("Change archive", false, !g.busy)) g.a.choose_census_source = true;
      ImGui::Separator();
      if (g.radio("Quick count", s.count_mode == CountMode::QuickCount, !g.busy)) s.count_mode = CountMode::QuickCount;
      ImGui::SameLine();
      if (g.radio("Count + exact file sizes", s.count_mode == CountMode::ExactSizes, !g.busy))
        s.count_mode = CountMode::ExactSizes;
      g.body_text(s.count_mode == CountMode::QuickCount
                      ? tr("Counts attachments and adds their stored sizes. Attachment contents are not read.")
                      : tr("Reads every attachment’s content. Large archives can take considerably longer."));
    });
  }
  if (!s.inventory) {
    if (g.busy) return;
    g.card([&] {
      ImGui::Dummy(ImVec2(0, 26));
      g.section_title(tr("Every attachment, accounted for"));
      g.body_text(tr("See how many attachments your PST contains and how much file data they hold."));
      ImGui::Dummy(ImVec2(0, 12));
      if (g.button("Choose a PST archive…", true, true)) g.a.choose_census_source = true;
      ImGui::Dummy(ImVec2(0, 26));
    });
    return;
  }
  const ArchiveInventory& t = *s.inventory;
  const bool coverage_incomplete = !t.read_issues.empty() || !t.complete;
  const bool sizes_incomplete = coverage_incomplete || t.unmeasured_attachments > 0;
  if (!t.complete) {
    g.card([&] {
      g.section_title(t.cancelled ? tr("Count paused. Your totals are safe.") : tr("Totals collected so far"));
      g.body_text(uicore::fill_placeholders(
          tr("{p0} of {p1} messages checked. These are partial totals, not the whole archive."),
          {{"p0", thousands_text(t.messages_checked)}, {"p1", thousands_text(t.messages_total)}}));
      if (t.messages_total > 0)
        ImGui::ProgressBar(static_cast<float>(t.messages_checked) / static_cast<float>(t.messages_total),
                           ImVec2(-1, 6), "");
      if (t.cancelled) g.body_text(tr("Continue where you left off, or save the partial summary below."));
    });
  }
  const float width = ImGui::GetContentRegionAvail().x;
  const bool wide = width >= 740;
  const float col = wide ? (width - 24) / 3 : width;
  const auto tile = [&](const std::string& caption, const std::string& value, const std::string& sub, bool accent) {
    ImGui::BeginChild(caption.c_str(), ImVec2(col, 150), false, ImGuiWindowFlags_NoScrollbar);
    g.card([&] {
      g.body_text(caption);
      g.text(value, 32, accent ? g.p.accent : g.p.text, FontFamily::Semibold, false);
      g.body_text(sub);
    });
    ImGui::EndChild();
  };
  tile(tr("ATTACHMENTS"), thousands_text(t.attachments),
       coverage_incomplete ? tr("Known count · coverage incomplete") : tr("Including inline images"), true);
  if (wide) ImGui::SameLine();
  tile(t.exact_sizes ? tr("TOTAL FILE DATA") : tr("REPORTED ATTACHMENT SIZE"),
       uicore::format_byte_size(t.exact_sizes ? t.measured_bytes : t.reported_bytes),
       !t.exact_sizes     ? tr("From stored size metadata")
       : sizes_incomplete ? tr("Measured payloads only")
                          : tr("Measured attachment bytes"),
       false);
  if (wide) ImGui::SameLine();
  tile(tr("MESSAGES WITH ATTACHMENTS"), thousands_text(t.messages_with_attachments), tr("Across all reachable folders"),
       false);
  g.card([&] {
    g.section_title(tr("Inside this archive"));
    g.value_row(tr("Messages checked"),
                thousands_text(t.messages_checked) + " / " + thousands_text(t.messages_total));
    g.value_row(tr("Folders"), thousands_text(t.folders));
    if (t.exact_sizes) {
      g.value_row(tr("Measured file data"), uicore::format_byte_size(t.measured_bytes));
      g.text(uicore::fill_placeholders(tr("{p0} bytes of attachment content"), {{"p0", std::to_string(t.measured_bytes)}}),
             12, g.p.text_secondary);
    } else {
      g.value_row(tr("Exact file data"), tr("Not measured in quick count"));
    }
    g.value_row(tr("PST-reported size"), uicore::format_byte_size(t.reported_bytes));
  });
  g.card([&] {
    g.section_title(tr("Coverage"));
    ImGui::SameLine();
    if (coverage_incomplete) g.pill(tr("Review needed"), 1);
    else if (sizes_incomplete || t.unknown_sizes > 0) g.pill(tr("Some sizes unavailable"), 1);
    else g.pill(tr("Inventory complete"), 0);
    if (t.exact_sizes) g.value_row(tr("Unmeasured attachments"), thousands_text(t.unmeasured_attachments));
    g.value_row(tr("Unknown reported sizes"), thousands_text(t.unknown_sizes));
    g.value_row(tr("Read issues"), thousands_text(t.read_issues.size()));
  });
  if (!t.read_issues.empty()) {
    g.card([&] {
      const std::string head = uicore::fill_placeholders(tr("Review {p0} coverage issues"),
                                                         {{"p0", thousands_text(t.read_issues.size())}});
      if (ImGui::CollapsingHeader((head + "###issues").c_str()))
        for (const auto& i : t.read_issues) g.text(i, 12, g.p.text_secondary);
    });
  }
}

void census_actions(Page& g) {
  ArchiveToolsState& s = g.s;
  const bool resumable = s.inventory && s.inventory->exact_sizes == (s.count_mode == CountMode::ExactSizes) &&
                         !s.inventory->complete;
  if (resumable) {
    if (g.button("Continue count", true, true)) g.a.continue_census = true;
    ImGui::SameLine();
  }
  if (g.button("Save summary…", !resumable, s.inventory.has_value())) g.a.save_summary = true;
  ImGui::SameLine();
  if (g.button("Copy", false, s.inventory.has_value()) && s.census_source)
    ImGui::SetClipboardText(archive_summary_text(*s.inventory, *s.census_source).c_str());
  ImGui::SameLine();
  if (g.button(resumable ? "Start over" : "Recalculate", false, s.census_source.has_value())) g.a.restart_census = true;
  if (resumable) {
    ImGui::SameLine();
    g.body_text(tr("Your partial totals are kept."));
  }
}

// ---- batch page -----------------------------------------------------------

void policy_card(Page& g) {
  ArchiveToolsState& s = g.s;
  g.card([&] {
    g.step_header("02", tr("Set your removal policy"));
    g.text(tr("File types"), 13, g.p.text, FontFamily::Semibold);
    g.check("Only keep the extensions I specify", s.only_keep_listed, !g.busy);
    ImGui::BeginDisabled(g.busy);
    if (s.only_keep_listed) {
      ImGui::SetNextItemWidth(-1);
      ImGui::InputTextWithHint("##allow", tr("pdf, docx, xlsx, jpg").c_str(), &s.allow_extensions_text);
      g.spot("allow_field");
      g.body_text(tr("All other extensions will be removed."));
    }
    g.body_text(tr("Always remove these extensions"));
    ImGui::SetNextItemWidth(-1);
    ImGui::InputTextWithHint("##deny", tr("e.g. exe, dll, ps1").c_str(), &s.deny_extensions_text);
    g.spot("deny_field");
    ImGui::Separator();
    g.text(tr("Scanner findings"), 13, g.p.text, FontFamily::Semibold);
    g.body_text(tr("Remove attachments flagged at this level or above."));
    static const char* const kOptions[] = {
        uicore::translatable("Critical only").data(), uicore::translatable("Warning and critical").data(),
        uicore::translatable("Any finding, including informational").data(),
        uicore::translatable("Do not remove based on findings").data()};
    const int chosen = static_cast<int>(s.removal_threshold);
    ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x, 100.f));
    if (ImGui::BeginCombo("##clean_severity", tr(kOptions[chosen]).c_str())) {
      for (int i = 0; i < 4; ++i) {
        if (ImGui::Selectable(tr(kOptions[i]).c_str(), i == chosen))
          s.removal_threshold = static_cast<cleaned_copy::RemovalThreshold>(i);
        g.spot(kOptions[i]);
      }
      ImGui::EndCombo();
    }
    g.spot("clean_severity");
    ImGui::EndDisabled();
    g.check("Remove attachments that cannot be examined", s.remove_unexaminable, !g.busy);
    if (s.remove_unexaminable)
      g.text(tr("This also removes unsupported file types, even when they may be ordinary, harmless files."), 12,
             g.p.warning);
    else
      g.body_text(tr("Unexamined attachments are kept and identified in the report."));
    if (auto policy = cleaned_copy::build_sanitize_policy(policy_fields(s)); !policy)
      g.text(policy.error() == cleaned_copy::kEnterPermittedExtension ? tr(cleaned_copy::kEnterPermittedExtension)
                                                                      : policy.error(),
             12, g.p.warning);
  });
}

void batch_page(Page& g) {
  ArchiveToolsState& s = g.s;
  const float width = ImGui::GetContentRegionAvail().x;
  const bool wide = width >= 850;
  const auto archives_card = [&] {
    g.card([&] {
      g.step_header("01", tr("Choose your archives"));
      if (!s.sources.empty()) {
        std::optional<std::size_t> remove;
        ImGui::BeginChild("sources", ImVec2(0, std::min(54.f * s.sources.size(), 154.f)));
        for (std::size_t i = 0; i < s.sources.size(); ++i) {
          ImGui::PushID(static_cast<int>(i));
          ImGui::BeginGroup();
          g.path_lines(s.sources[i]);
          ImGui::EndGroup();
          ImGui::SameLine();
          ImGui::BeginDisabled(g.busy);
          if (ImGui::SmallButton("×")) remove = i;
          ImGui::EndDisabled();
          if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr("Remove from this batch").c_str());
          ImGui::PopID();
        }
        ImGui::EndChild();
        if (remove && !g.busy) s.sources.erase(s.sources.begin() + static_cast<std::ptrdiff_t>(*remove));
      } else {
        g.body_text(tr("Add a single PST or select several for a batch."));
      }
      if (g.button("Add PST files…", s.sources.empty(), !g.busy)) g.a.add_sources = true;
      if (!s.sources.empty()) {
        ImGui::SameLine();
        if (g.button("Clear list", false, !g.busy)) s.sources.clear();
        ImGui::SameLine();
        g.text(uicore::fill_placeholders(tr("{p0} selected"), {{"p0", thousands_text(s.sources.size())}}), 12,
               g.p.text_secondary, FontFamily::Proportional, false);
      }
    });
  };
  const auto save_card = [&] {
    g.card([&] {
      g.step_header("03", tr("Save new copies"));
      if (g.radio("One-to-one · Separate PSTs", s.batch_mode == cleaned_copy::BatchMode::OneToOne, !g.busy))
        s.batch_mode = cleaned_copy::BatchMode::OneToOne;
      if (g.radio("Many-to-one · Combined PST", s.batch_mode == cleaned_copy::BatchMode::ManyToOne, !g.busy))
        s.batch_mode = cleaned_copy::BatchMode::ManyToOne;
      const std::string n = thousands_text(s.sources.size());
      if (s.batch_mode == cleaned_copy::BatchMode::ManyToOne) {
        g.text(uicore::fill_placeholders(tr("{p0} source archives → 1 combined.cleaned.pst"), {{"p0", n}}), 12,
               g.p.text_secondary);
        g.body_text(tr("Each source gets its own named folder. Combined exports need more memory; separate copies "
                       "suit large batches."));
      } else {
        g.text(uicore::fill_placeholders(tr("{p0} source archives → {p1} separate cleaned PSTs"), {{"p0", n}, {"p1", n}}),
               12, g.p.text_secondary);
        if (ImGui::CollapsingHeader(tr("Preview output filenames").c_str()))
          for (const auto& src : s.sources) {
            g.text(cleaned_copy::cleaned_output_name(src), 12, g.p.text);
            if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", platform::sanitize_utf8(src.string()).c_str());
          }
      }
      ImGui::Separator();
      g.body_text(tr("OUTPUT FOLDER"));
      if (!s.output_folder) {
        g.text(tr("No destination selected"), 14, g.p.text);
        g.body_text(tr("Choose a folder for the cleaned files and reports."));
        if (g.button("Choose output folder…", false, !g.busy)) g.a.choose_output_folder = true;
      } else {
        g.text(platform::sanitize_utf8(s.output_folder->string()), 13, g.p.text);
        if (g.button("Change folder…", false, !g.busy)) g.a.choose_output_folder = true;
      }
      ImGui::Separator();
      g.body_text(tr("A new batch subfolder keeps every run separate. Existing files are never replaced."));
    });
  };
  const auto receive_card = [&] {
    g.card([&] {
      g.section_title(tr("What you’ll receive"));
      const std::pair<const char*, const char*> items[] = {
          {uicore::translatable("A cleaned PST").data(),
           uicore::translatable("Folder structure retained. Removed attachments replaced with explanatory notes.").data()},
          {uicore::translatable("A removal ledger").data(),
           uicore::translatable("A CSV record of every removal, its reason and original hash.").data()},
          {uicore::translatable("An export report").data(),
           uicore::translatable("The policy used, attachment counts and any limitations.").data()}};
      for (const auto& [head, body] : items) {
        g.text(tr(head), 13, g.p.text, FontFamily::Semibold);
        g.body_text(tr(body));
      }
      ImGui::Separator();
      if (ImGui::CollapsingHeader(tr("Export coverage & limitations").c_str())) {
        g.body_text(tr("Static checks apply your policy; they do not certify retained files as safe."));
        g.body_text(s.batch_mode == cleaned_copy::BatchMode::OneToOne
                        ? tr("Embedded-message or reference attachments stop that archive's export so content is not "
                             "lost. Failed archives are reported and the batch continues.")
                        : tr("If any source cannot be preserved (including embedded-message or reference "
                             "attachments), the entire combined export stops. No partial combined PST is published."));
        g.body_text(tr("Exports cover normal messages in reachable folders, not associated configuration messages or "
                       "carved remnants."));
      }
    });
  };
  if (wide) {
    const float left = 0.6f * (width - 16), right = 0.4f * (width - 16);
    ImGui::BeginGroup();
    ImGui::PushItemWidth(left);
    ImGui::BeginChild("left", ImVec2(left, 0), false, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoScrollbar);
    archives_card();
    policy_card(g);
    ImGui::EndChild();
    ImGui::PopItemWidth();
    ImGui::SameLine(0, 16);
    ImGui::BeginChild("right", ImVec2(right, 0), false, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoScrollbar);
    save_card();
    receive_card();
    ImGui::EndChild();
    ImGui::EndGroup();
  } else {
    archives_card();
    policy_card(g);
    save_card();
    receive_card();
  }
  if (!s.batch_log.empty()) {
    ImGui::Dummy(ImVec2(0, 16));
    g.card([&] {
      g.section_title(tr("Batch activity"));
      ImGui::SameLine();
      if (g.button("Open output folder", false, s.output_folder.has_value())) g.a.open_output_folder = true;
      for (std::size_t i = 0; i < s.batch_log.size(); ++i) {
        if (i) ImGui::Separator();
        const LogLine l = classify_batch_line(s.batch_log[i]);
        if (!l.pill.empty()) g.pill(tr(l.pill), l.tone);
        g.text(l.text, 12, g.p.text_secondary);
      }
    });
  }
}

void create_row(Page& g) {
  ArchiveToolsState& s = g.s;
  const bool valid = cleaned_copy::build_sanitize_policy(policy_fields(s)).has_value();
  const bool ready = !s.sources.empty() && s.output_folder && valid;
  std::string label;
  std::string key;
  if (s.batch_mode == cleaned_copy::BatchMode::ManyToOne) key = "Create combined PST";
  else if (s.sources.size() >= 2) key = "Create {p0} cleaned copies";
  else key = "Create cleaned copy";
  label = uicore::fill_placeholders(tr(key), {{"p0", std::to_string(s.sources.size())}});
  if (g.button("create", true, ready, label)) g.a.create_copies = true;
  ImGui::SameLine();
  std::string line;
  if (s.sources.empty()) line = tr("Add a PST archive to get started.");
  else if (!valid) line = tr("Check your file extensions before continuing.");
  else if (!s.output_folder) line = tr("Choose where to save your copies.");
  else if (s.sources.size() == 1) line = tr("1 source archive · New files only");
  else line = uicore::fill_placeholders(tr("{n} source archives · New files only"), {{"n", thousands_text(s.sources.size())}});
  g.text(line, 12, g.p.text_secondary, FontFamily::Proportional, false);
}

void cancel_row(Page& g) {
  ArchiveToolsState& s = g.s;
  if (g.button("Cancel operation", false, !s.cancel_requested)) {
    s.cancel_requested = true;
    if (s.job) s.job->cancel.cancel();
  }
  ImGui::SameLine();
  g.body_text(tr("Stops between items. A file being finalized will finish first."));
  if (!s.batch_running && s.census_source && s.inventory) {
    ImGui::SameLine();
    if (g.button("Copy totals so far", false, true))
      ImGui::SetClipboardText(archive_summary_text(*s.inventory, *s.census_source).c_str());
  }
}

}  // namespace

std::string thousands_text(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

LogLine classify_batch_line(const std::string& line) {
  if (line.size() > 10 && line.starts_with("Completed: "))
    return {uicore::translatable("COMPLETED").data(), 0, line.substr(11)};
  if (line.size() >= 8 && line.starts_with("FAILED: ")) return {uicore::translatable("FAILED").data(), 1, line.substr(8)};
  if (line.size() > 10 && line.starts_with("CANCELLED: "))
    return {uicore::translatable("CANCELLED").data(), 1, line.substr(11)};
  return {{}, 0, line};
}

ArchiveToolsActions show_archive_tools_page(ArchiveToolsState& s, const ui::ThemePalette& p, PageSpots& spots) {
  spots = {};
  Page g{s, p, spots, {}, busy(s)};
  ui::apply_workspace_page_style(p);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(12, 10));
  // Header, title and tabs.
  g.text(tr("ARCHIVE TOOLS"), 11, p.accent, FontFamily::Semibold, false);
  ImGui::SameLine(ImGui::GetContentRegionAvail().x - 200);
  g.pill(tr("Source files stay read-only"), 0);
  const bool summary = s.active_tab == ArchiveToolsTab::Summary;
  g.text(summary ? tr("Archive summary") : tr("Cleaned PST copies"), 30, p.text, FontFamily::Semibold, false);
  g.body_text(summary ? tr("Understand the attachments in your archive, at a glance.")
                      : tr("Choose what to remove. Keep a clear record of every change."));
  const auto tab = [&](const char* key, ArchiveToolsTab t) {
    const bool on = s.active_tab == t;
    ui::Rgba fill = p.accent;
    fill.a = on ? 0.15f : 0.f;
    ImGui::PushID(key);
    const ui::Response r = ui::framed_button(
        key, {{tr(key), FontFamily::Semibold, 13, on ? p.accent : p.text_secondary}}, fill, on ? p.accent : p.border, 1,
        ImVec2(0, 38), 7, true);
    ImGui::PopID();
    g.spot(std::string("tab:") + key);
    if (r.clicked) s.active_tab = t;
  };
  tab(uicore::translatable("Archive summary").data(), ArchiveToolsTab::Summary);
  ImGui::SameLine();
  tab(uicore::translatable("Cleaned PST copies").data(), ArchiveToolsTab::CleanedCopies);
  ImGui::Dummy(ImVec2(0, 4));
  // Body above the action bar.
  const float bar = 64;
  ImGui::BeginChild(summary ? "body_summary" : "body_copies", ImVec2(0, -bar), false);
  if (g.busy) busy_card(g);
  if (s.attention) attention_card(g);
  if (summary) census_panel(g);
  else batch_page(g);
  ImGui::EndChild();
  ImGui::Separator();
  if (g.busy) cancel_row(g);
  else if (!summary) create_row(g);
  else census_actions(g);
  ImGui::PopStyleVar();
  return g.a;
}

}  // namespace halvoren::archive_tools
