#include "src/features/store/core/message_load.hpp"

#include "src/features/reading_pane/core/pst_source.hpp"
#include "src/features/store/core/pst_store.hpp"

namespace halvoren::browser {

platform::Job<MessageLoad> start_message_load(const OpenEvidence& ev, const messaging::EntryId& id) {
  StoreOpener opener;
  if (ev.file && ev.store) opener = worker_store_opener(ev.file, ev.store->kind);
  return start_evidence_job<MessageLoad>(
      ev.job_place(), kJobMessageRead,
      [opener, id](const platform::Sender<platform::JobEvent<MessageLoad>>& tx, const platform::CancelFlag& cancel) {
        MessageLoad out;
        out.node_id = id.node_id.value;
        auto store = opener ? opener()
                            : std::expected<OpenedStore, StoreOpenError>(
                                  std::unexpected(StoreOpenError{"the store is not open"}));
        if (!store) {
          out.error = store.error().text;
        } else if (auto opened = store->store->store_open_message(id); !opened) {
          out.error = opened.error().message();
        } else if (!cancel.cancelled()) {
          out.source = reading_pane::source_from_pst_message(*opened);
        }
        tx.send(std::move(out));
      });
}

}  // namespace halvoren::browser
