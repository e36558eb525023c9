#include "lib/ui/os_windows.hpp"

#include <SDL2/SDL.h>
#include <SDL2/SDL_opengl.h>
#include <backends/imgui_impl_opengl2.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <utility>

#include <malloc.h>

#include "lib/ui/child_palette.hpp"
#include "lib/ui/default_look.hpp"
#include "lib/ui/fonts.hpp"
#include "lib/ui/png_file.hpp"
#include "lib/ui/widgets.hpp"

namespace halvoren::ui {

const char* renderer_name(Renderer r) { return r == Renderer::OpenGL3 ? "OpenGL 3" : "OpenGL 2"; }

ChildMinimum child_min_size(const ChildSize& r) {
  if (r.minimum) return *r.minimum;
  return ChildMinimum{std::max(0.6f * r.width, 360.0f), std::max(0.5f * r.height, 220.0f)};
}

namespace {
Uint32 wake_event_type() {
  static Uint32 type = SDL_RegisterEvents(1);
  return type;
}

void set_gl_attributes(Renderer r, bool force_failure) {
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
  if (r == Renderer::OpenGL3) {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, SDL_GL_CONTEXT_FORWARD_COMPATIBLE_FLAG);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 2);
  } else {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_COMPATIBILITY);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 2);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 1);
  }
  // No driver offers this version, so context creation fails for real.
  if (force_failure) SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 99);
}

bool init_renderer(Renderer r) {
  return r == Renderer::OpenGL3 ? ImGui_ImplOpenGL3_Init("#version 150") : ImGui_ImplOpenGL2_Init();
}
void renderer_new_frame(Renderer r) {
  if (r == Renderer::OpenGL3) ImGui_ImplOpenGL3_NewFrame();
  else ImGui_ImplOpenGL2_NewFrame();
}
void renderer_render(Renderer r) {
  if (r == Renderer::OpenGL3) ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  else ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
}
void renderer_reload_fonts(Renderer r) {
  if (r == Renderer::OpenGL3) {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
  } else {
    ImGui_ImplOpenGL2_DestroyFontsTexture();
    ImGui_ImplOpenGL2_CreateFontsTexture();
  }
}
void renderer_shutdown(Renderer r) {
  if (r == Renderer::OpenGL3) ImGui_ImplOpenGL3_Shutdown();
  else ImGui_ImplOpenGL2_Shutdown();
}

Uint32 event_window_id(const SDL_Event& e) {
  switch (e.type) {
    case SDL_WINDOWEVENT: return e.window.windowID;
    case SDL_KEYDOWN:
    case SDL_KEYUP: return e.key.windowID;
    case SDL_TEXTINPUT: return e.text.windowID;
    case SDL_TEXTEDITING: return e.edit.windowID;
    case SDL_MOUSEMOTION: return e.motion.windowID;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: return e.button.windowID;
    case SDL_MOUSEWHEEL: return e.wheel.windowID;
    case SDL_DROPFILE:
    case SDL_DROPTEXT:
    case SDL_DROPBEGIN:
    case SDL_DROPCOMPLETE: return e.drop.windowID;
    default: return 0;
  }
}

// The toolkit's clear colour: sRGB 12, 12, 12 with alpha 180, premultiplied.
constexpr float kClearAlpha = 180.0f / 255.0f;
constexpr float kClearChannel = 12.0f / 255.0f * kClearAlpha;

bool escape_pressed() {
  return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
}
}  // namespace

void MouseButtons::pressed(int button, bool second) {
  if (button < 0 || button >= kCount) return;
  down_[button] = true;
  pressed_since_frame_[button] = true;
  second_since_frame_[button] = second_since_frame_[button] || second;
  release_held_[button] = false;
}

void MouseButtons::released(int button) {
  if (button < 0 || button >= kCount) return;
  // A press the window has not seen yet: it sees the button down for one
  // frame first.
  if (pressed_since_frame_[button]) release_held_[button] = true;
  else down_[button] = false;
}

