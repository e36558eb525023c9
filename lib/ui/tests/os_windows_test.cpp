// Under Xvfb: child windows are OS windows of their own that close when a
// frame passes without them and keep their minimum sizes.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <imgui.h>

#include "lib/testing/testing.hpp"
#include "lib/ui/os_windows.hpp"

using namespace halvoren::ui;

namespace {
// Only the presence of DISPLAY is looked at, so an empty value still counts as a display. Each
// test below asks this first, and a run without an X server reports skips instead of failures.
bool has_display() { return std::getenv("DISPLAY") != nullptr; }

// Runs one whole GUI frame: pending events, the main window's text, then one show_child call for
// each key. `children` is the full set that should stay open, not an addition to it: a test closes
// a child by leaving its key out of the next call.
void frame(GuiHost& h, const std::vector<std::string>& children) {
  h.wait_and_pump(std::chrono::milliseconds(0));
  h.begin_frame();
  ImGui::Text("main");
  for (const auto& key : children) {
    // The size names no minimum of its own, so the default shares of it apply: 384 x 240 for 640 x
    // 480, as checked below.
    h.show_child(key, "Halvoren · " + key, {640, 480}, {20, 20, 16, 16},
                 [&](const ChildFrame&) { ImGui::Text("child %s", key.c_str()); });
  }
  h.end_frame();
}
}  // namespace

TEST(OsWindows, TwoChildrenAreSeparateWindowsAndCloseWhenNotCalled) {
  if (!has_display()) GTEST_SKIP() << "no display (run under xvfb-run)";
  MainWindowOptions o;
  o.title = "Halvoren test";
  auto host = GuiHost::create(o, Renderer::OpenGL3);
  ASSERT_TRUE(host.has_value()) << host.error();
  GuiHost& h = **host;
  frame(h, {"alpha", "beta"});
  h.save_screenshot(halvoren::testing::artifacts_dir() / "child-window-alpha.png", "alpha");
  frame(h, {"alpha", "beta"});
  // These pointers hold only while both children are shown in every frame, so each use of `kids`
  // comes before the frame that leaves alpha out.
  auto kids = h.child_windows();
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_NE(SDL_GetWindowID(kids[0]), SDL_GetWindowID(kids[1]));
  EXPECT_NE(SDL_GetWindowID(kids[0]), SDL_GetWindowID(h.main_window()));
  // Three distinct windows of the X server.
  auto x11 = [](SDL_Window* w) {
    SDL_SysWMinfo info;
    // SDL_GetWindowWMInfo reads the version the caller filled in and fails without it, so this
    // must come before the call.
    SDL_VERSION(&info.version);
    EXPECT_TRUE(SDL_GetWindowWMInfo(w, &info));
    // The `x11` member of the info union means something only under this subsystem.
    EXPECT_EQ(info.subsystem, SDL_SYSWM_X11);
    return static_cast<unsigned long>(info.info.x11.window);
  };
  const unsigned long xm = x11(h.main_window()), xa = x11(kids[0]), xb = x11(kids[1]);
  EXPECT_NE(xm, xa);
  EXPECT_NE(xm, xb);
  EXPECT_NE(xa, xb);
  for (SDL_Window* w : kids) {
    int mw = 0, mh = 0;
    SDL_GetWindowMinimumSize(w, &mw, &mh);
    EXPECT_EQ(mw, 384);  // 0.6 x 640
    EXPECT_EQ(mh, 240);  // 0.5 x 480
    // Asks for less than the minimum on both axes. The checks are lower bounds, so a window
    // manager that makes the window larger still passes.
    SDL_SetWindowSize(w, 100, 100);
    int cw = 0, ch = 0;
    SDL_GetWindowSize(w, &cw, &ch);
    EXPECT_GE(cw, 384);
    EXPECT_GE(ch, 240);
  }
  EXPECT_FALSE(h.child_is_embedded("alpha"));
  // Closing goes by key: beta is asked for again and stays while alpha goes.
  frame(h, {"beta"});
  EXPECT_EQ(h.child_windows().size(), 1u);
  frame(h, {});
  EXPECT_TRUE(h.child_windows().empty());
  // Reopened, a child starts at its initial size again.
  frame(h, {"alpha"});
  int w = 0, hh = 0;
  // Alpha was squeezed towards 100 x 100 before it closed, so 640 x 480 here shows that the old
  // size is not carried over.
  SDL_GetWindowSize(h.child_windows()[0], &w, &hh);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(hh, 480);
}

