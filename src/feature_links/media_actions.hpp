#pragma once
// What local analysis offers the reading pane's Attachments tab: transcribe
// an audio attachment or describe a picture or video (media_action_kind
// picks which). The local analysis feature keeps this record in the
// registry (keep<feature_links::MediaActions>()), the store's panes find
// it; without it the tab offers neither button.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace halvoren::feature_links {

struct MediaRequest {
  bool describe = false;         // Describe (a picture or video), else Transcribe
  std::uint64_t generation = 0;  // the evidence the message belongs to
  std::uint64_t message = 0;     // the message's node id
  std::size_t index = 0;         // the attachment's place in the message's list
  std::string name;              // its shown file name
  std::optional<std::uint32_t> attachment_id;
};

struct MediaActions {
  // A Transcribe or Describe job runs: both buttons are disabled.
  std::function<bool()> busy;
  std::function<void(MediaRequest)> request;
};

}  // namespace halvoren::feature_links
