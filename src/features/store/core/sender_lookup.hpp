#pragma once
// The SMTP address shown beside each sender in the message list. The list
// row holds only the sender's display name; the address is in the message
// itself, so it is looked up for the rows that come into view, at most 48
// messages a pass, on a board job that opens the store again over its own
// duplicate of the opened file (a store is never shared between threads).
// Each message is looked up once per open store; a message that does not
// open gets no address.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/mapi/sender.hpp"
#include "lib/platform/job.hpp"
#include "pst/ltp/property_value.hpp"
#include "pst/messaging/store.hpp"
#include "src/evidence/model/evidence_jobs.hpp"
#include "src/evidence/model/pst_store.hpp"

namespace halvoren::browser {

inline constexpr std::size_t kSenderLookupsPerPass = 48;

// The sender address of a message (mapi::sender_address on its
// properties, 8-bit text in the message's declared code page).
std::optional<std::string> sender_smtp_address(const ltp::PropertyMap& props);

// The FROM column: the sender, then " <address>" unless the sender already
// holds the address; the address alone when the sender is empty.
using mapi::sender_with_address;

using SenderAddresses = std::vector<std::pair<std::uint32_t, std::optional<std::string>>>;

// One pass: the address of each message looked up and, where the message
// holds one, its own sender name (0x0C1A, else 0x0042).
struct SenderPass {
  SenderAddresses addresses;
  std::vector<std::pair<std::uint32_t, std::string>> names;
};

struct SenderLookup {
  std::map<std::uint32_t, std::optional<std::string>> cache;  // node id -> address (none: looked up, no address)
  std::map<std::uint32_t, std::string> names;                 // node id -> the message's own sender name
  std::optional<platform::Job<SenderPass>> job;
  std::vector<messaging::EntryId> wanted;  // rows drawn this frame, not in the cache
  std::set<std::uint32_t> answered;        // node ids a finished pass looked up
  std::vector<std::uint32_t> asked;        // node ids of the running pass
};

// Looks up the addresses (and sender names) of `ids`, in order, in the
// store `open_store` opens.
SenderPass look_up_senders(const StoreOpener& open_store, const std::vector<messaging::EntryId>& ids,
                           const platform::CancelFlag* cancel = nullptr);
SenderAddresses look_up_sender_addresses(const StoreOpener& open_store,
                                         const std::vector<messaging::EntryId>& ids,
                                         const platform::CancelFlag* cancel = nullptr);

// The FROM column of a row: once its message has been looked up, the
// message's own sender name (the contents table's copy can be stale: tables
// of the newer OST layout hold name cells that point at other values) and
// address; before that, the row's sender.
std::string from_column_text(const SenderLookup& s, std::uint32_t node_id, const std::string& row_sender);
// The FROM cell as the list draws it. Where the contents table's sender
// cells are not the messages' own (`row_sender_kept` false: the newer OST
// layout, whose cells can hold another row's value), none until the message
// itself was looked up (the cell says it is loading), and then only what
// the message holds; otherwise from_column_text.
std::optional<std::string> from_cell_text(const SenderLookup& s, std::uint32_t node_id, const std::string& row_sender,
                                          bool row_sender_kept);

// The per-frame step after the rows are drawn: takes a finished pass into
// the cache and, when none runs, starts the next one for up to 48 of the
// wanted messages, as a job of `place` (the open evidence's). Returns
// whether a pass is running.
bool pump_sender_lookup(SenderLookup& s, const StoreOpener& open_store, const JobPlace& place);

// Forgets every address (another store was opened).
void reset_sender_lookup(SenderLookup& s);

// Takes a finished pass into the cache (never blocks).
void take_sender_results(SenderLookup& s);

}  // namespace halvoren::browser
