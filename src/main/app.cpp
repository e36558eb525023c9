#include "src/main/app.hpp"

#include <SDL2/SDL.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "lib/ui/default_look.hpp"
#include "lib/ui/fonts.hpp"
#include "lib/ui/hover_text.hpp"
#include "lib/ui/icons.hpp"
#include "lib/ui/page_kit.hpp"
#include "lib/ui/palette.hpp"
#include "lib/ui/theme.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/settings.hpp"
#include "lib/uicore/timezone.hpp"
#include "lib/uicore/translate.hpp"
#include "lib/platform/tool_paths.hpp"

namespace halvoren::main {

using uicore::translate;
using namespace shell;

namespace {
std::string tr(std::string_view key) { return std::string(translate(key)); }

constexpr float kHeaderHeight = 6.0f + 30.0f + 6.0f;
constexpr float kStatusBarHeight = 24.0f;
constexpr float kRailExpanded = 188.0f;
constexpr float kRailCollapsed = 52.0f;
constexpr float kRailFoldBelow = 1000.0f;

bool key_pressed(SDL_Scancode sc) { return ImGui::IsKeyPressed(sc, false); }
// The key the keyboard layout gives `key` (none: no key of it).
bool layout_key_pressed(SDL_Keycode key) {
  const SDL_Scancode sc = SDL_GetScancodeFromKey(key);
  return sc != SDL_SCANCODE_UNKNOWN && key_pressed(sc);
}

// The system's file dialogs. While one is open the window stands still
// under a pointer that may not move; when it closes, the tooltip of the
// control that opened it is held until the pointer moves.
class SystemFileDialogs final : public platform::FileDialogs {
 public:
  std::expected<std::optional<std::filesystem::path>, std::string> pick_file(
      const std::string& title, const std::string& filter_name, const std::vector<std::string>& patterns) override {
    return held(inner_.pick_file(title, filter_name, patterns));
  }
  std::expected<std::optional<std::filesystem::path>, std::string> pick_file_filtered(
      const std::string& title, const std::vector<platform::FileFilter>& filters) override {
    return held(inner_.pick_file_filtered(title, filters));
  }
  std::expected<std::vector<std::filesystem::path>, std::string> pick_files(
      const std::string& title, const std::string& filter_name, const std::vector<std::string>& patterns) override {
    return held(inner_.pick_files(title, filter_name, patterns));
  }
  std::expected<std::optional<std::filesystem::path>, std::string> pick_folder(const std::string& title) override {
    return held(inner_.pick_folder(title));
  }
  std::expected<std::optional<std::filesystem::path>, std::string> save_file(
      const std::string& title, const std::string& suggested_name, const std::string& filter_name,
      const std::vector<std::string>& patterns) override {
    return held(inner_.save_file(title, suggested_name, filter_name, patterns));
  }

