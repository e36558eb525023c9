/*
 * Keeps one shown message and ties its background work to a request number. Each way of showing a
 * message begins with close(), which empties the state, lets go of the hash job and raises
 * `request_`; open() then records the view, builds the shown record and starts the hash job under
 * a new number. poll() takes the results on the caller's thread, and a hash reaches `message_`
 * only if its number is still the current one. Previews do not pass through poll(): they go to the
 * shared slot, where a ticket per request keeps late ones out.
 */
#include "src/message_view/core/viewer.hpp"

#include "lib/integrity/custody_actions.hpp"
#include "lib/uicore/timezone.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::reading_pane {

void MessageViewer::open(MessageSource source, std::string_view zone, const CustodyRecorder& record,
                         std::string_view target, std::string_view detail, const shell::JobPlace& jobs,
                         EmlHasher hasher) {
  close();
  // Kept after open() because later previews and formatted bodies run in the same place as the
  // hash.
  jobs_ = jobs.for_feature(kReadingPaneFeature);
  // Recorded before anything is read, so a view that fails is still logged.
  if (record) record(integrity::kActionViewMessage, target, detail);
  // The record is built before `source` is moved from on the next line; the other way round it
  // would be built from an emptied source.
  message_ = build_opened_message(source, zone);
  source_ = std::make_shared<const MessageSource>(std::move(source));
  // close() has already raised the number once. On a new viewer the first open() therefore hashes
  // under 2 and the next under 4, and a result numbered 2 is then refused by poll().
  job_ = start_eml_hash_job(jobs_, ++request_, *source_, std::move(hasher));
}

// `source_` stays empty here, so the preview that reads the source's own bytes does nothing for
// such a message, and no hash job is started.
void MessageViewer::open_header_only(const ListRowSummary& row, std::string_view error, std::string_view zone,
                                     const MessageSource* partial) {
  close();
  message_ = header_only_preview(row, error, zone, partial);
  status_ = uicore::translate_fill("Header-only preview - body unreadable for node_id={p0}",
                                   {{"p0", std::to_string(row.node_id)}});
}

void MessageViewer::open_loading(const ListRowSummary& row, std::string_view zone) {
  close();
  message_ = loading_preview(row, zone);
}

void MessageViewer::request_preview(std::size_t index, std::function<void()> redraw) {
  if (!source_ || index >= source_->attachments.size()) return;
  const auto& a = source_->attachments[index];
  if (!a.data) {
    // A new ticket is taken even though no worker starts, so that a preview still being decoded
    // cannot overwrite this message.
    const std::uint64_t ticket = previews_->begin_request();
    previews_->offer(ticket, {static_cast<std::uint32_t>(request_), static_cast<std::uint32_t>(index), std::nullopt,
                              std::string(uicore::translate("No preview for this file type"))});
    return;
  }
  attachment_preview_worker(jobs_, previews_, *a.data, static_cast<std::uint32_t>(request_), static_cast<std::uint32_t>(index),
                            probe_picture, std::move(redraw));
}

void MessageViewer::request_preview(std::size_t index, std::function<PreviewResult()> decode,
                                    std::function<void()> redraw) {
  // The index is checked against the shown record and not `source_`, since the bytes come from the
  // host's decoder.
  if (!message_ || index >= message_->attachments.size() || !decode) return;
  // Copied now and captured by value: the job then never touches the viewer, whose `request_` may
  // change meanwhile.
  const auto a = static_cast<std::uint32_t>(request_), b = static_cast<std::uint32_t>(index);
  attachment_preview_worker(jobs_, previews_,
                            [decode = std::move(decode), a, b] {
                              PreviewResult r = decode();
                              // The identity is stamped after decoding, so it holds whatever the
                              // decoder put in these fields.
                              r.attachment_a = a;
                              r.attachment_b = b;
                              return r;
                            },
                            std::move(redraw));
}

void MessageViewer::set_display_zone(std::string_view zone) {
  if (!message_) return;
  // A delivery time below 1 counts as not recorded and gives an empty text; an empty zone is shown
  // as UTC.
  message_->received = message_->delivery_time < 1 ? std::string()
                                                   : uicore::format_filetime_display(
                                                         message_->delivery_time, zone.empty() ? std::string_view("UTC") : zone);
}

void MessageViewer::close() {
  message_.reset();
  source_.reset();
  previews_->begin_request();  // clears the slot; late previews are dropped
  job_.reset();  // a late result has nowhere to go
  status_.reset();
  ++request_;
}

void MessageViewer::prepare_formatted(const HtmlViewKey& key, std::function<void()> wake) {
  if (!message_ || message_->html_body.empty()) return;
  formatted_.prepare(key, message_->html_body, jobs_, std::move(wake));
}

bool MessageViewer::poll() {
  // Polled first and remembered, because the early returns below must still report a formatted
  // body that arrived.
  const bool formatted = formatted_.poll();
  if (!job_) return formatted;
  auto r = job_->events.try_recv();
  // The channel ended without a result, so the job is dropped and hash_pending() stops being true.
  if (r.closed()) {
    job_.reset();
    return formatted;
  }
  if (!r.has_value()) return formatted;
  // `r` already owns the event, so the job can go before the event is read.
  job_.reset();
  if (auto* failed = std::get_if<platform::JobFailed>(&*r.value)) {
    status_ = uicore::fill_placeholders(std::string(uicore::translate("Message hash unavailable: {e}")),
                                        {{"e", failed->text}});
    return true;
  }
  const auto& result = std::get<EmlHashResult>(*r.value);
  if (result.request != request_ || !message_) return formatted;
  // An empty hash marks a failure of the hashing itself; its reason goes to the status line and
  // the message stays shown.
  if (result.sha256.empty())
    status_ = uicore::fill_placeholders(std::string(uicore::translate("Message hash unavailable: {e}")),
                                        {{"e", result.error}});
  else
    message_->eml_sha256 = result.sha256;
  return true;
}

}  // namespace halvoren::reading_pane