bool MouseButtons::take_frame(bool (&down)[kCount]) {
  bool held = false;
  for (int b = 0; b < kCount; ++b) {
    down[b] = down_[b];
    double_[b] = pressed_since_frame_[b] && second_since_frame_[b];
    pressed_since_frame_[b] = false;
    second_since_frame_[b] = false;
    if (release_held_[b]) {
      down_[b] = false;
      release_held_[b] = false;
      held = true;
    }
  }
  return held;
}

namespace {
// SDL's button numbers (left, middle, right) as ImGui's (left, right, middle).
int imgui_button(Uint8 sdl_button) {
  switch (sdl_button) {
    case SDL_BUTTON_LEFT: return 0;
    case SDL_BUTTON_RIGHT: return 1;
    case SDL_BUTTON_MIDDLE: return 2;
    default: return -1;
  }
}

void track_button(MouseButtons& buttons, const SDL_Event& e) {
  if (e.type == SDL_MOUSEBUTTONDOWN) buttons.pressed(imgui_button(e.button.button), e.button.clicks >= 2);
  if (e.type == SDL_MOUSEBUTTONUP) buttons.released(imgui_button(e.button.button));
}
}  // namespace

// The buttons as the window's frame sees them: its own events decide (a
// release that came with its press waits a frame). True when a held
// release is given to the next frame, which then follows soon.
// After NewFrame: a press the system counted as a double click is one for
// the widgets too (ImGui's own timer would miss it across slow frames).
static void take_system_double_clicks(const MouseButtons& buttons) {
  ImGuiIO& io = ImGui::GetIO();
  for (int b = 0; b < MouseButtons::kCount; ++b)
    if (buttons.double_click(b) && io.MouseClicked[b] && io.MouseClickedCount[b] < 2) {
      io.MouseDoubleClicked[b] = true;
      io.MouseClickedCount[b] = 2;
      io.MouseClickedLastCount[b] = 2;
    }
}

bool GuiHost::apply_buttons(MouseButtons& buttons) {
  bool down[MouseButtons::kCount];
  const bool held = buttons.take_frame(down);
  ImGuiIO& io = ImGui::GetIO();
  for (int b = 0; b < MouseButtons::kCount; ++b) io.MouseDown[b] = down[b];
  return held;
}

struct GuiHost::Child {
  std::string key;
  std::string title;
  ChildSize requested{};
  SDL_Window* window = nullptr;
  void* gl = nullptr;
  ImGuiContext* ctx = nullptr;
  unsigned tex = 0;
  bool embedded = false;
  bool shown_this_frame = false;
  bool close_requested = false;
  bool wanted_text = false;
  bool focus_pending = false;
  MouseButtons buttons;
  std::filesystem::path screenshot;
};

namespace {
// Gives the heap pages freed since back to the system. A build of the font
// atlas (FreeType's glyphs, the packer's rectangles, the 8-bit pixels)
// leaves some 30 MB freed in the heap, most of it in the arena of the
// thread that baked the start set, which the allocator keeps resident
// otherwise: released when the window first waits after its first frame
// (off the way to it) and after every rebuild.
void release_freed_heap() { ::malloc_trim(0); }

// This frame's begin_frame rebuilt the font atlas (the child windows'
// frames of the same frame see it too).
bool g_fonts_rebuilt = false;

// The font atlas is baked on a thread of its own while the window and its
// GL context are made (neither needs the other); it is taken before the
// first ImGui context. Left untaken, it is waited for and forgotten.
class FontBake {
 public:
  FontBake() : atlas_(std::make_unique<ImFontAtlas>()), thread_([a = atlas_.get()] { build_default_fonts(*a); }) {}
  ~FontBake() {
    if (thread_.joinable()) thread_.join();
    if (atlas_) forget_installed_fonts(atlas_.get());
  }
  FontBake(const FontBake&) = delete;
  FontBake& operator=(const FontBake&) = delete;
  std::unique_ptr<ImFontAtlas> take() {
    thread_.join();
    return std::move(atlas_);
  }