 private:
  template <class T>
  static T held(T answer) {
    ui::hold_tooltips_until_pointer_moves();
    return answer;
  }
  platform::ZenityFileDialogs inner_;
};

}  // namespace

HalvorenApp::HalvorenApp(ui::GuiHost& host, std::optional<std::filesystem::path> store_path,
                         const TestRegistrations& test_registrations)
    : host_(host), store_path_(std::move(store_path)) {
  if (store_path_) store_ = KeyValueStore::load(*store_path_);
  state_ = app_new(store_path_ ? &store_ : nullptr);
  host_.set_zoom(state_.zoom_factor);
  host_.set_style_hook([this] { ui::apply_default_style(state_.theme == ThemeChoice::Dark); });
  dialogs_ = std::make_shared<SystemFileDialogs>();
  // The open evidence: workers wake the window; lists show dates in the
  // display zone of the settings (with none set, the computer's zone), read
  // again every frame so a change applies from the next one. Its custody
  // sink is the custody feature's to give.
  context_.set_repaint([] { ui::GuiHost::wake(); });
  display_zone_ = uicore::display_timezone_setting();
  context_.set_date_text([this](std::int64_t ft) { return uicore::format_filetime_display(ft, display_zone_); });
  register_shell_escape_rows(registry_);
  register_shell_key_rows(registry_);
  if (test_registrations) test_registrations(registry_, host_);
  register_features();
}

void HalvorenApp::save() {
  if (!store_path_) return;
  app_save(state_, store_);
  registry_.run_save_steps(store_);
  auto [w, h] = host_.main_inner_size();
  if (w > 0 && h > 0) store_.set_inner_size(static_cast<float>(w), static_cast<float>(h));
  store_.save(*store_path_);
}

void HalvorenApp::on_exit() { app_on_exit(state_); }

FrameKeys HalvorenApp::read_keys() const {
  const ImGuiIO& io = ImGui::GetIO();
  FrameKeys k;
  k.escape = host_.main_escape_pressed();
  k.f1 = key_pressed(SDL_SCANCODE_F1);
  k.f6 = key_pressed(SDL_SCANCODE_F6);
  k.text_input_wanted = io.WantTextInput;
  k.window_focused = SDL_GetKeyboardFocus() == host_.main_window();
  k.find = key_pressed(SDL_SCANCODE_SLASH) || (io.KeyCtrl && !io.KeyShift && key_pressed(SDL_SCANCODE_F));
  if (io.KeyCtrl) {
    // Zoom in: Ctrl with "=", with Shift ("+" on most layouts) or not, or
    // with the keypad plus; wherever the layout puts "=" and "+".
    k.zoom_in = key_pressed(SDL_SCANCODE_EQUALS) || key_pressed(SDL_SCANCODE_KP_PLUS) || layout_key_pressed(SDLK_EQUALS) ||
                layout_key_pressed(SDLK_PLUS);
    k.zoom_out = key_pressed(SDL_SCANCODE_MINUS) || key_pressed(SDL_SCANCODE_KP_MINUS) || layout_key_pressed(SDLK_MINUS);
    k.zoom_reset = key_pressed(SDL_SCANCODE_0) || key_pressed(SDL_SCANCODE_KP_0);
  }
  return k;
}

void HalvorenApp::first_frame_steps() {
  if (!state_.first_frame_crash_log_done) {
    state_.first_frame_crash_log_done = true;
    open_crash_window(state_);
  }
  // The local AI model offer arrives with the model subsystem.
  state_.first_frame_model_offer_done = true;
}

void HalvorenApp::update() {
  display_zone_ = uicore::display_timezone_setting();
  // The title bar follows a language chosen while the program runs.
  if (const uicore::UiLanguage lang = uicore::current_ui_language(); titled_language_ != lang) {
    if (titled_language_ && host_.main_window())
      SDL_SetWindowTitle(host_.main_window(), std::string(uicore::translate_for_row(lang, kMainWindowTitle)).c_str());
    titled_language_ = lang;
  }
  // 1-2. Prologue and first-frame steps.
  first_frame_steps();
  const FrameKeys keys = read_keys();
  FrameContext ctx{state_, jobs_};
  registry_.run(FrameStep::Prologue, ctx);
  registry_.run(FrameStep::FirstFrame, ctx);
  registry_.run(FrameStep::RowLoading, ctx);
  // 4. Escape closes exactly one thing. The Keyboard window reads Escape on
  // its own (it is not part of the chain): while it is open, Escape closes
  // it and nothing else; otherwise the first open thing of the chain (the
  // registered rows in their order).
  if (keys.escape && !keys.text_input_wanted) {
    if (state_.keyboard_window_open)
      state_.keyboard_window_open = false;
    else
      registry_.escape(state_);
  }
  registry_.run(FrameStep::Escape, ctx);
  // 6. Pane focus keys and zoom.
  if (auto z = handle_focus_and_zoom_keys(state_, keys)) host_.set_zoom(*z);
  // 7. Repaint pacing for background work.

  // Requests and job channels: each feature drains its own.
  registry_.run(FrameStep::RequestsAndJobs, ctx);
  // The open evidence's hash arrived: the features that key on it hear once.
  if (const auto sha = context_.sha256(); sha && context_.path() && hashed_generation_ != context_.generation()) {
    hashed_generation_ = context_.generation();
    registry_.evidence_hashed({context_.generation(), context_.path()->string(), sha, &state_});
  }
  // Windows of the features, then the shell's own modals, then the panels.
  registry_.run(FrameStep::Windows, ctx);
  // A notice of a job on an evidence no longer open is gone with it.
  drop_notices_of_other_evidence(state_, context_.generation());
  draw_export_notice();
  registry_.run(FrameStep::ModalsAndPanels, ctx);

  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(display);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::Begin("##halvoren_main", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
  ImGui::PopStyleVar(2);
  // A window narrower than kRailFoldBelow points (a high zoom) folds the
  // rail to its icons once, so the panes keep readable widths; the
  // examiner may unfold it again, and a wide window unfolds what it folded.
  if (display.x < kRailFoldBelow) {
    if (!rail_folded_for_room_) {
      rail_folded_for_room_ = true;
      rail_was_expanded_ = state_.rail_expanded;
      state_.rail_expanded = false;
    }
  } else if (rail_folded_for_room_) {
    rail_folded_for_room_ = false;
    if (rail_was_expanded_) state_.rail_expanded = true;
  }
  draw_header(ctx);
  const float body_h = std::max(0.0f, display.y - kHeaderHeight - kStatusBarHeight);
  ImGui::SetCursorPos(ImVec2(0, kHeaderHeight));
  RailActions actions = draw_rail(body_h);
  ImGui::SameLine(0, 0);
  draw_central_area(ctx, std::max(0.0f, display.x - (state_.rail_expanded ? kRailExpanded : kRailCollapsed)), body_h,
                    actions);
  ImGui::SetCursorPos(ImVec2(0, display.y - kStatusBarHeight));
  draw_status_bar(ctx);
  ImGui::End();
  // The registered entries' shortcuts (Ctrl + letter), then their commands
  // in command order.
  const ImGuiIO& io = ImGui::GetIO();
  RailActions keyed;
  for (int i = 0; i < 26; ++i)
    if (key_pressed(static_cast<SDL_Scancode>(SDL_SCANCODE_A + i)))
      registry_.add_shortcuts(keyed, io.KeyCtrl, io.KeyShift, static_cast<char>('a' + i), io.WantTextInput);
  {
    // A shortcut of an entry that cannot read the open file does not run it.
    const RailStatus status = registry_.rail_status(state_);
    for (const auto& id : keyed.activated)
      if (const RailEntrySpec* e = registry_.entry(id); !e || !blocked_for_newer_ost(*e, status)) actions.set(id);
  }
  const auto greyed =
      keyed.any() ? registry_.disabled_shortcut_reason(keyed, registry_.rail_status(state_)) : std::nullopt;
  const std::string status_before = greyed ? state_.status_text.text() : std::string();
  registry_.run(FrameStep::Rail, ctx);
  registry_.run_commands(actions, ctx);
  // A key of a greyed entry whose command said nothing says why it is greyed.
  if (greyed && state_.status_text.text() == status_before) state_.status_text = uicore::LocalText::key(*greyed);
  last_actions_ = actions;
  if (!host_.dropped_files().empty()) state_.requested_open_path = host_.dropped_files().front();
  // A chosen or dropped path of any kind: routed once, opened by its route.
  if (state_.requested_open_path) {
    const std::filesystem::path p = *state_.requested_open_path;
    state_.requested_open_path.reset();
    open_evidence(p);
  }
  if (ctx.repaint_after) host_.pacer().request_repaint_after(*ctx.repaint_after);
}

void HalvorenApp::draw_header(const FrameContext& ctx) {
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 6));
  ImGui::BeginChild("##header_strip", ImVec2(0, kHeaderHeight), false,
                    ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar);
  ImGui::Dummy(ImVec2(4, 0));
  ImGui::SameLine(0, 0);
  // The brand mark (magnifier glyph and the two brand words), then the
  // window's one-line title at 15 points.
  const ui::ThemePalette pal = palette();
  const float top = ImGui::GetCursorScreenPos().y;
  ui::ui_brand_mark(pal, 22, 30);
  const float row_h = ImGui::GetItemRectMax().y - top;
  ImGui::SameLine(0, 10);
  const std::string title = tr("·  PST / OST VIEWER");
  const ImVec2 ts = ui::text_size(ui::FontFamily::Proportional, 15, title);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ui::draw_text(ImGui::GetWindowDrawList(), ui::FontFamily::Proportional, 15, ImVec2(at.x, top + (row_h - ts.y) / 2),
                ui::col(pal.text_secondary), title);
  ImGui::Dummy(ts);
  // The open evidence file, right-aligned after the title: name (cut
  // first), size and the start of its SHA-256 (whole on hover), and Copy.
  if (auto e = registry_.header_evidence(ctx)) {
    const shell::HeaderEvidenceText t = shell::header_evidence_text(*e);
    constexpr float kSize = 11.5f;
    const float title_end = ImGui::GetItemRectMax().x + 24;
    const std::string copy = tr("Copy");
    const float copy_w = e->sha256 ? ui::text_size(ui::FontFamily::Proportional, 11, copy).x + 16 + 8 : 0;
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowWidth() - 16 - copy_w;
    const float tail_w = ui::text_size(ui::FontFamily::Proportional, kSize, t.tail).x;
    const float name_room = right - title_end - tail_w;
    const float line_h = ui::text_size(ui::FontFamily::Proportional, kSize, "A").y;
    const float y = top + (row_h - line_h) / 2;
    if (name_room > 24) {
      const std::string name = ui::elided_text(t.name, ui::FontFamily::Proportional, kSize, name_room);
      const float name_w = ui::text_size(ui::FontFamily::Proportional, kSize, name).x;
      const float x = right - tail_w - name_w;
      ImGui::SetCursorScreenPos(ImVec2(x, y));
      ui::elided_line(t.name, ui::FontFamily::Proportional, kSize, pal.text_secondary, name_room);
      ImGui::SetCursorScreenPos(ImVec2(right - tail_w, y));
      const std::string hover = e->sha256 ? tr("Evidence file SHA-256") + "\n" + *e->sha256 : tr("Evidence file SHA-256");
      ui::elided_line(t.tail, ui::FontFamily::Proportional, kSize, pal.text_secondary, tail_w + 1, hover);
      ui::record_last_item("header_evidence");
      if (e->sha256) {
        const float badge_h = ui::text_size(ui::FontFamily::Proportional, 11, copy).y + 6;
        ImGui::SetCursorScreenPos(ImVec2(right + 8, top + (row_h - badge_h) / 2));
        ImGui::PushID("header_hash_copy");
        const ui::Response r = ui::ui_badge(pal, ui::BadgeStyle::Neutral, copy);
        ImGui::PopID();
        if (r.hovered) ImGui::SetTooltip("%s", tr("Copy the evidence file's SHA-256").c_str());
        if (r.clicked) SDL_SetClipboardText(e->sha256->c_str());
      }
    }
  }
  ImGui::EndChild();
  ImGui::PopStyleVar();
}

