#pragma once
// Window tests of the panes: a control's centre among those recorded last
// frame, a click repeated every 40 frames, an independent reader's output,
// a file's bytes and every custody log written under the test's per-user
// folders.
#include <SDL2/SDL.h>
#include <imgui.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/platform/process.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"

namespace halvoren::main::testing {

// The centre of the item recorded under this id last frame ("##name" also
// matches an id that ends with it).
inline std::optional<ImVec2> centre_of(const std::vector<ui::RecordedItem>& items, const std::string& id) {
  for (const auto& it : items)
    if (it.id == id || (id.starts_with("##") && it.id.ends_with(id)))
      return ImVec2((it.min.x + it.max.x) / 2, (it.min.y + it.max.y) / 2);
  return std::nullopt;
}

// One click every 40 frames at (x, y) of the window: pressed at `phase`,
// released two frames later.
inline void click_every_40(SDL_Window* w, float x, float y, int wait, int phase = 0) {
  if (wait % 40 == phase) ui::testing::mouse_button(w, static_cast<int>(x), static_cast<int>(y), true);
  if (wait % 40 == phase + 2) ui::testing::mouse_button(w, static_cast<int>(x), static_cast<int>(y), false);
}

inline std::optional<std::string> run_text(const std::string& program, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = program;
  if (!std::filesystem::exists(spec.program)) return std::nullopt;
  spec.args = std::move(args);
  spec.timeout = std::chrono::milliseconds(60000);
  auto run = platform::run_process(spec);
  if (!run || !run->success()) return std::nullopt;
  return run->stdout_text;
}

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every custody log written under the test's per-user folders.
inline std::string custody_text(const std::filesystem::path& root) {
  std::string all;
  if (!std::filesystem::exists(root)) return all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file() && e.path().parent_path().filename() == "chain-of-custody") all += read_all(e.path());
  return all;
}

}  // namespace halvoren::main::testing