 private:
  std::unique_ptr<ImFontAtlas> atlas_;
  std::thread thread_;
};
// The program's magnifier mark as the window's icon (the task bar and the
// window manager's switcher show it). Made once, used for every window.
void set_app_icon(SDL_Window* window) {
  static const AppIcon icon = make_app_icon();
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<std::uint8_t*>(icon.rgba.data()), icon.width,
                                                      icon.height, 32, icon.width * 4, SDL_PIXELFORMAT_RGBA32);
  if (!s) return;
  SDL_SetWindowIcon(window, s);
  SDL_FreeSurface(s);
}

}  // namespace

std::expected<std::unique_ptr<GuiHost>, std::string> GuiHost::create(const MainWindowOptions& o,
                                                                     Renderer renderer) {
  FontBake fonts;
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    return std::unexpected(std::string("SDL video could not start: ") + SDL_GetError());
  }
  std::unique_ptr<GuiHost> h(new GuiHost());
  h->renderer_ = renderer;
  if (const char* every = std::getenv("HALVOREN_DRAW_EVERY")) {
    // Only a whole number counts: a stray value never stops the drawing.
    int n = 1;
    const char* end = every + std::strlen(every);
    if (auto [at, ec] = std::from_chars(every, end, n); ec == std::errc() && at == end) h->set_draw_every(n);
  }
  set_gl_attributes(renderer, o.force_failure);
  SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 0);
  h->main_window_ = SDL_CreateWindow(o.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                     o.width, o.height,
                                     SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (!h->main_window_) {
    std::string err = std::string("the window could not be created: ") + SDL_GetError();
    h.reset();
    return std::unexpected(err);
  }
  SDL_SetWindowMinimumSize(h->main_window_, o.min_width, o.min_height);
  set_app_icon(h->main_window_);
  h->main_gl_ = SDL_GL_CreateContext(h->main_window_);
  if (!h->main_gl_) {
    std::string err = std::string(renderer_name(renderer)) + " context could not be created: " + SDL_GetError();
    h.reset();
    return std::unexpected(err);
  }
  SDL_GL_MakeCurrent(h->main_window_, h->main_gl_);
  h->atlas_ = fonts.take();
  h->main_ctx_ = ImGui::CreateContext(h->atlas_.get());
  ImGui::SetCurrentContext(h->main_ctx_);
  ImGui::GetIO().IniFilename = nullptr;
  ImGui_ImplSDL2_InitForOpenGL(h->main_window_, h->main_gl_);
  if (!init_renderer(renderer)) {
    ImGui_ImplSDL2_Shutdown();
    h.reset();
    return std::unexpected(std::string(renderer_name(renderer)) +
                           " back end could not start (the driver offers less than it needs)");
  }
  (void)wake_event_type();
  h->pacer_.set_wake([] { GuiHost::wake(); });
  // A new window does not always get the keyboard (with no window manager
  // it never does until clicked): raise it and give it the focus, so the
  // examiner's first shortcut reaches it.
  SDL_RaiseWindow(h->main_window_);
  SDL_SetWindowInputFocus(h->main_window_);
  return h;
}

