#pragma once
// The offline header analysis of one message: what the receiving gateway
// recorded about SPF, DKIM and DMARC, whether authentication could be
// judged at all, anomalies of the Received chain, and signs of sender
// impersonation and look-alike or mixed-script domains. Every finding says
// what was seen, how strong it is and why it may be harmless. Nothing is
// looked up: no DNS, no signature check, no punycode decoding.
#include <string>
#include <string_view>
#include <vector>

#include "src/checkpoints/threat_checkpoint.hpp"
#include "src/mail_headers/text.hpp"

namespace halvoren::mail_headers {

class HeaderBlock;  // header_block.hpp: a block read once for several readers

using checkpoints::StoredItem;
using checkpoints::ThreatSeverity;

struct HeaderAnalysisInput {
  std::string_view headers;
  std::string_view from_name;
  std::string_view from_address;
  std::string_view reply_to;
  std::string_view sender;
};

// What the archive's senders say about its owner.
struct InternalDomains {
  std::vector<std::string> domains;         // none or one: the owner's domain
  std::vector<std::string> names;           // display names on internal addresses, at most 512
  std::vector<std::string> correspondents;  // domains seen more than twice, at most 256
};

// `addresses[i]` and `names[i]` describe the sender of one message.
InternalDomains infer_internal_domains(const std::vector<std::string>& addresses, const std::vector<std::string>& names);

// The findings in English (what a scan records), or worded by `w` for a
// view; the order is the same in every wording.
std::vector<StoredItem> analyze_message_headers(const HeaderAnalysisInput& input, const InternalDomains& internal,
                                                Wording w = english);
// The same for a block other readers share (header_block.hpp); `input.headers`
// is not read, the block is.
std::vector<StoredItem> analyze_message_headers(const HeaderBlock& block, const HeaderAnalysisInput& input,
                                                const InternalDomains& internal, Wording w = english);

// Exposed for tests and the look-alike check.
std::string lookalike_key(std::string_view domain);
bool is_consumer_mail_domain(std::string_view domain);

inline ThreatSeverity severity_of(const StoredItem& f) { return static_cast<ThreatSeverity>(f.severity); }

}  // namespace halvoren::mail_headers
