#pragma once
// The window layer over SDL2 + Dear ImGui 1.86 + OpenGL. Debian's ImGui has
// no multi-viewport support, so each child window is an SDL window with an
// ImGui context of its own; all share the main window's GL context group
// and one font atlas. A child window exists while its owner calls
// show_child() every frame and closes when a frame passes without a call.
// When a child cannot get an OS window of its own it is drawn embedded in
// the main window instead (same content, same result).
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/ui/frame_pacing.hpp"

struct SDL_Window;
struct ImGuiContext;
struct ImFontAtlas;
union SDL_Event;

namespace halvoren::ui {

enum class Renderer { OpenGL3, OpenGL2 };
const char* renderer_name(Renderer r);

struct MainWindowOptions {
  std::string title;
  int width = 1400, height = 900;
  int min_width = 900, min_height = 560;
  // Forces this attempt to fail for real: the GL context is requested at a
  // version no driver offers (tests and the HALVOREN_RENDERER_FAIL variable).
  bool force_failure = false;
};

// A child window's own minimum inner size, for a window whose content
// needs more (or allows less) than the common rule.
struct ChildMinimum {
  float width, height;
  bool operator==(const ChildMinimum&) const = default;
};
struct ChildSize {
  float width, height;
  std::optional<ChildMinimum> minimum;  // none: the common rule below
  bool operator==(const ChildSize&) const = default;
};
struct InnerMargin {
  float left, right, top, bottom;
};
// Minimum inner size of a child: its own minimum when it gives one, else
// max(0.6 w, 360) x max(0.5 h, 220).
ChildMinimum child_min_size(const ChildSize& requested);

// What a child's content procedure is given.
struct ChildFrame {
  std::string key;
  bool embedded = false;
  // Set by the content when it used this frame's Escape itself (an overlay
  // it closed): the window then stays open.
  mutable bool escape_claimed = false;
};

// A window's mouse buttons as its frames see them, kept from the window's
// own button events. ImGui reads a button's state once a frame, so a press
// and release that both arrive before a frame would never show the press:
// such a release is held to the next frame. Buttons are ImGui's numbers
// (0 left, 1 right, 2 middle).
class MouseButtons {
 public:
  static constexpr int kCount = 3;
  // `second`: the system counts this press as the second of a double click.
  void pressed(int button, bool second = false);
  void released(int button);
  // The state this frame sees; then held releases take effect for the
  // next. True when one did.
  bool take_frame(bool (&down)[kCount]);
  // The press this frame sees was the second of a double click (the
  // system's own count, whatever the time between the frames).
  bool double_click(int button) const { return button >= 0 && button < kCount && double_[button]; }

 private:
  bool down_[kCount] = {};
  bool second_since_frame_[kCount] = {};
  bool double_[kCount] = {};
  bool pressed_since_frame_[kCount] = {};
  bool release_held_[kCount] = {};
};

class GuiHost {
 public:
  // Opens the main window with the given renderer; the error text tells
  // why it could not.
  static std::expected<std::unique_ptr<GuiHost>, std::string> create(const MainWindowOptions& opts,
                                                                     Renderer renderer);
  ~GuiHost();
  GuiHost(const GuiHost&) = delete;
  GuiHost& operator=(const GuiHost&) = delete;

  Renderer renderer() const { return renderer_; }
  FramePacer& pacer() { return pacer_; }

  // Sleeps until an event, a repaint request or `max_wait`, then hands
  // every waiting event to its window. Returns false once the main window
  // was asked to close.
  bool wait_and_pump(std::optional<std::chrono::milliseconds> max_wait = std::nullopt);
  bool quit_requested() const { return quit_; }
  // More frames are due without further input (input settling, a held
  // release, a window's first draw).
  bool frames_pending() const { return dirty_frames_ > 0; }
  // The pinch (two-finger) zoom of the events pumped for this frame: the
  // product of 1 + 2 × each gesture's distance change; 1 without one. The
  // gesture names no window: it goes to whatever the pointer is over.
  double pinch_zoom_factor() const { return pinch_factor_; }

