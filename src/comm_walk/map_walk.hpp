#pragma once
// The communication-map walk: every message of the evidence, from its top
// folder down (the top folder's own messages included), turned into a
// sender and recipient record. Reads only through an evidence source, on the
// caller's thread (a job); the cancel flag is read before each folder and
// batch.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/platform/job.hpp"
#include "src/comm_walk/meta_list.hpp"
#include "src/evidence/context/evidence_source.hpp"

namespace halvoren::comm_walk {

struct MapWalk {
  MetaList metas;
  // Folders whose messages could not be read (a "not read" mark, or a
  // contents table that did not read), by their path from the top.
  std::vector<std::string> skipped_folders;
  std::uint64_t folders = 0;   // folders walked
  std::uint64_t messages = 0;  // rows seen
  // Rows that gave no record (a loose message without a sender or
  // recipients; a store message with neither).
  std::uint64_t left_out = 0;
  std::uint64_t top_folder_messages = 0;  // stored in the top folder itself
  bool cancelled = false;
};

// Called before each folder's rows: its path, its index and the count.
using MapWalkProgress = std::function<void(const std::string& folder, std::size_t index, std::size_t count)>;

// The sender as the map keys it, from a store row's columns: the
// sent-representing name, then the address from PidTagSmtpAddress, else
// PidTagSenderEmailAddress when it is an internet address, else the first
// sender address property of the opened message (`open_address`, called
// only then) when it is one. "Name <address>", the address, the name, or
// empty.
std::string store_row_sender(const evidence::SourceRow& row,
                             const std::function<std::optional<std::string>()>& open_address);
// The first of PidTagSenderSmtpAddress, PidTagSentRepresentingSmtpAddress,
// PidTagSenderEmailAddress, PidTagSentRepresentingEmailAddress that holds
// text, when it is an internet address; `text` gives a property's text.
std::optional<std::string> message_sender_address(
    const std::function<std::optional<std::string>(std::uint16_t)>& text);
std::optional<std::string> message_sender_address(const reading_pane::MessageSource& message);
// The same from a store message's stored properties (8-bit texts in its
// declared code page): what the walk reads, without the message's
// recipients and attachments.
std::optional<std::string> message_sender_address(const ltp::PropertyMap& props);

// Every message of the source from its top folder down, each store
// message node id once, with `progress` called when a folder's rows begin;
// `visit` gets the folder and the row.
evidence::WalkSummary walk_each_message(evidence::EvidenceSource& source, const platform::CancelFlag& cancel,
                                        const MapWalkProgress& progress,
                                        const std::function<void(std::size_t, const evidence::SourceRow&)>& visit);

MapWalk walk_comm_map(evidence::EvidenceSource& source, const platform::CancelFlag& cancel,
                      const MapWalkProgress& progress = {});

}  // namespace halvoren::comm_walk
