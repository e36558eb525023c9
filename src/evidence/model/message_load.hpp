#pragma once
// The read of the message selected in the list, off the UI thread: a job
// on the board (under the evidence's generation) opens the store over a
// duplicate of the opened file's descriptor, with the reader the open
// chose, and hands back plain data. A file replaced at the path meanwhile
// is never read in its place.
#include <cstdint>
#include <optional>
#include <string>

#include "lib/platform/job.hpp"
#include "pst/messaging/store.hpp"
#include "src/evidence/message/loading.hpp"
#include "src/evidence/message/message.hpp"
#include "src/evidence/model/open_evidence.hpp"

namespace halvoren::browser {

struct MessageLoad {
  std::uint32_t node_id = 0;
  std::optional<reading_pane::MessageSource> source;
  std::string error;  // when source is none
  // When source is none: what could be read around the message's own
  // properties (its recipient and attachment tables), if anything.
  std::optional<reading_pane::MessageSource> partial;
  // The message's one hash (OpenEvidence::message_hasher): its attachments
  // read again one block at a time through a source the hash job opens.
  // None when the evidence gives no hasher.
  reading_pane::EmlHasher hasher;
};

// Reads message `id` of the open store; the result says why when the store
// is not open or the message does not read. A cancelled read sends no source.
platform::Job<MessageLoad> start_message_load(const OpenEvidence& ev, const messaging::EntryId& id);

}  // namespace halvoren::browser
