#pragma once
// What the reading pane's Attachments tab asks of the attachments feature:
// save one attachment, save all of them, or open one in the safe view. The
// pane's hosts (the store and loose sides) find this record in the
// registry (FeatureRegistry::find) and hand each request on; without the
// feature in the program the record is absent and the pane offers nothing
// of it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/evidence/message/loading.hpp"

namespace halvoren::reading_pane {

enum class AttachmentVerb : std::uint8_t { Save, SaveAll, Inspect };

struct AttachmentRequest {
  AttachmentVerb verb = AttachmentVerb::Save;
  std::uint64_t generation = 0;  // the evidence the message belongs to
  std::uint64_t message = 0;     // the id open_message took
  std::size_t index = 0;         // the attachment's place in the message's list (Save, Inspect)
  // The shown names of the message's attachments, in list order.
  std::vector<std::string> names;
  // Their ids in the same order (the store's attachment node ids, a loose
  // message's positions); none where not known.
  std::vector<std::optional<std::uint32_t>> attachment_ids;
};

// What the threat scan said of one attachment, in the current language;
// `flagged` when it reports something serious (or could not examine it).
struct ThreatLine {
  std::string text;
  bool flagged = false;
  bool operator==(const ThreatLine&) const = default;
};

struct AttachmentActions {
  std::function<void(AttachmentRequest)> request;
  // The line the tab shows under its actions for this message: the newest
  // save's outcome, or what an inspection is doing; empty when none.
  std::function<std::string(std::uint64_t generation, std::uint64_t message)> outcome;
  // The decode of a picture attachment for the preview column: called on
  // the UI thread, it returns the work a preview job runs (reading the
  // attachment through a source of its own). Empty: no picture previews.
  std::function<std::function<PreviewResult()>(std::uint64_t message, std::size_t index, std::string name,
                                               std::uint64_t size)>
      picture_decoder;
  // What the threat scan said of an attachment of a message (without an
  // id, matched by name within the message). None: no scan results, or a
  // scan that examined no file. Empty: no threat scan in the program.
  std::function<std::optional<ThreatLine>(std::uint64_t message, std::optional<std::uint32_t> attachment_id,
                                          std::string_view name)>
      threat_summary;
};

}  // namespace halvoren::reading_pane
