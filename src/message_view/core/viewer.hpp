#pragma once
// The message shown in a reading pane and the work it started. Opening
// records the view in the custody log, builds the record at once and hands
// the canonical EML hash (which reads every attachment again) to a job, so
// the frame that opened the message never waits for it. A hash that
// arrives for a message that is no longer shown is dropped. Every job
// (hash, attachment preview, formatted body) runs on the board under the
// evidence generation the message was opened with.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/integrity/custody_log.hpp"
#include "lib/platform/job.hpp"
#include "src/message_view/core/formatted_bodies.hpp"
#include "src/evidence/message/loading.hpp"
#include "src/evidence/message/message.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::reading_pane {

class MessageViewer {
 public:
  // Where the view's custody line goes (action, target, detail): the
  // caller's recorder for the evidence the message belongs to.
  using CustodyRecorder = std::function<void(std::string_view, std::string_view, std::string_view)>;
  // `record` may be empty (no custody): the message opens all the same.
  // `target`/`detail` are the custody event's fields (the list row's subject,
  // "node_id=<n>"). `jobs`: where this message's jobs run (the open
  // evidence's board and generation).
  // `hasher`: how the host reads the attachments for the hash (a store's
  // message holds none of their bytes); empty: from the source's bytes.
  void open(MessageSource source, std::string_view display_zone, const CustodyRecorder& record,
            std::string_view target, std::string_view detail, const shell::JobPlace& jobs, EmlHasher hasher = {});
  // A message whose body could not be read, shown from its list row.
  // `partial`: what was read around the message's own properties.
  void open_header_only(const ListRowSummary& row, std::string_view error, std::string_view display_zone,
                        const MessageSource* partial = nullptr);
  // A message still being read, shown from its list row as loading.
  void open_loading(const ListRowSummary& row, std::string_view display_zone);
  void close();

  // Takes what the hash job and the formatted-body jobs sent, without
  // waiting; true when the shown message changed. Call once a frame.
  bool poll();

  const OpenedMessage* message() const { return message_ ? &*message_ : nullptr; }
  // The display time zone changed: the shown message's dates follow at once.
  void set_display_zone(std::string_view display_zone);
  bool hash_pending() const { return job_.has_value(); }
  // The status line text of this open, when there is one to show
  // ("Message hash unavailable: {e}", "Header-only preview - ...").
  const std::optional<std::string>& status() const { return status_; }

  // Starts the preview worker for attachment `index` of the shown message;
  // the pane polls `previews()`. Attachments without bytes give a message.
  void request_preview(std::size_t index, std::function<void()> redraw = {});
  // The same with the host's decoder, which reads the attachment through a
  // source of its own (the result names attachment `index`).
  void request_preview(std::size_t index, std::function<PreviewResult()> decode, std::function<void()> redraw);
  const std::shared_ptr<PreviewSlot>& previews() const { return previews_; }

  // Prepares the shown message's HTML body under `key` for the formatted
  // view (the pane's PrepareFormatted); the pane draws from `formatted()`.
  void prepare_formatted(const HtmlViewKey& key, std::function<void()> wake = {});
  const FormattedBodies& formatted() const { return formatted_; }

 private:
  std::optional<OpenedMessage> message_;
  std::shared_ptr<const MessageSource> source_;
  std::shared_ptr<PreviewSlot> previews_ = std::make_shared<PreviewSlot>();
  FormattedBodies formatted_;
  shell::JobPlace jobs_;
  std::optional<platform::Job<EmlHashResult>> job_;
  std::uint64_t request_ = 0;
  std::optional<std::string> status_;
};

}  // namespace halvoren::reading_pane