GuiHost::~GuiHost() {
  for (auto& [k, c] : children_) destroy_child(*c);
  children_.clear();
  if (main_ctx_) {
    ImGui::SetCurrentContext(main_ctx_);
    if (main_gl_) SDL_GL_MakeCurrent(main_window_, main_gl_);
    if (ImGui::GetIO().BackendRendererUserData) renderer_shutdown(renderer_);
    if (ImGui::GetIO().BackendPlatformUserData) ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext(main_ctx_);
  }
  if (main_gl_) SDL_GL_DeleteContext(main_gl_);
  if (main_window_) SDL_DestroyWindow(main_window_);
  forget_installed_fonts(atlas_.get());
  atlas_.reset();
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

void GuiHost::wake() {
  SDL_Event e{};
  e.type = wake_event_type();
  SDL_PushEvent(&e);
}

void GuiHost::route_event(const SDL_Event& e) {
  if (e.type == SDL_QUIT) {
    quit_ = true;
    return;
  }
  if (e.type == wake_event_type()) return;
  // Typed text is drawn by the toolkit's own fields: the atlas learns its
  // characters here.
  if (e.type == SDL_TEXTINPUT) note_code_points(e.text.text);
  const Uint32 id = event_window_id(e);
  if (e.type == SDL_DROPFILE) {
    if (e.drop.file) {
      if (id == 0 || id == SDL_GetWindowID(main_window_)) dropping_.emplace_back(e.drop.file);
      SDL_free(e.drop.file);
    }
    return;
  }
  Child* target = nullptr;
  for (auto& [k, c] : children_) {
    if (c->window && SDL_GetWindowID(c->window) == id) target = c.get();
  }
  if (e.type == SDL_MOUSEBUTTONDOWN) {
    // SDL captures the mouse for the window with keyboard focus: give the
    // clicked window the focus first so a drag reaches it.
    SDL_Window* w = SDL_GetWindowFromID(id);
    if (w && SDL_GetKeyboardFocus() != w) SDL_SetWindowInputFocus(w);
  }
  track_button(target ? target->buttons : main_buttons_, e);
  if (target) {
    ImGui::SetCurrentContext(target->ctx);
    ImGui_ImplSDL2_ProcessEvent(&e);
    if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE) target->close_requested = true;
    ImGui::SetCurrentContext(main_ctx_);
  } else {
    ImGui::SetCurrentContext(main_ctx_);
    ImGui_ImplSDL2_ProcessEvent(&e);
    if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE &&
        id == SDL_GetWindowID(main_window_)) {
      quit_ = true;
    }
  }
}

bool GuiHost::wait_and_pump(std::optional<std::chrono::milliseconds> max_wait) {
  std::optional<std::chrono::milliseconds> budget = pacer_.wait_budget();
  if (dirty_frames_ > 0) budget = std::chrono::milliseconds(0);
  if (max_wait && (!budget || *max_wait < *budget)) budget = max_wait;
  // The first time the window waits after its first frame, what the start
  // freed goes back (once a process).
  static bool start_released = false;
  if (frame_number_ > 0 && (!budget || budget->count() > 0) && !std::exchange(start_released, true))
    release_freed_heap();
  SDL_Event e;
  bool got = false;
  if (!budget) {
    got = SDL_WaitEvent(&e) == 1;
  } else if (budget->count() > 0) {
    got = SDL_WaitEventTimeout(&e, static_cast<int>(std::min<long long>(budget->count(), 1 << 30))) == 1;
  } else {
    got = SDL_PollEvent(&e) == 1;
  }
  int events = 0;
  pinch_factor_ = 1.0;
  while (got) {
    if (e.type == SDL_MULTIGESTURE && e.mgesture.numFingers >= 2)
      pinch_factor_ *= std::clamp(1.0 + 2.0 * static_cast<double>(e.mgesture.dDist), 0.2, 5.0);
    route_event(e);
    ++events;
    got = SDL_PollEvent(&e) == 1;
  }
  // A few frames after input let the interface settle (hover, animations).
  if (events > 0) dirty_frames_ = std::max(dirty_frames_, kSettleFrames);
  pacer_.take_due();
  return !quit_;
}

void GuiHost::set_zoom(float z) {
  zoom_ = std::clamp(z, 0.5f, 4.0f);
  // The glyphs are baked again for the new zoom before the next frame.
  set_font_raster_scale(zoom_);
  pacer_.request_repaint();
}

namespace {
// The zoom of one window's frame: ImGui lays out and hit-tests in points
// (the window's size and the pointer divided by the zoom) and the renderer
// draws them on the whole frame buffer, so every size, text and target
// grows together; the atlas holds glyphs baked for the zoom.
void zoom_frame(ImGuiIO& io, float zoom) {
  io.FontGlobalScale = 1.0f;
  if (std::fabs(zoom - 1.0f) < 1e-4f) return;
  io.DisplaySize = ImVec2(io.DisplaySize.x / zoom, io.DisplaySize.y / zoom);
  io.DisplayFramebufferScale = ImVec2(io.DisplayFramebufferScale.x * zoom, io.DisplayFramebufferScale.y * zoom);
  if (io.MousePos.x > -FLT_MAX / 2 && io.MousePos.y > -FLT_MAX / 2)
    io.MousePos = ImVec2(io.MousePos.x / zoom, io.MousePos.y / zoom);
}
}  // namespace

