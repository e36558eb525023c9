// Input as the examiner gives it, through the test helpers of sdl_input.hpp
// into the window layer: a press and release that arrive before one frame
// are both seen (left and right button, main window and a child), a drag
// moves with the pointer, chords carry their modifiers, keys and text go to
// the window they are sent to, and what a click opens is drawn without
// further input.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/ui/os_windows.hpp"
#include "lib/ui/tests/sdl_input.hpp"

using namespace halvoren::ui;
namespace input = halvoren::ui::testing;

// The buttons a window's frames see, for event orders within and across
// frames: a release that came with its press waits one frame.
TEST(MouseButtons, AReleaseThatCameWithItsPressWaitsOneFrame) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;  // per frame, the events before it: 'p' press, 'r' release
    std::vector<bool> down;           // what each frame sees, then one more frame
  } cases[] = {
      {"press and release in one frame", {"pr", ""}, {true, false, false}},
      {"slow click", {"p", "", "r"}, {true, true, false, false}},
      {"release, press, release", {"p", "rpr", ""}, {true, true, false, false}},
      {"a press after a release in one frame", {"p", "rp", ""}, {true, true, true, true}},
      {"release of a press seen long ago", {"p", "", "", "r"}, {true, true, true, false, false}},
      {"release without a press", {"r", ""}, {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MouseButtons b;
    std::vector<bool> seen;
    bool held_any = false;
    for (std::size_t f = 0; f <= c.frames.size(); ++f) {
      if (f < c.frames.size())
        for (char e : c.frames[f]) e == 'p' ? b.pressed(1) : b.released(1);
      bool down[MouseButtons::kCount];
      held_any = b.take_frame(down) || held_any;
      seen.push_back(down[1]);
      EXPECT_FALSE(down[0]);
    }
    EXPECT_EQ(seen, c.down);
    EXPECT_EQ(held_any, std::string(c.name) == "press and release in one frame" ||
                            std::string(c.name) == "release, press, release");
  }
}

namespace {
bool has_display() { return std::getenv("DISPLAY") != nullptr; }

struct Window {
  std::unique_ptr<GuiHost> host;
  // Draws one frame: `main` in the main window's root, `child` (when set)
  // in child window "tool".
  void frame(const std::function<void()>& main, const std::function<void()>& child = {}) {
    host->wait_and_pump(std::chrono::milliseconds(0));
    host->begin_frame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1400, 900));
    ImGui::Begin("root", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus);
    main();
    ImGui::End();
    if (child) host->show_child("tool", "Halvoren · tool", {640, 480}, {20, 20, 16, 16}, [&](const ChildFrame&) { child(); });
    host->end_frame();
  }
};

Window open_window() {
  MainWindowOptions o;
  o.title = "Halvoren input test";
  auto host = GuiHost::create(o, Renderer::OpenGL3);
  EXPECT_TRUE(host.has_value()) << (host ? "" : host.error());
  return Window{host ? std::move(*host) : nullptr};
}

// A button that acts on release (as ImGui's buttons do) at (100, 100), 200 x 80.
bool release_button(const char* id, ImGuiButtonFlags flags = ImGuiButtonFlags_MouseButtonLeft) {
  ImGui::SetCursorScreenPos(ImVec2(100, 100));
  return ImGui::InvisibleButton(id, ImVec2(200, 80), flags);
}
}  // namespace

