#include "src/features/store/core/sender_lookup.hpp"

#include <algorithm>

#include "pst/messaging/message.hpp"
#include "src/features/store/core/prop_text.hpp"

namespace halvoren::browser {

namespace {
constexpr std::uint16_t kSenderSmtpAddress = 0x5D01, kSentRepresentingSmtpAddress = 0x5D02,
                        kSentRepresentingEmailAddress = 0x0065, kSenderEmailAddress = 0x0C1F;
constexpr std::uint16_t kInternetCodepage = 0x3FDE, kMessageCodepage = 0x3FFD;

std::optional<std::string> text_prop(const ltp::PropertyMap& props, std::uint16_t id,
                                     std::optional<std::uint32_t> cp) {
  const ltp::PropertyValue* v = ltp::find_property(props, id);
  if (!v) return std::nullopt;
  auto t = prop_value_text(*v, cp);
  if (!t || t->empty()) return std::nullopt;
  return t;
}
}  // namespace

std::optional<std::string> sender_smtp_address(const ltp::PropertyMap& props) {
  const auto cp = declared_codepage(props);
  if (auto a = text_prop(props, kSenderSmtpAddress, cp)) return a;
  if (auto a = text_prop(props, kSentRepresentingSmtpAddress, cp)) return a;
  for (const std::uint16_t id : {kSentRepresentingEmailAddress, kSenderEmailAddress}) {
    auto a = text_prop(props, id, cp);
    if (a && a->find('@') != std::string::npos && a->front() != '/') return a;
  }
  return std::nullopt;
}

std::string sender_with_address(const std::string& sender, const std::optional<std::string>& address) {
  if (!address || address->empty() || sender.find(*address) != std::string::npos) return sender;
  if (sender.empty()) return *address;
  return sender + " <" + *address + ">";
}

SenderAddresses look_up_sender_addresses(const StoreOpener& open_store,
                                         const std::vector<messaging::EntryId>& ids,
                                         const platform::CancelFlag* cancel) {
  SenderAddresses out;
  out.reserve(ids.size());
  auto store = open_store ? open_store()
                          : std::expected<OpenedStore, StoreOpenError>(std::unexpected(StoreOpenError{}));
  // Only the properties the choice reads (and the code pages of 8-bit text).
  const messaging::PropertyIds wanted = std::vector<std::uint16_t>{
      kSenderSmtpAddress, kSentRepresentingSmtpAddress, kSentRepresentingEmailAddress, kSenderEmailAddress,
      kInternetCodepage, kMessageCodepage};
  for (const auto& id : ids) {
    if (cancel && cancel->cancelled()) break;
    std::optional<std::string> address;
    if (store) {
      if (auto m = store->store->store_open_message(id, wanted)) address = sender_smtp_address((*m)->message_properties());
    }
    out.emplace_back(id.node_id.value, std::move(address));
  }
  return out;
}

void take_sender_results(SenderLookup& s) {
  if (!s.job) return;
  auto r = s.job->events.try_recv();
  if (r.has_value()) {
    if (auto* done = std::get_if<SenderAddresses>(&*r.value))
      for (auto& [node, address] : *done) s.cache[node] = std::move(address);
    s.job.reset();
  } else if (r.closed()) {
    s.job.reset();
  }
}

namespace {
void start_sender_pass(SenderLookup& s, const StoreOpener& open_store, std::vector<messaging::EntryId> ids) {
  // Marked as looked up at once, so a failed pass is not tried again.
  for (const auto& id : ids) s.cache.emplace(id.node_id.value, std::nullopt);
  s.job = platform::start_job<SenderAddresses>(
      "sender-lookup", [open_store, ids = std::move(ids)](platform::Sender<platform::JobEvent<SenderAddresses>>& tx,
                                                          platform::CancelFlag cancel) {
        tx.send(look_up_sender_addresses(open_store, ids, &cancel));
      });
}
}  // namespace

bool pump_sender_lookup(SenderLookup& s, const StoreOpener& open_store) {
  take_sender_results(s);
  if (!s.job && !s.wanted.empty()) {
    std::vector<messaging::EntryId> ids;
    for (const auto& id : s.wanted) {
      if (s.cache.count(id.node_id.value)) continue;
      if (std::none_of(ids.begin(), ids.end(), [&](const auto& x) { return x.node_id == id.node_id; }))
        ids.push_back(id);
      if (ids.size() == kSenderLookupsPerPass) break;
    }
    if (!ids.empty()) start_sender_pass(s, open_store, std::move(ids));
  }
  s.wanted.clear();
  return s.job.has_value();
}

void reset_sender_lookup(SenderLookup& s) {
  if (s.job) s.job->cancel.cancel();
  s.job.reset();
  s.cache.clear();
  s.wanted.clear();
}

}  // namespace halvoren::browser