void GuiHost::reupload_font_textures() {
  // Each context's back end holds its own texture of the one atlas.
  for (auto& [k, c] : children_) {
    if (!c->ctx || !c->tex) continue;
    SDL_GL_MakeCurrent(c->window, c->gl);
    ImGui::SetCurrentContext(c->ctx);
    renderer_reload_fonts(renderer_);
    c->tex = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(ImGui::GetIO().Fonts->TexID));
  }
  SDL_GL_MakeCurrent(main_window_, main_gl_);
  ImGui::SetCurrentContext(main_ctx_);
  if (main_tex_) {
    renderer_reload_fonts(renderer_);
    main_tex_ = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(ImGui::GetIO().Fonts->TexID));
  }
}

void GuiHost::begin_frame() {
  SDL_GL_MakeCurrent(main_window_, main_gl_);
  ImGui::SetCurrentContext(main_ctx_);
  // Characters of evidence text met in the last frames that the atlas
  // lacked: it is rebuilt between frames (at most once a second).
  const bool rebuilt = g_fonts_rebuilt = rebuild_fonts_if_due();
  if (rebuilt) {
    reupload_font_textures();
    release_freed_heap();
    pacer_.request_repaint();
  } else if (pending_glyph_count() > 0) {
    pacer_.request_repaint_after(std::chrono::milliseconds(1000));
  }
  ImGuiIO& io = ImGui::GetIO();
  if (SDL_GetMouseFocus() == main_window_) io.ConfigFlags &= ~ImGuiConfigFlags_NoMouseCursorChange;
  else io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
  renderer_new_frame(renderer_);
  ImGui_ImplSDL2_NewFrame();
  // The time the rebuild took is not the examiner's: a key held down
  // across it must not repeat.
  if (rebuilt) io.DeltaTime = std::min(io.DeltaTime, 1.f / 60.f);
  if (!main_tex_) main_tex_ = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(io.Fonts->TexID));
  io.Fonts->TexID = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(main_tex_));
  if (SDL_GetMouseFocus() == main_window_) {
    int x, y;
    SDL_GetMouseState(&x, &y);
    io.MousePos = ImVec2(float(x), float(y));
  }
  if (apply_buttons(main_buttons_)) dirty_frames_ = std::max(dirty_frames_, kSettleFrames);
  zoom_frame(io, zoom_);
  if (style_hook_) style_hook_();
  ImGui::NewFrame();
  take_system_double_clicks(main_buttons_);
  for (auto& [k, c] : children_) c->shown_this_frame = false;
  dropped_.swap(dropping_);
  dropping_.clear();
}

bool GuiHost::main_escape_pressed() const {
  ImGuiContext* prev = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(main_ctx_);
  bool r = escape_pressed();
  ImGui::SetCurrentContext(prev);
  return r;
}

std::pair<int, int> GuiHost::main_inner_size() const {
  int w = 0, h = 0;
  SDL_GetWindowSize(main_window_, &w, &h);
  return {w, h};
}

std::vector<SDL_Window*> GuiHost::child_windows() const {
  std::vector<SDL_Window*> v;
  for (auto& [k, c] : children_)
    if (c->window) v.push_back(c->window);
  return v;
}

bool GuiHost::child_is_embedded(const std::string& key) const {
  auto it = children_.find(key);
  return it != children_.end() && it->second->embedded;
}

void GuiHost::focus_child(const std::string& key) {
  auto it = children_.find(key);
  if (it == children_.end()) return;
  if (SDL_Window* w = it->second->window) {
    const bool minimized = SDL_GetWindowFlags(w) & SDL_WINDOW_MINIMIZED;
    SDL_RestoreWindow(w);
    SDL_RaiseWindow(w);
    // Raising asks the window manager for the focus, and without one the
    // keyboard stays where it was: a shown window takes it outright (a
    // window still coming back from minimised cannot yet).
    if (!minimized && (SDL_GetWindowFlags(w) & SDL_WINDOW_SHOWN)) SDL_SetWindowInputFocus(w);
  } else {
    it->second->focus_pending = true;
  }
}