TEST(OsWindows, EmbeddedFallbackDrawsInTheMainWindow) {
  if (!has_display()) GTEST_SKIP() << "no display (run under xvfb-run)";
  MainWindowOptions o;
  o.title = "Halvoren test";
  auto host = GuiHost::create(o, Renderer::OpenGL2);
  ASSERT_TRUE(host.has_value()) << host.error();
  GuiHost& h = **host;
  // Set before the first show_child, so gamma has no OS window at any point.
  h.set_embed_children(true);
  // Only the child's callback writes this, so true proves both that the content ran and that it
  // was told it is embedded.
  bool drawn = false;
  h.wait_and_pump(std::chrono::milliseconds(0));
  h.begin_frame();
  h.show_child("gamma", "Halvoren · gamma", {520, 200}, {22, 22, 18, 18},
               [&](const ChildFrame& f) { drawn = f.embedded; });
  h.end_frame();
  EXPECT_TRUE(drawn);
  EXPECT_TRUE(h.child_windows().empty());
  EXPECT_TRUE(h.child_is_embedded("gamma"));
}

TEST(OsWindows, ForcedFailureReportsTheDriverError) {
  if (!has_display()) GTEST_SKIP() << "no display (run under xvfb-run)";
  MainWindowOptions o;
  o.title = "Halvoren test";
  // Takes the failing path on a machine whose driver works. The error has to name the renderer
  // that was asked for.
  o.force_failure = true;
  auto host = GuiHost::create(o, Renderer::OpenGL3);
  ASSERT_FALSE(host.has_value());
  EXPECT_NE(host.error().find("OpenGL 3"), std::string::npos) << host.error();
}

namespace {
// Queues a key event as if the system had sent it to `w`; windowID is what ties the key to one
// window. Nothing happens until the next frame pumps the queue, so each push is followed by a run.
void push_key(SDL_Window* w, SDL_Scancode sc, SDL_Keycode sym, bool down) {
  // Zeroed so that the fields not set below, such as the repeat count and the modifiers, read as a
  // plain first press.
  SDL_Event e{};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.windowID = SDL_GetWindowID(w);
  e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.scancode = sc;
  e.key.keysym.sym = sym;
  SDL_PushEvent(&e);
}
}  // namespace

TEST(OsWindows, EscapeIsPerWindowAndAFocusedFieldTakesItFirst) {
  if (!has_display()) GTEST_SKIP() << "no display (run under xvfb-run)";
  MainWindowOptions o;
  o.title = "Halvoren test";
  auto host = GuiHost::create(o, Renderer::OpenGL3);
  ASSERT_TRUE(host.has_value()) << host.error();
  GuiHost& h = **host;
  char field[32] = {};
  bool focus_field = true;
  // Runs one frame with the child and returns whether show_child reported that it is to close.
  auto run = [&]() {
    bool closed = false;
    h.wait_and_pump(std::chrono::milliseconds(0));
    h.begin_frame();
    h.show_child("delta", "Halvoren · delta", {640, 480}, {20, 20, 16, 16}, [&](const ChildFrame&) {
      // The focus is asked for once. Asking in every frame would give it back to the field after
      // the first Escape, and the second would again be spent on the field.
      if (focus_field) {
        ImGui::SetKeyboardFocusHere();
        focus_field = false;
      }
      ImGui::InputText("##field", field, sizeof field);
    }) ? closed = true : false;
    h.end_frame();
    return closed;
  };
  // ImGui grants a keyboard focus request a frame later, so the field needs some frames to become
  // active before Escape is sent.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(run());
  SDL_Window* child = h.child_windows().at(0);
  // Escape in the main window does not reach the child.
  push_key(h.main_window(), SDL_SCANCODE_ESCAPE, SDLK_ESCAPE, true);
  EXPECT_FALSE(run());
  // Without the release, Escape would still be down when the child's own press comes, and ImGui
  // would see a held key instead of a new press.
  push_key(h.main_window(), SDL_SCANCODE_ESCAPE, SDLK_ESCAPE, false);
  EXPECT_FALSE(run());
  // First Escape in the child: the field loses the focus, the window stays.
  push_key(child, SDL_SCANCODE_ESCAPE, SDLK_ESCAPE, true);
  EXPECT_FALSE(run());
  push_key(child, SDL_SCANCODE_ESCAPE, SDLK_ESCAPE, false);
  EXPECT_FALSE(run());
  // One more frame without a key event catches a close that arrives late from the first Escape.
  EXPECT_FALSE(run());
  // Second Escape closes it.
  push_key(child, SDL_SCANCODE_ESCAPE, SDLK_ESCAPE, true);
  EXPECT_TRUE(run());
}

