#pragma once
// A picture uploaded once to the GPU and drawn from there every frame
// (every window shares one OpenGL context group, so a texture made while
// one window is current is drawn in any of them). Freed with its owner,
// while a context is current; at exit, with no context left, the driver
// has already let it go.
#include <cstdint>
#include <memory>
#include <span>

#include <imgui.h>

namespace halvoren::ui {

class Texture {
 public:
  // An RGBA picture (width x height x 4 bytes); none when nothing could be
  // uploaded (no context current, a size the driver refuses).
  static std::shared_ptr<Texture> upload_rgba(int width, int height, std::span<const std::uint8_t> rgba);
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;
  ~Texture();
  ImTextureID id() const;
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  Texture(unsigned name, int width, int height) : name_(name), width_(width), height_(height) {}
  unsigned name_ = 0;
  int width_ = 0, height_ = 0;
};

}  // namespace halvoren::ui