void GuiHost::destroy_child(Child& c) {
  if (c.ctx) {
    SDL_GL_MakeCurrent(c.window, c.gl);
    ImGui::SetCurrentContext(c.ctx);
    renderer_shutdown(renderer_);
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext(c.ctx);
    c.ctx = nullptr;
  }
  if (c.gl) SDL_GL_DeleteContext(c.gl);
  if (c.window) SDL_DestroyWindow(c.window);
  c.gl = nullptr;
  c.window = nullptr;
  if (main_ctx_) {
    SDL_GL_MakeCurrent(main_window_, main_gl_);
    ImGui::SetCurrentContext(main_ctx_);
    atlas_->TexID = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(main_tex_));
  }
}

namespace {
void draw_child_frame(InnerMargin m) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(display);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::Begin("##child_root", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
  ImGui::PopStyleVar(2);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(ImVec2(0, 0), display, ImGui::GetColorU32(ImGuiCol_FrameBg, 1.0f) | IM_COL32_A_MASK, 8.0f);
  dl->AddRect(ImVec2(0.5f, 0.5f), ImVec2(display.x - 0.5f, display.y - 0.5f),
              ImGui::GetColorU32(ImGuiCol_Border), 8.0f, 0, 1.0f);
  ImGui::SetCursorPos(ImVec2(m.left, m.top));
  // Flattened: where a window lets the keyboard move between its items,
  // the moves reach the content without entering the area first.
  ImGui::BeginChild("##child_area", ImVec2(display.x - m.left - m.right, display.y - m.top - m.bottom),
                    false, ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NavFlattened);
}
void end_child_frame() {
  ImGui::EndChild();
  ImGui::End();
}
}  // namespace