TEST(OsWindows, TitleAndRequestedSizeChangesReachTheOpenWindow) {
  if (!has_display()) GTEST_SKIP() << "no display (run under xvfb-run)";
  MainWindowOptions o;
  o.title = "Halvoren test";
  auto host = GuiHost::create(o, Renderer::OpenGL3);
  ASSERT_TRUE(host.has_value()) << host.error();
  GuiHost& h = **host;
  // The key stays "diag" while title and width change, so the second call has to alter the open
  // window, not open another.
  auto show = [&](const std::string& title, float w) {
    h.wait_and_pump(std::chrono::milliseconds(0));
    h.begin_frame();
    h.show_child("diag", title, {w, 520}, {20, 20, 16, 16}, [](const ChildFrame&) {});
    h.end_frame();
  };
  show("Halvoren · one", 720);
  show("Halvoren · two", 480);
  SDL_Window* w = h.child_windows().at(0);
  EXPECT_STREQ(SDL_GetWindowTitle(w), "Halvoren · two");
  int cw = 0, ch = 0;
  SDL_GetWindowSize(w, &cw, &ch);
  // 480 lies above 0.6 of either requested width (432 and 288), so the default minimum does not
  // get in the way of an exact match.
  EXPECT_EQ(cw, 480);
  EXPECT_EQ(ch, 520);
}

TEST(OsWindows, AWindowsOwnMinimumHoldsForItsOsWindowAndEmbedded) {
  if (!has_display()) GTEST_SKIP() << "no display (run under xvfb-run)";
  MainWindowOptions o;
  o.title = "Halvoren test";
  auto host = GuiHost::create(o, Renderer::OpenGL3);
  ASSERT_TRUE(host.has_value()) << host.error();
  GuiHost& h = **host;
  // `show` captures this by reference, so a later change of the minimum takes effect at its next
  // call. The minimum passes the request in width only: 700 against 640, but 300 against 480.
  ChildSize size{640, 480, ChildMinimum{700, 300}};
  ImVec2 embedded_size{};
  auto show = [&] {
    h.wait_and_pump(std::chrono::milliseconds(0));
    h.begin_frame();
    h.show_child("wide", "Halvoren · wide", size, {20, 20, 16, 16}, [](const ChildFrame&) {});
    // 200 x 150 is less than the default 384 x 240 for this size, which shows that a child's own
    // minimum replaces the default even when it is smaller.
    h.show_child("tight", "Halvoren · tight", {640, 480, ChildMinimum{200, 150}}, {20, 20, 16, 16},
                 [](const ChildFrame&) {});
    h.end_frame();
  };
  show();
  ASSERT_EQ(h.child_windows().size(), 2u);
  for (SDL_Window* w : h.child_windows()) {
    // The windows are told apart by title, so the test does not depend on the order of
    // child_windows().
    const bool wide = std::string(SDL_GetWindowTitle(w)) == "Halvoren · wide";
    int mw = 0, mh = 0, cw = 0, ch = 0;
    SDL_GetWindowMinimumSize(w, &mw, &mh);
    SDL_GetWindowSize(w, &cw, &ch);
    EXPECT_EQ(mw, wide ? 700 : 200);
    EXPECT_EQ(mh, wide ? 300 : 150);
    // A minimum wider than the request opens the window at the minimum.
    EXPECT_EQ(cw, wide ? 700 : 640);
    EXPECT_EQ(ch, 480);
  }
  // A changed minimum reaches the open window.
  size.minimum = ChildMinimum{400, 260};
  show();
  for (SDL_Window* w : h.child_windows()) {
    if (std::string(SDL_GetWindowTitle(w)) != "Halvoren · wide") continue;
    int mw = 0, mh = 0;
    SDL_GetWindowMinimumSize(w, &mw, &mh);
    EXPECT_EQ(mw, 400);
    EXPECT_EQ(mh, 260);
  }
  // Embedded, the window opens no smaller than its own minimum either.
  h.set_embed_children(true);
  // Larger than the 640 x 480 request on both axes, so an embedded window that ignored the minimum
  // would fail both checks.
  size.minimum = ChildMinimum{720, 500};
  for (int i = 0; i < 3; ++i) {
    h.wait_and_pump(std::chrono::milliseconds(0));
    h.begin_frame();
    h.show_child("embedded", "Halvoren · embedded", size, {20, 20, 16, 16},
                 [&](const ChildFrame&) { embedded_size = ImGui::GetWindowSize(); });
    h.end_frame();
  }
  EXPECT_GE(embedded_size.x, 720);
  EXPECT_GE(embedded_size.y, 500);
}

