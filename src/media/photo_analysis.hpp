#pragma once
// What is read of a photo for the gallery: its EXIF details (position,
// capture time, camera) found in any container (JPEG APP1, TIFF, PNG eXIf,
// WebP EXIF, the HEIC Exif item) and parsed by libexif; its fingerprint
// (a row-difference hash of a 9 x 8 luma grid with its mean brightness and
// proportions); and the stacks of similar or burst photos built from them.
// A review aid: similar fingerprints are not proof that files are equal.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/media/picture_decode.hpp"

namespace halvoren::media {

// Where the EXIF block (a TIFF header and its directories) lies in a file.
enum class ExifLocate : std::uint8_t { Found, NoExif, NotRecognised };
struct ExifBlock {
  ExifLocate status = ExifLocate::NotRecognised;
  std::span<const std::uint8_t> tiff;  // the block, from its "II*\0" / "MM\0*" header
};
ExifBlock locate_exif(std::span<const std::uint8_t> file);

// A date and time without zone, as EXIF stores it.
struct ExifDateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool operator==(const ExifDateTime&) const = default;
  auto operator<=>(const ExifDateTime&) const = default;
  // Seconds since 0001-01-01 (for differences).
  std::int64_t seconds() const;
};
// "%Y:%m:%d %H:%M:%S" read strictly; none for "0000:00:00 00:00:00" or any
// text that is not a real date and time.
std::optional<ExifDateTime> parse_exif_datetime(std::string_view text);

struct PhotoFingerprint {
  std::uint64_t hash = 0;
  std::uint8_t mean_luma = 0;
  float aspect = 0;
  bool operator==(const PhotoFingerprint&) const = default;
};
// None below 9 x 8 pixels or when the samples span fewer than 16 levels.
std::optional<PhotoFingerprint> photo_fingerprint(const DecodedPicture& picture);

struct PhotoDetails {
  std::optional<std::pair<double, double>> gps;  // latitude, longitude; south and west negative
  std::optional<std::string> exif_datetime;
  std::optional<std::string> camera;
  std::optional<PhotoFingerprint> fingerprint;
  std::optional<ExifDateTime> taken;
  bool similarity_checked = false;
  // 0: not read or unreadable ("bad EXIF"), 1: read, 2: the file has no EXIF block.
  std::uint8_t exif_status = 0;
};

// The EXIF details of a picture file's bytes.
PhotoDetails read_photo_details(std::span<const std::uint8_t> file);

// Stacks over a shown list of item indices; representative -> members
// (the representative first). Only stacks of two or more.
using PhotoStacks = std::map<std::size_t, std::vector<std::size_t>>;
// Photos within 4 bits of a seed's hash, 16 levels of its mean luma and 4 %
// of its aspect join that seed's stack; stacks never chain.
PhotoStacks similar_photo_stacks(const std::vector<std::size_t>& shown,
                                 const std::vector<std::optional<PhotoDetails>>& details);
// Photos of one message and camera taken 0 to 3 s after the burst's first.
struct BurstCandidate {
  std::uint64_t message = 0;
  std::string camera;
  ExifDateTime taken;
  std::size_t index = 0;
};
PhotoStacks burst_stacks(std::vector<BurstCandidate> candidates);
// The shown list without the hidden members of collapsed stacks.
std::vector<std::size_t> visible_items(const std::vector<std::size_t>& shown, const PhotoStacks& stacks,
                                       const std::vector<std::size_t>& expanded);

}  // namespace halvoren::media