bool GuiHost::show_child(const std::string& key, const std::string& title, ChildSize size,
                         InnerMargin margin, const std::function<void(const ChildFrame&)>& content) {
  auto& slot = children_[key];
  const ChildMinimum min = child_min_size(size);
  const int want_w = static_cast<int>(std::max(size.width, min.width));
  const int want_h = static_cast<int>(std::max(size.height, min.height));
  // An OS window's size in pixels: its points at the zoom, kept inside the
  // usable area of the main window's monitor.
  const int display = std::max(0, SDL_GetWindowDisplayIndex(main_window_));
  SDL_Rect usable{0, 0, 1 << 15, 1 << 15};
  if (SDL_GetDisplayUsableBounds(display, &usable) != 0) usable = SDL_Rect{0, 0, 1 << 15, 1 << 15};
  auto pixels = [&](float points, int limit) {
    return std::max(1, std::min(limit, static_cast<int>(std::lround(points * zoom_))));
  };
  const int px_w = pixels(static_cast<float>(want_w), usable.w), px_h = pixels(static_cast<float>(want_h), usable.h);
  const int px_min_w = pixels(min.width, usable.w), px_min_h = pixels(min.height, usable.h);
  if (!slot) {
    slot = std::make_unique<Child>();
    slot->key = key;
    slot->title = title;
    slot->requested = size;
    if (!embed_children_) {
      SDL_GL_MakeCurrent(main_window_, main_gl_);
      set_gl_attributes(renderer_, false);
      SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 1);
      // It opens centred over the main window, moved as far as it takes to
      // lie wholly inside the monitor's usable area.
      int main_x = 0, main_y = 0, main_w = 0, main_h = 0;
      SDL_GetWindowPosition(main_window_, &main_x, &main_y);
      SDL_GetWindowSize(main_window_, &main_w, &main_h);
      auto place = [](int main_at, int main_size, int size, int area_at, int area_size) {
        return std::clamp(main_at + (main_size - size) / 2, area_at, std::max(area_at, area_at + area_size - size));
      };
      const int at_x = place(main_x, main_w, px_w, usable.x, usable.w);
      const int at_y = place(main_y, main_h, px_h, usable.y, usable.h);
      slot->window = SDL_CreateWindow(title.c_str(), at_x, at_y, px_w, px_h,
                                      SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE);
      if (slot->window) {
        SDL_SetWindowMinimumSize(slot->window, px_min_w, px_min_h);
        set_app_icon(slot->window);
        slot->gl = SDL_GL_CreateContext(slot->window);
      }
      SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 0);
      if (slot->gl) {
        slot->ctx = ImGui::CreateContext(atlas_.get());
        ImGui::SetCurrentContext(slot->ctx);
        ImGui::GetIO().IniFilename = nullptr;
        ImGui_ImplSDL2_InitForOpenGL(slot->window, slot->gl);
        if (!init_renderer(renderer_)) {
          ImGui_ImplSDL2_Shutdown();
          ImGui::DestroyContext(slot->ctx);
          slot->ctx = nullptr;
        }
      }
      if (!slot->ctx) destroy_child(*slot);  // no OS window: fall back to embedding
    }
    slot->embedded = slot->window == nullptr;
    SDL_GL_MakeCurrent(main_window_, main_gl_);
    ImGui::SetCurrentContext(main_ctx_);
    if (slot->focus_pending && slot->window) SDL_RaiseWindow(slot->window);
  }
  Child& c = *slot;
  c.shown_this_frame = true;
  bool result = false;
  ChildFrame frame{key, c.embedded};

  if (c.embedded) {
    ImGui::SetNextWindowSize(ImVec2(float(want_w), float(want_h)), ImGuiCond_Appearing);
    ImGui::SetNextWindowSizeConstraints(ImVec2(min.width, min.height), ImVec2(FLT_MAX, FLT_MAX));
    if (c.focus_pending) {
      ImGui::SetNextWindowFocus();
      c.focus_pending = false;
    }
    bool open = true;
    std::string label = title + "###" + key;
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin.left, margin.top));
    bool visible = ImGui::Begin(label.c_str(), &open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings);
    ImGui::PopStyleVar();
    // Embedded, the window reads the main window's keys.
    const bool escape = escape_pressed() && !ImGui::GetIO().WantTextInput;
    if (!open) result = true;
    if (visible) content(frame);
    if (escape && !frame.escape_claimed) result = true;
    ImGui::End();
    return result;
  }

  // A changed title or requested size is applied to the open window.
  if (c.title != title) {
    SDL_SetWindowTitle(c.window, title.c_str());
    c.title = title;
  }
  if (c.requested != size) {
    SDL_SetWindowMinimumSize(c.window, px_min_w, px_min_h);
    SDL_SetWindowSize(c.window, px_w, px_h);
    c.requested = size;
  }

  SDL_GL_MakeCurrent(c.window, c.gl);
  ImGui::SetCurrentContext(c.ctx);
  ImGuiIO& io = ImGui::GetIO();
  if (SDL_GetMouseFocus() == c.window) io.ConfigFlags &= ~ImGuiConfigFlags_NoMouseCursorChange;
  else io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
  renderer_new_frame(renderer_);
  ImGui_ImplSDL2_NewFrame();
  if (g_fonts_rebuilt) io.DeltaTime = std::min(io.DeltaTime, 1.f / 60.f);
  if (!c.tex) c.tex = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(io.Fonts->TexID));
  io.Fonts->TexID = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(c.tex));
  if (SDL_GetMouseFocus() == c.window) {
    int x, y;
    SDL_GetMouseState(&x, &y);
    io.MousePos = ImVec2(float(x), float(y));
  }
  if (apply_buttons(c.buttons)) dirty_frames_ = std::max(dirty_frames_, kSettleFrames);
  zoom_frame(io, zoom_);
  if (style_hook_) style_hook_();
  apply_child_palette(child_palette(ImGui::GetStyle().Colors[ImGuiCol_WindowBg].x * 255.0f > 99.0f));
  ImGui::NewFrame();
  take_system_double_clicks(c.buttons);
  if (c.close_requested) result = true;
  // Escape: a focused text field loses the focus (ImGui does that itself);
  // with no field focused the window closes.
  const bool escape = escape_pressed() && !c.wanted_text;
  draw_child_frame(margin);
  content(frame);
  if (escape && !frame.escape_claimed) result = true;
  end_child_frame();
  ImGui::Render();
  c.wanted_text = io.WantTextInput;
  if (draws_this_frame() || !c.screenshot.empty()) {
    render_current(c.window, c.ctx, c.tex);
    if (!c.screenshot.empty()) {
      std::vector<unsigned char> rgba;
      int w = 0, h = 0;
      capture(c.window, rgba, w, h);
      write_png_rgba(c.screenshot, w, h, rgba.data());
      c.screenshot.clear();
    }
    SDL_GL_SwapWindow(c.window);
  }
  SDL_GL_MakeCurrent(main_window_, main_gl_);
  ImGui::SetCurrentContext(main_ctx_);
  atlas_->TexID = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(main_tex_));
  return result;
}