// A tool window larger than the main window (the Timeline's and Data
// Recovery's 1440 x 900) or than the whole monitor opens centred over the
// main window, wherever that stands, and wholly inside the usable area of the main window's monitor.
TEST(OsWindows, AToolWindowOpensOverTheMainWindowInsideItsMonitor) {
  if (!has_display()) GTEST_SKIP() << "no display (run under xvfb-run)";
  MainWindowOptions o;
  o.title = "Halvoren test";
  auto host = GuiHost::create(o, Renderer::OpenGL3);
  ASSERT_TRUE(host.has_value()) << host.error();
  GuiHost& h = **host;
  SDL_Rect usable{};
  // SDL returns a negative index on failure; max turns that into display 0. The usable bounds
  // leave out panels and docks.
  ASSERT_EQ(SDL_GetDisplayUsableBounds(std::max(0, SDL_GetWindowDisplayIndex(h.main_window())), &usable), 0);
  // The main window moved off the monitor's centre, near its top left.
  SDL_SetWindowPosition(h.main_window(), usable.x + 40, usable.y + 30);
  // An X server moves windows asynchronously. Pumping for a while lets the new position arrive
  // before a child is placed by it.
  for (int i = 0; i < 5; ++i) h.wait_and_pump(std::chrono::milliseconds(10));
  struct Case {
    float w, h;
  };
  // Each case is above the 720 x 420 minimum, so only the monitor can shrink a window; 6000 x 4000
  // is there to outgrow it.
  for (const Case c : {Case{1440, 900}, Case{900, 560}, Case{6000, 4000}}) {
    auto show = [&] {
      h.wait_and_pump(std::chrono::milliseconds(0));
      h.begin_frame();
      h.show_child("tool", "Halvoren · tool", {c.w, c.h, ChildMinimum{720, 420}}, {12, 12, 10, 10},
                   [](const ChildFrame&) {});
      h.end_frame();
    };
    show();
    show();
    ASSERT_EQ(h.child_windows().size(), 1u);
    SDL_Window* w = h.child_windows()[0];
    int x = 0, y = 0, cw = 0, ch = 0, mx = 0, my = 0, mw = 0, mh = 0;
    SDL_GetWindowPosition(w, &x, &y);
    SDL_GetWindowSize(w, &cw, &ch);
    SDL_GetWindowPosition(h.main_window(), &mx, &my);
    SDL_GetWindowSize(h.main_window(), &mw, &mh);
    SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h << " at " << x << ", " << y << " size " << cw << " x " << ch);
    EXPECT_GE(x, usable.x);
    EXPECT_GE(y, usable.y);
    EXPECT_LE(x + cw, usable.x + usable.w);
    EXPECT_LE(y + ch, usable.y + usable.h);
    // Centred over the main window where the monitor leaves room for it.
    if (cw < usable.w) EXPECT_NEAR(x + cw / 2, mx + mw / 2, 2);
    // A window that fills the usable height has no room to be centred, so each axis is checked
    // only when the child is smaller. Halving whole numbers drops fractions, hence the tolerance
    // of 2.
    if (ch < usable.h) EXPECT_NEAR(y + ch / 2, my + mh / 2, 2);
    // The next case uses the same key. Were the window still open, it would only be resized, and
    // its opening would go untested.
    h.wait_and_pump(std::chrono::milliseconds(0));
    h.begin_frame();
    h.end_frame();  // a frame without it closes it
    ASSERT_TRUE(h.child_windows().empty());
  }
}