namespace {

// How the rail's entries are laid out to fit the height there is: cards
// of 40 points 6 apart, separators of 9 and the group heading in a row of
// 28 (2 above the card after it) while they fit; else cards (down to 24 points) 2 apart, separators of
// 5 and a heading row of 16 sized so every entry fits; below that the
// entries scroll, with a mark saying more lies below or above.
struct RailFit {
  float card_h = 40, gap = 6, separator = 9, heading = 28;
  bool scrolls = false;
};
RailFit fit_rail(float room, int cards, int separators, int headings) {
  auto total = [&](const RailFit& f) {
    return static_cast<float>(cards) * (f.card_h + f.gap) + static_cast<float>(separators) * (f.separator - f.gap) +
           static_cast<float>(headings) * (f.heading + 2);
  };
  RailFit f;
  if (total(f) <= room) return f;
  f.gap = 2;
  f.separator = 5;
  f.heading = 16;
  f.card_h = 0;
  const float fixed = total(f);
  f.card_h = std::floor(std::min(40.0f, (room - fixed) / static_cast<float>(std::max(cards, 1))));
  if (f.card_h < 24) {
    f.card_h = 24;
    f.scrolls = true;
  }
  return f;
}

}  // namespace

RailActions HalvorenApp::draw_rail(float height) {
  RailActions actions;
  const bool expanded = state_.rail_expanded;  // one copy for the whole frame
  const float width = expanded ? kRailExpanded : kRailCollapsed;
  const ui::ThemePalette pal = palette();
  const RailStatus status = registry_.rail_status(state_);
  const std::vector<RailItem> items = registry_.rail(status);
  // What the rail holds: the entries, their separators and group headings
  // (only the expanded rail shows headings), and the fold entry.
  int separators = 0, headings = 0;
  for (const RailItem& e : items) {
    separators += e.spec->separator_before;
    headings += e.group_label_before && expanded && !e.spec->group.empty();
  }
  const RailFit fit = fit_rail(height - 16, static_cast<int>(items.size()) + 1, separators, headings);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ui::col4(pal.surface));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(6, 8));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, fit.gap));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 0.0f);
  // No scrollbar: it would take the narrow rail's width; a rail too short
  // for its entries even at their smallest marks what the wheel brings in.
  ImGui::BeginChild("##nav_rail", ImVec2(width, height), false,
                    ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar);
  // The entries sit in their own region above the fold entry, so the fold
  // entry stays at the foot however many features are registered.
  const float foot_h = fit.card_h + fit.gap;
  ImGui::BeginChild("##nav_rail_entries", ImVec2(0, std::max(fit.card_h, ImGui::GetContentRegionAvail().y - foot_h)),
                    false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground);
  // Only registered entries are drawn; a group label only above the first
  // registered entry of its group.
  for (const RailItem& e : items) {
    if (e.spec->separator_before) {
      // The line in the middle of its own gap.
      const float top = ImGui::GetCursorPosY() - fit.gap;
      const ImVec2 w0 = ImGui::GetWindowPos();
      const float y = std::floor(w0.y + top - ImGui::GetScrollY() + fit.separator / 2);
      ImGui::GetWindowDrawList()->AddLine(ImVec2(w0.x, y), ImVec2(w0.x + ImGui::GetWindowWidth(), y),
                                          ui::col(pal.border));
      ImGui::SetCursorPosY(top + fit.separator);
    }
    if (e.group_label_before && expanded && !e.spec->group.empty()) {
      // The group heading: 10 points, bold, secondary colour, in a row of
      // the interactive height (shorter in a crowded rail), indented 10.
      const std::string group = tr(e.spec->group);
      const ImVec2 at = ImGui::GetCursorScreenPos();
      const ImVec2 gs = ui::text_size(ui::FontFamily::Semibold, 10, group);
      ImGui::Dummy(ImVec2(std::min(gs.x + 10, 176.0f), fit.heading));
      ui::draw_text(ImGui::GetWindowDrawList(), ui::FontFamily::Semibold, 10,
                    ImVec2(at.x + 10, at.y + (fit.heading - gs.y) / 2), ui::col(pal.text_secondary), group);
      ui::record_last_item("rail_heading:" + group);
      ImGui::SetCursorPosY(ImGui::GetCursorPosY() - (fit.gap - 2));  // a gap of 2
    }
    const std::string label = tr(e.spec->label);
    ImGui::BeginDisabled(!e.enabled);
    ImGui::PushID(e.spec->id.c_str());
    const ui::Response r = ui::ui_action_card(pal, static_cast<char16_t>(e.spec->icon), label, false, e.badge.has_value(),
                                              e.badge.value_or(0), expanded, fit.card_h);
    rail_spots_[e.spec->id] = {(r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2};
    ImGui::PopID();
    ImGui::EndDisabled();
    if (r.clicked && e.enabled) actions.set(e.spec->id);
    // The description shows on hover, enabled or not (a disabled entry says
    // why); a folded rail puts the label in bold above it.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled) && (!expanded || !e.hover.empty())) {
      ImGui::BeginTooltip();
      ImGui::PushTextWrapPos(ImGui::GetFontSize() * 35.0f);
      if (!expanded) {
        ImGui::PushFont(ui::font_for(ui::FontFamily::Semibold, 13));
        ImGui::TextUnformatted(label.c_str());
        ImGui::PopFont();
      }
      if (!e.hover.empty()) ImGui::TextUnformatted(tr(e.hover).c_str());
      ImGui::PopTextWrapPos();
      ImGui::EndTooltip();
    }
  }
  // Entries the wheel brings in: a caret at the region's edge says so.
  {
    const ImVec2 w0 = ImGui::GetWindowPos(), ws = ImGui::GetWindowSize();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    auto mark = [&](char16_t glyph, float y) {
      const std::string g = ui::icon_utf8(glyph);
      const ImVec2 gs = ui::text_size(ui::FontFamily::Icon, 14, g);
      const ImVec2 at(w0.x + (ws.x - gs.x) / 2, y);
      dl->AddRectFilled(ImVec2(w0.x, at.y), ImVec2(w0.x + ws.x, at.y + gs.y), ui::col(pal.surface));
      ui::draw_text(dl, ui::FontFamily::Icon, 14, at, ui::col(pal.accent), g);
      ui::record_item_rect("rail_more", at, ImVec2(at.x + gs.x, at.y + gs.y));
    };
    if (ImGui::GetScrollY() < ImGui::GetScrollMaxY() - 0.5f)
      mark(ui::icon::kCaretDown, w0.y + ws.y - ui::text_size(ui::FontFamily::Icon, 14, "A").y);
    if (ImGui::GetScrollY() > 0.5f) mark(ui::icon::kCaretUp, w0.y);
  }
  ImGui::EndChild();
  // The fold entry sits at the foot of the rail.
  const float foot = ImGui::GetWindowHeight() - 8 - fit.card_h;
  if (ImGui::GetCursorPosY() < foot) ImGui::SetCursorPosY(foot);
  const std::string fold = expanded ? tr("COLLAPSE") : tr("EXPAND");
  ImGui::PushID("rail_fold");
  const ui::Response f = ui::ui_action_card(pal, expanded ? ui::icon::kCaretLeft : ui::icon::kCaretRight, fold, false,
                                            false, 0, expanded, fit.card_h);
  ImGui::PopID();
  if (f.clicked) state_.rail_expanded = !state_.rail_expanded;
  ImGui::EndChild();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
  // The line between the rail and the rest of the window.
  const ImVec2 rmin = ImGui::GetItemRectMin(), rmax = ImGui::GetItemRectMax();
  ImGui::GetWindowDrawList()->AddLine(ImVec2(rmax.x - 1, rmin.y), ImVec2(rmax.x - 1, rmax.y), ui::col(pal.border));
  return actions;
}

