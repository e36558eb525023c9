#pragma once
// Work that leaves the frame: the canonical EML hash of an opened message
// (it reads every attachment again) and attachment previews. Results carry
// the request they answer, so a late answer to an older request is dropped.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/job.hpp"
#include "lib/uicore/translate.hpp"
#include "src/bodies/eml.hpp"
#include "src/evidence/message/message.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::reading_pane {

// The reading pane's jobs, as the status bar lists them.
inline constexpr std::string_view kReadingPaneFeature = "reading_pane";
inline constexpr std::string_view kJobMessageHash = uicore::translatable("Hashing the message");
inline constexpr std::string_view kJobAttachmentPreview = uicore::translatable("Previewing the attachment");
inline constexpr std::string_view kJobFormattedView = uicore::translatable("Preparing the formatted view");

struct EmlHashResult {
  std::uint64_t request = 0;  // which open it answers
  std::string sha256;         // 64 lower-case hex digits, empty on failure
  std::string error;
};

// What the canonical EML carries in place of attachment content that is not
// stored as bytes (an OLE object, a linked file), so the hash is the same on
// every open.
inline constexpr std::string_view kNotStoredAsBytes = "[attachment content not stored as bytes]";

// The canonical EML of the message with the attachments it holds (content
// not stored as bytes as kNotStoredAsBytes), for a host with no source to
// read them through; with one, the message hash is evidence::message_sha256
// over the exports' attachment list.
bodies::EmlSerialization canonical_eml(const MessageSource& source);

// The blocks of one attachment's bytes (an empty block ends them).
using AttachmentBlocks = std::function<std::expected<std::vector<std::uint8_t>, std::string>()>;
// Attachment `index` of a message opened for reading: its blocks, or none
// for content not stored as bytes (the fixed text stands in for it).
using AttachmentReader = std::function<std::expected<std::optional<AttachmentBlocks>, std::string>(std::size_t)>;
// The SHA-256 of canonical_eml(source) with the bytes of each attachment
// that holds none in `source` read through `read` a block at a time, so no
// attachment is held whole.
std::expected<std::string, std::string> canonical_eml_sha256(const MessageSource& source, const AttachmentReader& read);
// The same canonical EML handed to `sink` piece by piece as it is hashed, so
// what is written is exactly what the hash states: its SHA-256 and length.
struct WrittenEml {
  std::string sha256;
  std::uint64_t bytes = 0;
};
std::expected<WrittenEml, std::string> write_canonical_eml(const MessageSource& source, const AttachmentReader& read,
                                                           const bodies::EmlSink& sink);

// How a host hashes a message whose attachments it reads itself (a store,
// which lists them without their bytes): the SHA-256 or why it failed.
using EmlHasher = std::function<std::expected<std::string, std::string>(const MessageSource&)>;

// Serialises the message with its attachments to the canonical EML and
// hashes it, on a job of `place`; through `hasher` when one is given.
platform::Job<EmlHashResult> start_eml_hash_job(const shell::JobPlace& place, std::uint64_t request,
                                                MessageSource source, EmlHasher hasher = {});
EmlHashResult eml_hash_now(std::uint64_t request, const MessageSource& source);

// What a preview worker produced: a picture description or a message text.
struct PreviewResult {
  std::uint32_t attachment_a = 0, attachment_b = 0;
  std::optional<std::pair<int, int>> pixels;  // width, height
  std::string message;                        // when it is not a picture
  // The decoded picture (width x height x 4 bytes) when the worker decoded
  // one; empty for a size probe.
  std::vector<std::uint8_t> rgba;
  // The decoder's warning for a picture cut short or damaged; empty: whole.
  std::string damage;
};

// The slot the details view polls. Every request takes a new ticket; a
// worker's result is stored only while its ticket is still the latest, so
// two previews asked for in quick succession show the one asked for last,
// whichever worker finishes first.
class PreviewSlot {
 public:
  std::uint64_t begin_request();
  bool offer(std::uint64_t ticket, PreviewResult result);  // false: stale, dropped
  std::optional<PreviewResult> current() const;
  std::uint64_t latest_ticket() const;
  // Whether `ticket` is still the latest request (a worker skips a decode
  // that was superseded while it waited).
  bool is_latest(std::uint64_t ticket) const { return ticket == latest_ticket(); }
  // Held by a worker while it decodes: one decode at a time.
  std::mutex& decode_mutex() { return decode_; }

 private:
  std::mutex decode_;
  mutable std::mutex mutex_;
  std::uint64_t latest_ = 0;
  std::optional<PreviewResult> result_;
};

using PreviewLoader = std::function<PreviewResult(const std::vector<std::uint8_t>&, std::uint32_t, std::uint32_t,
                                                  int max_edge)>;

// The picture size from the header of a PNG, GIF, BMP or JPEG, without
// decoding pixels; any other bytes give a message text.
PreviewResult probe_picture(const std::vector<std::uint8_t>& bytes, std::uint32_t a, std::uint32_t b, int max_edge);

inline constexpr int kPreviewMaxEdge = 1600;

// One job of `place` per request; `redraw` is called when the slot was
// written.
void attachment_preview_worker(const shell::JobPlace& place, std::shared_ptr<PreviewSlot> slot,
                               std::vector<std::uint8_t> bytes, std::uint32_t a, std::uint32_t b, PreviewLoader loader,
                               std::function<void()> redraw);
// The same with a decode that reads its own bytes (through the worker's
// own evidence source): one decode at a time, a request superseded while it
// waited is not decoded, and only the newest request's result is kept.
void attachment_preview_worker(const shell::JobPlace& place, std::shared_ptr<PreviewSlot> slot,
                               std::function<PreviewResult()> decode, std::function<void()> redraw);

}  // namespace halvoren::reading_pane
