#pragma once
// Which attachments are pictures, videos or recordings: by the file name's
// extension first, by the leading bytes when the name says nothing.
// Header-only and allocation-free apart from the lower-cased extension: the
// reading pane asks these of a name without linking the media engine.
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvoren::media {

// Audio: the player and the speech engine take it as it is; AudioTranscode:
// the converter must turn it into WAV first.
enum class MediaKind : std::uint8_t { Audio, AudioTranscode, Image, Video };

// A recording, played as it is or through the converter.
inline bool is_audio_kind(MediaKind k) { return k == MediaKind::Audio || k == MediaKind::AudioTranscode; }

inline std::string_view media_kind_name(MediaKind k) {
  switch (k) {
    case MediaKind::Audio: return "Audio";
    case MediaKind::AudioTranscode: return "AudioTranscode";
    case MediaKind::Image: return "Image";
    case MediaKind::Video: return "Video";
  }
  return "Image";
}
inline std::optional<MediaKind> media_kind_from_name(std::string_view s) {
  for (MediaKind k : {MediaKind::Audio, MediaKind::AudioTranscode, MediaKind::Image, MediaKind::Video})
    if (media_kind_name(k) == s) return k;
  return std::nullopt;
}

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
  if (e.empty()) return false;
  for (std::string_view x : list)
    if (e == x) return true;
  return false;
}
// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
inline bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) n = 1, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 2, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 3, cp = c & 0x07;
    else return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}
}  // namespace detail

// The extension of a file name's last component ('/' and '\' separate
// components; trailing separators are ignored), ASCII lower-cased; empty
// when there is none (no full stop, only a leading one as in ".profile",
// the component "..", a name ending in a full stop) or when it is not
// valid UTF-8.
inline std::string lower_extension(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  const std::size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
  if (name == "..") return {};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view ext = name.substr(dot + 1);
  if (!detail::valid_utf8(ext)) return {};
  std::string out(ext);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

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

// The kind a file name gives: video, then picture, then playable audio,
// then convertible audio (so .mp4 and .3gp are videos).
inline std::optional<MediaKind> media_kind_of_name(std::string_view name) {
  const std::string ext = lower_extension(name);
  if (ext.empty()) return std::nullopt;
  if (is_video_extension(ext)) return MediaKind::Video;
  if (is_image_extension(ext)) return MediaKind::Image;
  if (is_playable_audio_extension(ext)) return MediaKind::Audio;
  if (is_convertible_audio_extension(ext)) return MediaKind::AudioTranscode;
  return std::nullopt;
}

// The kind the leading bytes give (at most the first 18 are read); none
// below 12 bytes. A RIFF or ISO base-media file is judged by its own type
// alone; a text byte-order mark is never taken for MPEG audio.
inline std::optional<MediaKind> sniff_media_kind(std::span<const std::uint8_t> b) {
  if (b.size() < 12) return std::nullopt;
  auto at = [&](std::size_t off, std::string_view magic) {
    return b.size() >= off + magic.size() && std::memcmp(b.data() + off, magic.data(), magic.size()) == 0;
  };
  if (at(0, "RIFF")) {
    if (at(8, "AVI ")) return MediaKind::Video;
    if (at(8, "WAVE")) return MediaKind::Audio;
    return std::nullopt;
  }
  if (at(4, "ftyp")) {
    for (std::string_view brand : {"M4A ", "M4B ", "M4P "})
      if (at(8, brand)) return MediaKind::Audio;
    for (std::string_view brand : {"avif", "avis", "heic", "heix", "hevc", "mif1", "msf1"})
      if (at(8, brand)) return MediaKind::Image;
    return MediaKind::Video;
  }
  if (at(0, "OggS") || at(0, "fLaC")) return MediaKind::Audio;
  if ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF) || at(0, "\xEF\xBB\xBF")) return std::nullopt;
  if (at(0, "ID3")) return MediaKind::Audio;
  {
    const std::uint8_t version = (b[1] >> 3) & 3, layer = (b[1] >> 1) & 3;
    const std::uint8_t bitrate = b[2] >> 4, rate = (b[2] >> 2) & 3;
    if (b[0] == 0xFF && b[1] >= 0xE0 && bitrate != 0 && bitrate != 15 && version != 1 && layer != 0 && rate != 3)
      return MediaKind::Audio;
  }
  if (at(0, "#!AMR")) return MediaKind::Audio;
  if (at(0, "\x1A\x45\xDF\xA3")) return MediaKind::Video;
  if (at(0, "\x30\x26\xB2\x75")) return MediaKind::Audio;
  if (at(0, "\xFF\xD8\xFF")) return MediaKind::Image;
  if (at(0, "\x89PNG")) return MediaKind::Image;
  if (at(0, "GIF8")) return MediaKind::Image;
  if (at(0, "BM")) {
    if (b.size() < 18) return std::nullopt;
    if (b[6] || b[7] || b[8] || b[9]) return std::nullopt;
    const std::uint32_t info = b[14] | (b[15] << 8) | (b[16] << 16) | (static_cast<std::uint32_t>(b[17]) << 24);
    for (std::uint32_t ok : {12u, 40u, 52u, 56u, 64u, 108u, 124u})
      if (info == ok) return MediaKind::Image;
    return std::nullopt;
  }
  if (at(0, std::string_view("II*\0", 4)) || at(0, std::string_view("MM\0*", 4))) return MediaKind::Image;
  return std::nullopt;
}

}  // namespace halvoren::media
