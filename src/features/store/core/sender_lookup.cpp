/*
 * Finds sender names and addresses for the rows in view without holding up the frame.
 * pump_sender_lookup first collects a finished pass, then starts another from wanted if none is
 * running. start_sender_pass notes the ids in cache and asked, the job runs look_up_senders on a
 * store it opens itself, and take_sender_results moves the answer into cache, names and answered.
 * The job works on its own copies and touches none of these maps.
 */
#include "src/features/store/core/sender_lookup.hpp"

#include <algorithm>

#include "lib/mapi/property_tags.hpp"
#include "lib/mapi/sender.hpp"
#include "pst/messaging/message.hpp"
#include "src/evidence/model/prop_text.hpp"

namespace halvoren::browser {

namespace prop = mapi::prop;

// mapi::sender_address asks for properties by id through the lambda; a property that is absent or
// holds no text answers none.
std::optional<std::string> sender_smtp_address(const ltp::PropertyMap& props) {
  const auto cp = declared_codepage(props);
  return mapi::sender_address([&](std::uint16_t id) -> std::optional<std::string> {
    const ltp::PropertyValue* v = ltp::find_property(props, id);
    if (!v) return std::nullopt;
    return prop_value_text(*v, cp);
  });
}

// Each id that is reached gets an entry in addresses, with none when the store or the message did
// not open. A cancel takes effect between messages, so the result can cover fewer ids than were
// asked for.
SenderPass look_up_senders(const StoreOpener& open_store, const std::vector<messaging::EntryId>& ids,
                           const platform::CancelFlag* cancel) {
  SenderPass out;
  out.addresses.reserve(ids.size());
  auto store = open_store ? open_store()
                          : std::expected<OpenedStore, StoreOpenError>(std::unexpected(StoreOpenError{}));
  // Only the properties the choice reads (and the code pages of 8-bit text).
  const messaging::PropertyIds wanted = std::vector<std::uint16_t>{
      prop::kSenderSmtpAddress, prop::kSentRepresentingSmtpAddress, prop::kSentRepresentingEmailAddress,
      prop::kSenderEmailAddress, prop::kSenderName, prop::kSentRepresentingName, prop::kInternetCodepage,
      prop::kMessageCodepage};
  for (const auto& id : ids) {
    if (cancel && cancel->cancelled()) break;
    std::optional<std::string> address;
    if (store) {
      if (auto m = store->store->store_open_message(id, wanted)) {
        const ltp::PropertyMap& props = (*m)->message_properties();
        address = sender_smtp_address(props);
        const auto cp = declared_codepage(props);
        // The first name that is not empty wins: an empty kSenderName falls through to
        // kSentRepresentingName, and with neither no entry is added to names.
        for (const std::uint16_t name_id : {prop::kSenderName, prop::kSentRepresentingName}) {
          const ltp::PropertyValue* v = ltp::find_property(props, name_id);
          auto name = v ? prop_value_text(*v, cp) : std::nullopt;
          if (name && !name->empty()) {
            out.names.emplace_back(id.node_id.value, std::move(*name));
            break;
          }
        }
      }
    }
    out.addresses.emplace_back(id.node_id.value, std::move(address));
  }
  return out;
}

SenderAddresses look_up_sender_addresses(const StoreOpener& open_store,
                                         const std::vector<messaging::EntryId>& ids,
                                         const platform::CancelFlag* cancel) {
  return look_up_senders(open_store, ids, cancel).addresses;
}

std::string from_column_text(const SenderLookup& s, std::uint32_t node_id, const std::string& row_sender) {
  const auto at = s.cache.find(node_id);
  if (at == s.cache.end()) return row_sender;
  // A node is in cache while its pass still runs, with no address and no name yet, so the row's
  // own sender stands in.
  const auto name = s.names.find(node_id);
  return sender_with_address(name != s.names.end() ? name->second : row_sender, at->second);
}

std::optional<std::string> from_cell_text(const SenderLookup& s, std::uint32_t node_id, const std::string& row_sender,
                                          bool row_sender_kept) {
  if (row_sender_kept) return from_column_text(s, node_id, row_sender);
  // Decided by answered and not by cache, because cache holds a placeholder while the pass runs;
  // using that would show an empty sender as the final answer.
  if (!s.answered.contains(node_id)) return std::nullopt;
  const auto at = s.cache.find(node_id);
  const auto name = s.names.find(node_id);
  return sender_with_address(name != s.names.end() ? name->second : std::string(),
                             at != s.cache.end() ? at->second : std::nullopt);
}

void take_sender_results(SenderLookup& s) {
  if (!s.job) return;
  auto r = s.job->events.try_recv();
  if (r.has_value()) {
    if (auto* done = std::get_if<SenderPass>(&*r.value)) {
      for (auto& [node, address] : done->addresses) {
        s.cache[node] = std::move(address);
        s.answered.insert(node);
      }
      for (auto& [node, name] : done->names) s.names[node] = std::move(name);
    } else {
      // The pass failed as a whole: its messages stay without a name.
      s.answered.insert(s.asked.begin(), s.asked.end());
    }
    // Job and asked are cleared together, which lets the next pump start a pass.
    s.job.reset();
    s.asked.clear();
  } else if (r.closed()) {
    // Stopped before it answered: its messages are asked for again.
    for (const std::uint32_t n : s.asked)
      if (!s.answered.contains(n)) s.cache.erase(n);
    s.job.reset();
    s.asked.clear();
  }
}

namespace {
void start_sender_pass(SenderLookup& s, const StoreOpener& open_store, std::vector<messaging::EntryId> ids,
                       const JobPlace& place) {
  // Marked as looked up at once, so a failed pass is not tried again.
  s.asked.clear();
  for (const auto& id : ids) {
    s.cache.emplace(id.node_id.value, std::nullopt);
    s.asked.push_back(id.node_id.value);
  }
  s.job = start_evidence_job<SenderPass>(
      place, kJobSenderLookup,
      [open_store, ids = std::move(ids)](const platform::Sender<platform::JobEvent<SenderPass>>& tx,
                                         const platform::CancelFlag& cancel) {
        tx.send(look_up_senders(open_store, ids, &cancel));
      });
}
}  // namespace

bool pump_sender_lookup(SenderLookup& s, const StoreOpener& open_store, const JobPlace& place) {
  // Collected first, so a pass that has just ended makes room for the next one in the same frame.
  take_sender_results(s);
  if (!s.job && !s.wanted.empty()) {
    std::vector<messaging::EntryId> ids;
    for (const auto& id : s.wanted) {
      // Ids already in cache are skipped and repeats in wanted are taken once. The linear search
      // stays short because ids never grows beyond kSenderLookupsPerPass.
      if (s.cache.count(id.node_id.value)) continue;
      if (std::none_of(ids.begin(), ids.end(), [&](const auto& x) { return x.node_id == id.node_id; }))
        ids.push_back(id);
      if (ids.size() == kSenderLookupsPerPass) break;
    }
    if (!ids.empty()) start_sender_pass(s, open_store, std::move(ids), place);
  }
  // Cleared even while a pass runs: rows still in view are added again when drawn, and rows
  // scrolled away drop out of the queue.
  s.wanted.clear();
  return s.job.has_value();
}

void reset_sender_lookup(SenderLookup& s) {
  // The flag is set before the handle is dropped, so the worker stops at its next message instead
  // of reading on for a store nobody shows.
  if (s.job) s.job->cancel.cancel();
  s.job.reset();
  s.cache.clear();
  s.names.clear();
  s.wanted.clear();
  s.answered.clear();
  s.asked.clear();
}

}  // namespace halvoren::browser