void HalvorenApp::open_evidence(const std::filesystem::path& p) {
  // A feature's refusal (a model download running) leaves what is open.
  if (auto why = context_.open_refused()) {
    state_.status_text = std::move(*why);
    return;
  }
  // The previous file's error and kind belong to it; the features that show
  // what opened set them again.
  state_.error_text.clear();
  state_.evidence_kind = EvidenceKind::None;
  // What was open closes first: its features let go of it while its file
  // is still open.
  if (context_.path())
    registry_.evidence_closed({context_.generation(), context_.path()->string(), context_.sha256(), &state_});
  context_.open(p);
  state_.evidence_path = p.string();
  registry_.evidence_opened({context_.generation(), state_.evidence_path, std::nullopt, &state_});
}

ui::ThemePalette HalvorenApp::palette() const {
  return ui::theme_palette(state_.theme == ThemeChoice::Dark ? ui::ThemeChoice::Dark : ui::ThemeChoice::Light);
}

void HalvorenApp::draw_central_area(FrameContext& ctx, float width, float height, RailActions& actions) {
  ImGui::BeginChild("##central_area", ImVec2(width, height), false);
  const float w = ImGui::GetContentRegionAvail().x;
  float h = ImGui::GetContentRegionAvail().y;
  const CentralArea* area = registry_.central_area(state_);
  if (!area) {
    draw_start_page(w, h, actions);
    ImGui::EndChild();
    return;
  }
  // Every area but the start page (which has room for it) shows the error
  // of the evidence in a strip above it.
  if (!state_.error_text.empty()) {
    const ui::ThemePalette pal = palette();
    const float top = ImGui::GetCursorPosY();
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::SetCursorPosX(12);
    ImGui::PushTextWrapPos(w - 12);
    ImGui::PushStyleColor(ImGuiCol_Text, ui::col(pal.danger));
    ImGui::TextUnformatted(("⚠  " + state_.error_text).c_str());
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
    ImGui::Dummy(ImVec2(0, 2));
    h = std::max(0.0f, h - (ImGui::GetCursorPosY() - top));
  }
  area->draw(ctx, w, h);
  ImGui::EndChild();
}

