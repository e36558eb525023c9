/*
 * Turns a selected message id into a board job whose one result holds the message as plain data,
 * or an error text with whatever tables still read. What the worker needs is taken from the open
 * evidence on the calling thread, so the job body never touches that evidence.
 */
#include "src/evidence/model/message_load.hpp"

#include "src/evidence/message/pst_source.hpp"
#include "src/evidence/model/pst_store.hpp"

namespace halvoren::browser {

platform::Job<MessageLoad> start_message_load(const OpenEvidence& ev, const messaging::EntryId& id) {
  StoreOpener opener;
  // Without both a file and a store the opener stays empty, and the job then reports an error
  // instead of calling it.
  if (ev.file && ev.store) opener = worker_store_opener(ev.file, ev.store->kind);
  reading_pane::EmlHasher hasher = ev.message_hasher ? ev.message_hasher(id.node_id.value) : reading_pane::EmlHasher{};
  // Without the evidence's hasher no hash is stated: the listing holds no
  // attachment bytes, so any other hash would be of another message.
  if (!hasher)
    hasher = [](const reading_pane::MessageSource&) -> std::expected<std::string, std::string> {
      return std::unexpected(std::string("the message hash is not available for this evidence"));
    };
  return start_evidence_job<MessageLoad>(
      ev.job_place(), kJobMessageRead,
      [opener, id, hasher = std::move(hasher)](const platform::Sender<platform::JobEvent<MessageLoad>>& tx,
                                               const platform::CancelFlag& cancel) {
        MessageLoad out;
        // Set before anything can fail, so an error result also names its message.
        out.node_id = id.node_id.value;
        auto store = opener ? opener()
                            : std::expected<OpenedStore, StoreOpenError>(
                                  std::unexpected(StoreOpenError{"the store is not open"}));
        if (!store) {
          out.error = store.error().text;
        } else if (auto opened = store->store->store_open_message(id); !opened) {
          out.error = opened.error().message();
          // Its tables may still read when only its own properties do not.
          if (store->kind == StoreKind::Unicode4k || cancel.cancelled()) {
          } else if (auto tables = messaging::open_message_tables_only(store->store, id); tables)
            out.partial = reading_pane::source_from_pst_message(*tables, reading_pane::AttachmentListing::TableRows);
        } else if (!cancel.cancelled()) {
          out.source = reading_pane::source_from_pst_message(*opened);
          out.hasher = hasher;
        }
        // Sent on every path: a read cancelled after the message opened arrives with neither
        // source nor error, so an empty error alone does not mean success.
        tx.send(std::move(out));
      });
}

}  // namespace halvoren::browser
