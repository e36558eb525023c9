#pragma once
// A window-less ImGui context for driving widgets in tests: fonts built
// once, frames run without a renderer, mouse input injected.
#include <imgui.h>

#include <functional>

#include "lib/ui/fonts.hpp"
#include "lib/ui/theme.hpp"

namespace halvoren::ui::testing {

// The fonts are installed again when a window test of the same program
// installed its own in between (font_for answers for the last atlas built).
inline ImFontAtlas& shared_atlas() {
  static ImFontAtlas* atlas = new ImFontAtlas();
  if (installed_font_atlas() != atlas) install_fonts(atlas, 0);
  return *atlas;
}

class HeadlessUi {
 public:
  HeadlessUi() {
    ctx_ = ImGui::CreateContext(&shared_atlas());
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1200, 900);
    io.DeltaTime = 1.f / 60;
    io.FontDefault = font_for(FontFamily::Proportional, 12);
    apply_theme(ThemeChoice::Dark);
  }
  ~HeadlessUi() { ImGui::DestroyContext(ctx_); }

  // Runs one frame with the mouse at `mouse` (button held when `down`).
  void frame(const std::function<void()>& body, ImVec2 mouse = ImVec2(-1, -1), bool down = false) {
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = mouse.x < 0 ? ImVec2(-FLT_MAX, -FLT_MAX) : mouse;
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    body();
    ImGui::End();
    ImGui::Render();
  }

  // Press and release the primary button at `at`, running `body` each frame.
  void click(const std::function<void()>& body, ImVec2 at) {
    frame(body, at, false);
    frame(body, at, true);
    frame(body, at, false);
  }

 private:
  ImGuiContext* ctx_;
};

}  // namespace halvoren::ui::testing