void HalvorenApp::draw_start_page(float w, float, RailActions& actions) {
  // Top to bottom, centred: the heading, the drop line, OPEN FILE and OPEN
  // FOLDER (they do what the rail's entries do), the privacy line, then why
  // the file chosen last did not open.
  const ui::ThemePalette pal = palette();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float wrap = std::max(40.0f, w - 32);
  auto line = [&](ui::FontFamily family, float size, ui::Rgba colour, const std::string& text) {
    const ImVec2 ts = ui::text_size(family, size, text, wrap);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 pos(std::floor(at.x + std::max(16.0f, (w - ts.x) / 2)), at.y);
    ImGui::Dummy(ImVec2(w, ts.y));
    ui::draw_text(dl, family, size, pos, ui::col(colour), text, wrap);
    ui::record_item_rect(text, pos, ImVec2(pos.x + ts.x, pos.y + ts.y));
  };
  auto space = [](float points) {
    ImGui::Dummy(ImVec2(0, std::max(0.0f, points - ImGui::GetStyle().ItemSpacing.y)));
  };
  ImGui::SetCursorPos(ImVec2(0, 0));
  space(80);
  line(ui::FontFamily::Semibold, pal.size_title, pal.text, tr("Open a PST/OST or email folder"));
  space(8);
  line(ui::FontFamily::Proportional, pal.size_section, pal.text_secondary,
       tr("Drop a .pst, .ost, .msg, or .eml file here, or click below to browse."));
  space(24);
  // The row: two buttons 12 apart, 452 points unless a language's labels
  // need more; the space before it is half of what is left.
  const std::string open_file = tr("OPEN FILE"), open_folder = tr("OPEN FOLDER");
  auto button_w = [](char16_t glyph, const std::string& label) {
    const std::vector<ui::StyledRun> runs = {ui::icon_rich_text(glyph, ui::Rgba{}, 20),
                                             {"  ", ui::FontFamily::Proportional, 15},
                                             {label, ui::FontFamily::Proportional, 15}};
    return std::max(220.0f, ui::runs_size(runs).x + 24);  // as the button measures itself
  };
  const float row = std::max(452.0f, button_w(0xE236, open_file) + 12 + button_w(0xE256, open_folder));
  ImGui::SetCursorPosX(std::floor(std::max(0.0f, (w - row) / 2)));
  if (ui::ui_icon_button(pal, 0xE236, open_file).clicked) actions.set("open_file");
  ImGui::SameLine(0, 12);
  if (ui::ui_icon_button(pal, 0xE256, open_folder).clicked) actions.set("open_folder");
  space(16);
  line(ui::FontFamily::Proportional, pal.size_body, pal.text_secondary,
       tr("Files are read-only and never sent anywhere."));
  // Why the file chosen last did not open (already translated).
  if (!state_.error_text.empty()) {
    space(16);
    line(ui::FontFamily::Proportional, pal.size_body, pal.danger, state_.error_text);
  }
}

