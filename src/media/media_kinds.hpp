#pragma once
// Which extensions name pictures, videos and recordings (leading dots and
// ASCII letter case ignored). Header-only: the reading pane asks these of a
// name without linking the media engine.
#include <array>
#include <string>
#include <string_view>

namespace halvoren::media {

namespace detail {
inline std::string bare_lower(std::string_view ext) {
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  std::string out(ext);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
template <std::size_t N>
bool one_of(std::string_view ext, const std::array<std::string_view, N>& list) {
  const std::string e = bare_lower(ext);
  for (std::string_view x : list)
    if (e == x) return true;
  return false;
}
}  // namespace detail

inline bool is_image_extension(std::string_view ext) {
  static constexpr std::array<std::string_view, 11> k{"jpg", "png", "gif", "bmp", "tif", "jpeg",
                                                      "tiff", "webp", "heic", "heif", "avif"};
  return detail::one_of(ext, k);
}
inline bool is_video_extension(std::string_view ext) {
  static constexpr std::array<std::string_view, 11> k{"mp4", "mov", "avi", "mkv", "wmv", "m4v",
                                                      "mpg", "3gp", "flv", "webm", "mpeg"};
  return detail::one_of(ext, k);
}
inline bool is_playable_audio_extension(std::string_view ext) {
  static constexpr std::array<std::string_view, 4> k{"mp3", "wav", "ogg", "flac"};
  return detail::one_of(ext, k);
}
inline bool is_convertible_audio_extension(std::string_view ext) {
  static constexpr std::array<std::string_view, 7> k{"opus", "m4a", "aac", "amr", "wma", "3gp", "mp4"};
  return detail::one_of(ext, k);
}

}  // namespace halvoren::media
