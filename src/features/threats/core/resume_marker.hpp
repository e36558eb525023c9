#pragma once
// The resume marker of a threat scan: before an attachment is parsed the
// job writes "{node id} {attachment id}" into `threat-reading-{key}` in the
// threat-checkpoints folder, and empties it when the message ends. A scan
// that took the whole program down while parsing leaves the marker behind,
// and the next scan of that evidence passes over that attachment ("not
// scanned: the previous scan stopped while reading it") instead of falling
// over it again.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvoren::threats {

struct MarkedAttachment {
  std::uint32_t node_id = 0;
  std::uint32_t attachment_id = 0;
  bool operator==(const MarkedAttachment&) const = default;
};

// "{node id} {attachment id}" with both numbers in decimal; anything else
// (an empty file included) names none.
std::optional<MarkedAttachment> parse_resume_marker(std::string_view text);

// The marker file of an evidence key; none without a per-user data folder
// or with a key that is not a plain file name.
std::optional<std::filesystem::path> resume_marker_path(std::string_view key);

class ResumeMarker {
 public:
  ResumeMarker() = default;
  // Opens (creating the folder and file) the marker of `key` and reads what
  // an earlier run left in it. A marker that cannot be opened leaves the
  // scan without one (nothing is written, nothing skipped).
  explicit ResumeMarker(std::string_view key);
  ~ResumeMarker();
  ResumeMarker(const ResumeMarker&) = delete;
  ResumeMarker& operator=(const ResumeMarker&) = delete;

  bool active() const { return fd_ >= 0; }
  // What the previous scan was reading when it stopped.
  const std::optional<MarkedAttachment>& left_behind() const { return left_; }
  // Before parsing an attachment.
  void reading(MarkedAttachment a);
  // When the message ends.
  void message_done();

 private:
  int fd_ = -1;
  bool dirty_ = false;
  std::optional<MarkedAttachment> left_;
};

}  // namespace halvoren::threats