void HalvorenApp::draw_status_bar(const FrameContext& ctx) {
  const ui::ThemePalette pal = palette();
  const ImVec2 bar = ImGui::GetCursorScreenPos();
  const float bar_w = ImGui::GetWindowWidth();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(bar, ImVec2(bar.x + bar_w, bar.y + kStatusBarHeight), ui::col(pal.surface));
  dl->AddLine(bar, ImVec2(bar.x + bar_w, bar.y), ui::col(pal.border));
  const float mid = bar.y + 2 + (kStatusBarHeight - 2) / 2;
  // The cluster at the right end, laid out from right to left (the first
  // element is the rightmost): the activity log while evidence is open,
  // the keyboard help, the theme switch. Each is placed centred on the row.
  float right = bar.x + bar_w - 12;
  auto place = [&](float w, float h) {
    right -= w;
    ImGui::SetCursorScreenPos(ImVec2(right, std::floor(mid - h / 2)));
    right -= 8;
  };
  const float badge_h = ui::text_size(ui::FontFamily::Proportional, 11, "A").y + 6;
  if (state_.evidence_kind != EvidenceKind::None) {
    // Custody: opens the chain-of-custody window.
    // A log that failed its check at open: the button is a warning, with
    // why on hover, until the window is opened.
    const bool alert = state_.custody_alert.has_value();
    const std::string activity = alert ? "\u26a0 " + tr("ACTIVITY") : tr("ACTIVITY");
    place(ui::text_size(ui::FontFamily::Proportional, 11, activity).x + 16, badge_h);
    const ui::Response r = ui::ui_badge(pal, alert ? ui::BadgeStyle::Danger : ui::BadgeStyle::Accent, activity);
    ui::record_last_item(alert ? "activity_button:alert" : "activity_button");
    if (r.clicked) state_.windows.activity_log = true;
    if (r.hovered)
      ImGui::SetTooltip("%s", alert ? state_.custody_alert->c_str()
                                    : tr("View the chain-of-custody log for this evidence file.").c_str());
  }
  {
    const std::string keyboard = tr("KEYBOARD  F1");
    place(ui::text_size(ui::FontFamily::Proportional, 11, keyboard).x + 16, badge_h);
    const ui::Response r = ui::ui_badge(pal, ui::BadgeStyle::Neutral, keyboard);
    if (r.clicked) state_.keyboard_window_open = true;
    if (r.hovered)
      ImGui::SetTooltip("%s\n%s",
                        tr("Every keyboard shortcut in the viewer: moving through folders and messages, "
                           "marking, and switching panes.").c_str(),
                        tr("Also opens with F1.").c_str());
  }
  {
    // The theme switch: the sun while dark, the moon while light. The bar
    // is 24 high, so the button is 22 square here.
    const bool dark = state_.theme == ThemeChoice::Dark;
    place(22, 22);
    const ui::Response r = ui::ui_icon_only_button(pal, dark ? ui::icon::kSun : ui::icon::kMoon,
                                                   tr(dark ? "Switch to light theme" : "Switch to dark theme"),
                                                   ImVec2(22, 22));
    if (r.clicked) {
      state_.theme = dark ? ThemeChoice::Light : ThemeChoice::Dark;
      ui::apply_default_style(state_.theme == ThemeChoice::Dark);
    }
  }
  // Further right-hand notes, right to left before the cluster, each at
  // 11 points and cut to what is left.
  auto note = [&](const std::string& text, ui::Rgba colour, const std::string& hover) {
    const ImVec2 ts = ui::text_size(ui::FontFamily::Proportional, 11, text);
    place(ts.x, ts.y);
    ui::elided_line(text, ui::FontFamily::Proportional, 11, colour, ts.x + 1, hover);
  };
  // The jobs running now: how many, and which on hover.
  if (jobs_) {
    const auto running = jobs_->running();
    if (!running.empty()) {
      std::string list;
      for (const auto& j : running) {
        if (!list.empty()) list += "\n";
        list += tr(j.name);
        if (!j.progress_text.empty()) list += " · " + j.progress_text;
      }
      note(uicore::translate_count(running.size(), "{n} job running", "{n} jobs running"), pal.text_faint, list);
    }
  }
  // The features' notes (such as custody lines that could not be written
  // to their evidence's log).
  for (const StatusNote& n : registry_.status_notes(state_)) note(n.text, n.warning ? pal.warning : pal.text_faint, n.hover);
  // On the left: what is open ("{count} messages  ·  {size}  ·  {name}",
  // once the list's count and the file's size are known), then the status
  // line, both cut before the cluster (whole on hover).
  const std::string status = state_.status_text.empty() && state_.evidence_kind == EvidenceKind::None
                                 ? tr("No archive loaded")
                                 : state_.status_text.text();
  const float ls = ui::text_size(ui::FontFamily::Proportional, 11, "A").y;
  float left = bar.x + 12;
  if (auto e = registry_.header_evidence(ctx); e && state_.evidence_kind != EvidenceKind::None) {
    if (const auto label = shell::status_bar_label(*e)) {
      const float w = std::min(ui::text_size(ui::FontFamily::Proportional, 11, *label).x + 1,
                               std::max(20.0f, right + 8 - left - 8));
      ImGui::SetCursorScreenPos(ImVec2(left, std::floor(mid - ls / 2)));
      ui::elided_line(*label, ui::FontFamily::Proportional, 11, pal.text_secondary, w);
      ui::record_last_item("status_label:" + *label);
      left += w + (status.empty() ? 0 : 18);
    }
  }
  ImGui::SetCursorScreenPos(ImVec2(left, std::floor(mid - ls / 2)));
  // A status line that announced a written report opens it when clicked.
  const bool opens_report =
      state_.last_report && state_.report_notice && !status.empty() && state_.report_notice->text() == status;
  ui::elided_line(status, ui::FontFamily::Proportional, 11,
                  opens_report                                  ? pal.accent
                  : state_.evidence_kind == EvidenceKind::None ? pal.text_faint
                                                                : pal.text_secondary,
                  std::max(20.0f, right + 8 - left - 8));
  if (opens_report) {
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) state_.report_notice_clicked = true;
  }
  ui::record_last_item("status_line:" + status);
}