  void begin_frame();  // the main window's ImGui frame starts
  void end_frame();    // renders the main window, closes children not shown

  // One frame of child window `key`; `content` runs inside it before the
  // call returns. True when the window should close (close button, or
  // Escape while no widget holds the keyboard focus and the content did not
  // claim it).
  bool show_child(const std::string& key, const std::string& title, ChildSize size,
                  InnerMargin margin, const std::function<void(const ChildFrame&)>& content);
  // Un-minimise, then focus the child of `key` (when open or opened this frame).
  void focus_child(const std::string& key);

  // Escape pressed in the main window this frame.
  bool main_escape_pressed() const;
  // The main window's inner size in points.
  std::pair<int, int> main_inner_size() const;
  SDL_Window* main_window() const { return main_window_; }
  // SDL windows of the open children (tests read their ids and sizes).
  std::vector<SDL_Window*> child_windows() const;
  bool child_is_embedded(const std::string& key) const;
  void set_embed_children(bool on) { embed_children_ = on; }

  // Paths dropped on the main window since the last frame began, in the
  // order the system reported them.
  const std::vector<std::string>& dropped_files() const { return dropped_; }

  // Interface zoom for every window (font scale).
  void set_zoom(float z);
  // Applied at the start of every window's frame (theme and style).
  void set_style_hook(std::function<void()> hook) { style_hook_ = std::move(hook); }

  // Draws the windows' pixels only every `n`-th frame (1: every frame, as
  // the program always does on a screen; 0: only the frames photographed).
  // Every frame still runs the whole interface; a frame whose screenshot is
  // asked for is always drawn. Window tests under a virtual display set it
  // (HALVOREN_DRAW_EVERY), since the software rasteriser was most of their
  // time and no test reads the pixels of a frame it did not photograph.
  void set_draw_every(int n) { draw_every_ = n < 0 ? 1 : n; }
  // Saves the next rendered image of the main window (or of child `key`)
  // as PNG, taken before the buffers are swapped.
  bool save_screenshot(const std::filesystem::path& png, const std::string& key = {});

  // Posts an event that wakes wait_and_pump (any thread).
  static void wake();

 private:
  struct Child;
  GuiHost() = default;
  void route_event(const SDL_Event& e);
  void destroy_child(Child& c);
  void render_current(SDL_Window* w, ImGuiContext* ctx, unsigned tex);
  // After the shared atlas was rebuilt: every context uploads it again.
  void reupload_font_textures();
  void capture(SDL_Window* w, std::vector<unsigned char>& rgba, int& w_px, int& h_px);
  // Sets the current context's buttons for its frame; true when a held
  // release was given to the next frame.
  static bool apply_buttons(MouseButtons& buttons);
  bool window_waits_for_first_draw() const;
  // Frames drawn after input so hover and layout settle.
  static constexpr int kSettleFrames = 3;

  Renderer renderer_ = Renderer::OpenGL3;
  SDL_Window* main_window_ = nullptr;
  void* main_gl_ = nullptr;
  ImGuiContext* main_ctx_ = nullptr;
  std::unique_ptr<ImFontAtlas> atlas_;
  unsigned main_tex_ = 0;
  FramePacer pacer_;
  bool quit_ = false;
  bool embed_children_ = false;
  float zoom_ = 1.0f;
  double pinch_factor_ = 1.0;
  std::function<void()> style_hook_;
  std::vector<std::string> dropped_;
  std::vector<std::string> dropping_;
  std::map<std::string, std::unique_ptr<Child>> children_;
  std::filesystem::path main_shot_path_;
  MouseButtons main_buttons_;
  int dirty_frames_ = 2;
  int first_draw_frames_ = 0;  // frames in a row drawn for a window's first draw
  int draw_every_ = 1;
  long frame_number_ = 0;
  bool draws_this_frame() const { return draw_every_ == 1 || (draw_every_ > 1 && frame_number_ % draw_every_ == 0); }
};

}  // namespace halvoren::ui