void GuiHost::render_current(SDL_Window* w, ImGuiContext*, unsigned) {
  int pw = 0, ph = 0;
  SDL_GL_GetDrawableSize(w, &pw, &ph);
  glViewport(0, 0, pw, ph);
  glClearColor(kClearChannel, kClearChannel, kClearChannel, kClearAlpha);
  glClear(GL_COLOR_BUFFER_BIT);
  renderer_render(renderer_);
}

void GuiHost::capture(SDL_Window* w, std::vector<unsigned char>& rgba, int& pw, int& ph) {
  SDL_GL_GetDrawableSize(w, &pw, &ph);
  rgba.assign(static_cast<std::size_t>(pw) * ph * 4, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, pw, ph, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  // GL rows run bottom-up; PNG rows top-down. The window is opaque in the picture.
  std::vector<unsigned char> row(static_cast<std::size_t>(pw) * 4);
  for (int y = 0; y < ph / 2; ++y) {
    auto* a = rgba.data() + static_cast<std::size_t>(y) * pw * 4;
    auto* b = rgba.data() + static_cast<std::size_t>(ph - 1 - y) * pw * 4;
    std::copy(a, a + row.size(), row.data());
    std::copy(b, b + row.size(), a);
    std::copy(row.data(), row.data() + row.size(), b);
  }
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
}

bool GuiHost::save_screenshot(const std::filesystem::path& png, const std::string& key) {
  if (!key.empty()) {
    auto it = children_.find(key);
    if (it == children_.end() || !it->second->window) return false;
    it->second->screenshot = png;  // taken when the child next renders
    return true;
  }
  main_shot_path_ = png;
  return true;
}

void GuiHost::end_frame() {
  for (auto it = children_.begin(); it != children_.end();) {
    if (!it->second->shown_this_frame) {
      destroy_child(*it->second);
      it = children_.erase(it);
    } else {
      ++it;
    }
  }
  SDL_GL_MakeCurrent(main_window_, main_gl_);
  ImGui::SetCurrentContext(main_ctx_);
  ImGui::Render();
  if (draws_this_frame() || !main_shot_path_.empty()) {
    render_current(main_window_, main_ctx_, main_tex_);
    if (!main_shot_path_.empty()) {
      std::vector<unsigned char> rgba;
      int w = 0, h = 0;
      capture(main_window_, rgba, w, h);
      write_png_rgba(main_shot_path_, w, h, rgba.data());
      main_shot_path_.clear();
    }
    SDL_GL_SwapWindow(main_window_);
  }
  ++frame_number_;
  if (dirty_frames_ > 0) --dirty_frames_;
  // A window that appeared this frame is drawn from the next one (its
  // first frame only measures it): that frame follows without input.
  // (A bounded number in a row, whatever a window does.)
  if (dirty_frames_ > 0 || !window_waits_for_first_draw()) {
    first_draw_frames_ = 0;
  } else if (first_draw_frames_ < kSettleFrames) {
    ++first_draw_frames_;
    dirty_frames_ = 1;
  }
}

bool GuiHost::window_waits_for_first_draw() const {
  const ImGuiContext& g = *main_ctx_;
  for (const ImGuiWindow* w : g.Windows)
    if (w->Active && (w->HiddenFramesCannotSkipItems > 0 || w->HiddenFramesCanSkipItems > 0)) return true;
  return false;
}

}  // namespace halvoren::ui
