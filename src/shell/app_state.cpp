#include "src/shell/app_state.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/uicore/helpers.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::shell {

std::string theme_choice_text(ThemeChoice t) { return uicore::stored_theme_text(t == ThemeChoice::Light); }

ThemeChoice theme_choice_from_text(const std::optional<std::string>& text) {
  return uicore::stored_theme_is_light(text ? std::optional<std::string_view>(*text) : std::nullopt) ? ThemeChoice::Light
                                                                                                    : ThemeChoice::Dark;
}

float parse_zoom_factor(const std::optional<std::string>& text) {
  if (!text) return 1.0f;
  std::string t = *text;
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  if (t.empty()) return 1.0f;
  char* end = nullptr;
  float v = std::strtof(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return 1.0f;
  if (v < kZoomMin) return kZoomMin;
  if (v > kZoomMax) return kZoomMax;
  return v;
}

std::string format_zoom_factor(float z) { return fmt::format("{}", z); }

float parse_pane_width(const std::optional<std::string>& text, float fallback) {
  if (!text || text->empty()) return fallback;
  char* end = nullptr;
  const float v = std::strtof(text->c_str(), &end);
  if (end != text->c_str() + text->size() || !std::isfinite(v) || v < 100.0f || v > 4000.0f) return fallback;
  return v;
}

std::string session_id_from_nanos(__int128 nanos) {
  if (nanos < 0) nanos = 0;
  std::string hex;
  auto v = static_cast<unsigned __int128>(nanos);
  do {
    hex.insert(hex.begin(), "0123456789abcdef"[static_cast<int>(v & 0xF)]);
    v >>= 4;
  } while (v != 0);
  if (hex.size() < 16) hex.insert(hex.begin(), 16 - hex.size(), '0');
  return hex;
}

std::string new_session_id() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return session_id_from_nanos(ns);
}

AppState app_new(const KeyValueStore* store) {
  AppState s;
  s.theme = theme_choice_from_text(store ? store->get("halvoren_theme") : std::nullopt);
  s.zoom_factor = parse_zoom_factor(store ? store->get("ui_zoom_factor") : std::nullopt);
  apply_saved_ui_language(store);
  s.session_id = new_session_id();
  return s;
}

void apply_saved_ui_language(const KeyValueStore* store) {
  const std::string lang = store ? store->get("ui_language").value_or("") : "";
  uicore::set_current_ui_language(uicore::language_row_from_code(lang));
}

void app_save(const AppState& state, KeyValueStore& store) {
  store.set("halvoren_theme", theme_choice_text(state.theme));
  store.set("ui_zoom_factor", format_zoom_factor(state.zoom_factor));
  auto row = uicore::current_ui_language();
  store.set("ui_language", row < uicore::kLanguageCount ? uicore::kLanguageCodes[row] : "en");
}

void app_on_exit(AppState& state) {
  if (state.custody_sealed || !state.seal_custody_log) return;
  auto r = state.seal_custody_log();
  if (r) {
    state.custody_sealed = true;
  } else {
    state.status_text = uicore::translate_fill("chain finalize failed: {e}", {{"e", r.error()}});
  }
}

}  // namespace halvoren::shell