void HalvorenApp::draw_export_notice() {
  if (!state_.export_notice) return;
  bool open_clicked = false, done_clicked = false;
  const ExportNotice notice = *state_.export_notice;
  bool closed = host_.show_child(
      "export_complete_modal", tr("Halvoren · Export Complete"), {520, 200}, {22, 22, 18, 18},
      [&](const ui::ChildFrame&) {
        const ui::ThemePalette pal = palette();
        // Header row: the check mark at 18 and the title at 14, both bold
        // in the success colour, 4 apart.
        const std::string check = "\u2713";
        const ImVec2 cs = ui::text_size(ui::FontFamily::Semibold, 18, check);
        const ImVec2 ts = ui::text_size(ui::FontFamily::Semibold, 14, notice.title);
        const float row_h = std::max(cs.y, ts.y);
        const ImVec2 at = ImGui::GetCursorScreenPos();
        ImGui::Dummy(ImVec2(cs.x + 4 + ts.x, row_h));
        ImDrawList* dl = ImGui::GetWindowDrawList();
        ui::draw_text(dl, ui::FontFamily::Semibold, 18, ImVec2(at.x, at.y + (row_h - cs.y) / 2), ui::col(pal.success), check);
        ui::draw_text(dl, ui::FontFamily::Semibold, 14, ImVec2(at.x + cs.x + 4, at.y + (row_h - ts.y) / 2),
                      ui::col(pal.success), notice.title);
        ImGui::Dummy(ImVec2(0, 10 - ImGui::GetStyle().ItemSpacing.y));
        {
          ui::FontScope body(ui::FontFamily::Proportional, 11.5f);
          ImGui::PushStyleColor(ImGuiCol_Text, ui::col4(pal.text));
          ImGui::PushTextWrapPos(0);
          ImGui::TextUnformatted(notice.message.c_str());
          ImGui::PopTextWrapPos();
          ImGui::PopStyleColor();
        }
        ImGui::Dummy(ImVec2(0, 16 - ImGui::GetStyle().ItemSpacing.y));
        // "Open folder": bold black on the accent; "Done": text on the
        // surface with a border.
        const std::string open_label = tr("Open folder"), done_label = tr("Done");
        if (ui::framed_button(open_label, {{open_label, ui::FontFamily::Proportional, 12.5f, ui::Rgba{0, 0, 0, 255}, true}},
                              pal.accent, pal.accent, 0, ImVec2(130, 30), 4)
                .clicked)
          open_clicked = true;
        ImGui::SameLine();
        if (ui::framed_button(done_label, {{done_label, ui::FontFamily::Proportional, 12.5f, pal.text}}, pal.surface,
                              pal.border, 1, ImVec2(90, 30), 4)
                .clicked)
          done_clicked = true;
      });
  export_notice_host_step(state_, open_clicked, done_clicked, closed,
                          [](const std::filesystem::path& p) { platform::open_in_explorer(p); },
                          [](const std::filesystem::path& p) { platform::reveal_in_explorer(p); });
}

}  // namespace halvoren::main