TEST(WindowInput, OneFrameClicksDragsChordsKeysAndText) {
  if (!has_display()) GTEST_SKIP() << "no display (run under xvfb-run)";
  Window w = open_window();
  ASSERT_TRUE(w.host);
  GuiHost& h = *w.host;
  // The window has the keyboard from the start, without a click.
  for (int i = 0; i < 10 && SDL_GetKeyboardFocus() != h.main_window(); ++i) w.frame([] {});
  EXPECT_EQ(SDL_GetKeyboardFocus(), h.main_window());

  // Left, then right button: press and release before one frame.
  for (const Uint8 button : {Uint8(SDL_BUTTON_LEFT), Uint8(SDL_BUTTON_RIGHT)}) {
    SCOPED_TRACE(int(button));
    int pressed = 0;
    const ImGuiButtonFlags flags = button == SDL_BUTTON_LEFT ? ImGuiButtonFlags_MouseButtonLeft : ImGuiButtonFlags_MouseButtonRight;
    for (int i = 0; i < 3; ++i) w.frame([&] { pressed += release_button("b", flags); });
    input::click_in_one_frame(h.main_window(), 150, 130, button);
    for (int i = 0; i < 6; ++i) w.frame([&] { pressed += release_button("b", flags); });
    EXPECT_EQ(pressed, 1);
  }

  // A drag: the press, the pointer along the way, the release.
  {
    input::Drag drag{h.main_window(), {120, 120}, {420, 320}};
    ImVec2 delta{0, 0};
    bool dragging = false, released = false;
    for (int i = 0; i < 40; ++i) {
      if (!released) released = drag.step();
      w.frame([&] {
        if (ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
          dragging = true;
          delta = ImGui::GetMouseDragDelta(ImGuiMouseButton_Left);
        }
      });
      // Give the pointer's motion time to come back from the display.
      if (!released) SDL_Delay(30);
    }
    EXPECT_TRUE(dragging);
    EXPECT_FLOAT_EQ(delta.x, 300);
    EXPECT_FLOAT_EQ(delta.y, 200);
  }

  // The pointer moves over the button: it is hovered.
  {
    input::mouse_move(h.main_window(), 200, 140);
    bool hovered = false;
    for (int i = 0; i < 10 && !hovered; ++i) {
      SDL_Delay(20);
      w.frame([&] {
        release_button("b");
        hovered = ImGui::IsItemHovered();
      });
    }
    EXPECT_TRUE(hovered);
  }

  // Ctrl+Shift+O: the key comes with both modifiers, each modifier key
  // going down first.
  {
    bool chord = false, modifiers_first = false;
    input::chord_in(h.main_window(), KMOD_LCTRL | KMOD_LSHIFT, SDL_SCANCODE_O, true);
    for (int i = 0; i < 3; ++i)
      w.frame([&] {
        const ImGuiIO& io = ImGui::GetIO();
        if (ImGui::IsKeyPressed(SDL_SCANCODE_O, false)) chord = io.KeyCtrl && io.KeyShift;
        modifiers_first = modifiers_first || (io.KeysDown[SDL_SCANCODE_LCTRL] && io.KeysDown[SDL_SCANCODE_LSHIFT]);
      });
    input::chord_in(h.main_window(), KMOD_LCTRL | KMOD_LSHIFT, SDL_SCANCODE_O, false);
    bool all_up = false;
    for (int i = 0; i < 3; ++i)
      w.frame([&] {
        const ImGuiIO& io = ImGui::GetIO();
        all_up = !io.KeyCtrl && !io.KeyShift && !io.KeysDown[SDL_SCANCODE_O] && !io.KeysDown[SDL_SCANCODE_LCTRL];
      });
    EXPECT_TRUE(chord);
    EXPECT_TRUE(modifiers_first);
    EXPECT_TRUE(all_up);
  }

  // Keys and text into a child window reach its field, not the main window's.
  {
    char main_field[32] = {}, child_field[32] = {};
    bool focus = true;
    auto main_ui = [&] {
      ImGui::SetCursorScreenPos(ImVec2(100, 300));
      ImGui::InputText("##main", main_field, sizeof main_field);
    };
    auto child_ui = [&] {
      if (focus) ImGui::SetKeyboardFocusHere();
      focus = false;
      ImGui::InputText("##child", child_field, sizeof child_field);
    };
    for (int i = 0; i < 3; ++i) w.frame(main_ui, child_ui);
    SDL_Window* tool = h.child_windows().at(0);
    input::text_in(tool, "invoice");
    w.frame(main_ui, child_ui);
    input::key_in(tool, SDL_SCANCODE_BACKSPACE, true);
    w.frame(main_ui, child_ui);
    input::key_in(tool, SDL_SCANCODE_BACKSPACE, false);
    for (int i = 0; i < 2; ++i) w.frame(main_ui, child_ui);
    EXPECT_STREQ(child_field, "invoic");
    EXPECT_STREQ(main_field, "");

    // A right click in one frame on a button of the child.
    int pressed = 0;
    auto child_button = [&] { pressed += release_button("cb", ImGuiButtonFlags_MouseButtonRight); };
    for (int i = 0; i < 3; ++i) w.frame(main_ui, child_button);
    input::click_in_one_frame(tool, 150, 130, SDL_BUTTON_RIGHT);
    for (int i = 0; i < 6; ++i) w.frame(main_ui, child_button);
    EXPECT_EQ(pressed, 1);
  }
}

// A click in one frame opens a window that sizes itself; the window then
// gets no more input, and frames are drawn only while the window layer
// says more are due: the new window is drawn all the same.
TEST(WindowInput, WhatAOneFrameClickOpensIsDrawnWithoutFurtherInput) {
  if (!has_display()) GTEST_SKIP() << "no display (run under xvfb-run)";
  Window w = open_window();
  ASSERT_TRUE(w.host);
  GuiHost& h = *w.host;
  bool open = false, drawn = false;
  auto ui = [&] {
    if (release_button("opener")) open = true;
    if (!open) return;
    ImGui::Begin("Opened###opened", &open, ImGuiWindowFlags_AlwaysAutoResize);
    ImGui::TextUnformatted("a window that measures itself first");
    ImGui::End();
  };
  for (int i = 0; i < 3; ++i) w.frame(ui);
  while (h.frames_pending()) w.frame(ui);
  input::click_in_one_frame(h.main_window(), 150, 130);
  SDL_Delay(50);
  int frames = 0;
  do {
    w.frame(ui);
    const ImGuiWindow* win = ImGui::FindWindowByName("###opened");
    drawn = drawn || (win && win->Active && !win->Hidden);
  } while (h.frames_pending() && ++frames < 100);
  EXPECT_TRUE(open);
  EXPECT_TRUE(drawn);
  EXPECT_LT(frames, 100) << "frames kept coming without input";
}
