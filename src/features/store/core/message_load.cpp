/*
 * Loads one message of the open store on a background job and sends back a single MessageLoad.
 * start_message_load opens the store anew through a StoreOpener, then fills in either an error or
 * the message source with a hasher. The hasher is only prepared here: when called later it opens
 * store and message once more, so it needs nothing from the finished load.
 */
#include "src/features/store/core/message_load.hpp"

#include "src/features/reading_pane/core/pst_source.hpp"
#include "src/features/store/core/pst_store.hpp"

namespace halvoren::browser {

namespace {

// Runs on the hash job: the store opened again, the message's attachments
// read a block at a time in list order.
reading_pane::EmlHasher pst_message_hasher(const StoreOpener& opener, const messaging::EntryId& id) {
  // Opener and id are captured by value because the closure outlives this call.
  return [opener, id](const reading_pane::MessageSource& source) -> std::expected<std::string, std::string> {
    if (!opener) return std::unexpected(std::string("the store is not open"));
    auto store = opener();
    if (!store) return std::unexpected(store.error().text);
    auto message = store->store->store_open_message(id);
    if (!message) return std::unexpected(message.error().message());
    // The callback borrows message by reference, so message and store must stay alive until the
    // hash is complete.
    return reading_pane::canonical_eml_sha256(
        source, [&](std::size_t i) -> std::expected<std::optional<reading_pane::AttachmentBlocks>, std::string> {
          auto stream = reading_pane::open_pst_attachment_stream(*message, i);
          if (!stream) return std::unexpected(stream.error().message());
          // An attached message or content without bytes: the fixed text.
          if (stream->is_message || !stream->data_size) return std::nullopt;
          return reading_pane::AttachmentBlocks(
              [next = std::move(stream->next)]() -> std::expected<std::vector<std::uint8_t>, std::string> {
                auto block = next();
                if (!block) return std::unexpected(block.error().message());
                return std::move(*block);
              });
        });
  };
}

}  // namespace

platform::Job<MessageLoad> start_message_load(const OpenEvidence& ev, const messaging::EntryId& id) {
  StoreOpener opener;
  // Without a file or store the opener stays empty; the job still runs and reports that as an
  // ordinary error result.
  if (ev.file && ev.store) opener = worker_store_opener(ev.file, ev.store->kind);
  return start_evidence_job<MessageLoad>(
      ev.job_place(), kJobMessageRead,
      [opener, id](const platform::Sender<platform::JobEvent<MessageLoad>>& tx, const platform::CancelFlag& cancel) {
        MessageLoad out;
        // Set before anything can fail, so a failed load also names its message.
        out.node_id = id.node_id.value;
        auto store = opener ? opener()
                            : std::expected<OpenedStore, StoreOpenError>(
                                  std::unexpected(StoreOpenError{"the store is not open"}));
        if (!store) {
          out.error = store.error().text;
        } else if (auto opened = store->store->store_open_message(id); !opened) {
          out.error = opened.error().message();
        } else if (!cancel.cancelled()) {
          // A cancel seen after opening skips this step: the result is still sent, with error,
          // source and hasher all unset.
          out.source = reading_pane::source_from_pst_message(*opened);
          out.hasher = pst_message_hasher(opener, id);
        }
        tx.send(std::move(out));
      });
}

}  // namespace halvoren::browser
