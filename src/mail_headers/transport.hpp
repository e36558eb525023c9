#pragma once
// A stored transport header block turned into structured evidence for the
// Headers tab and the offline analysis: the unfolded fields (bounded and
// tolerant), the Received hops oldest first, and one verdict per
// authentication method as the receiving gateway recorded it in
// Authentication-Results, ARC-Authentication-Results and Received-SPF.
// Pure functions; nothing is re-evaluated or looked up.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/mail_headers/text.hpp"

namespace halvoren::mail_headers {

class HeaderBlock;  // header_block.hpp: a block read once for several readers

struct TransportHeaders {
  std::vector<std::pair<std::string, std::string>> fields;  // (name lower-cased, value unfolded)
  std::vector<std::string> notes;                            // one per limit hit
  std::uint64_t received_count = 0;                          // also those past the field limit
};

struct TransportHop {
  std::optional<std::int64_t> date;  // seconds since 1970 UTC
  std::string from, by, with, raw;
  bool operator==(const TransportHop&) const = default;
};

struct MethodVerdict {
  std::string label;                   // "SPF", "DKIM", "DMARC", "ARC"
  std::optional<std::string> verdict;  // lower case, absent when none recorded
  std::string details;
  bool operator==(const MethodVerdict&) const = default;
};

struct HeaderSummary {
  std::vector<std::pair<std::string, std::string>> fields;  // (name as written, value)
  std::vector<TransportHop> hops;                            // oldest first, at most 64
  std::vector<MethodVerdict> methods;                        // SPF, DKIM, DMARC, then ARC when present
  std::vector<std::string> notes;
};

// (key, label) of the methods, in order; the analysis uses the first three.
struct MethodKey {
  std::string_view key, label;
};
inline constexpr MethodKey kMethods[] = {{"spf", "SPF"}, {"dkim", "DKIM"}, {"dmarc", "DMARC"}, {"arc", "ARC"}};

// The notes are worded by `w` (English by default).
TransportHeaders parse_transport_headers(std::string_view text, Wording w = english);
HeaderSummary authentication_findings(std::string_view text, Wording w = english);
HeaderSummary authentication_findings(const HeaderBlock& block, Wording w = english);
// "Sent by": the first Sender, else the first From, else the fallback, else
// "Address not recorded".
std::string sender_address(const HeaderSummary& summary, std::string_view fallback);

int verdict_rank(std::string_view word);
std::vector<std::string> verdict_words(std::string_view value, std::string_view key);
// The word of highest rank, the last among equals; none for an empty list.
std::optional<std::string> worst_verdict(const std::vector<std::string>& words);
// Received-SPF's verdict: the leading run of ASCII letters and digits of the
// trimmed value, lower-cased (empty when there is none).
std::string received_spf_word(std::string_view value);

TransportHop parse_received_hop(std::string_view value);
// An RFC 5322 date-time (day name optional, numeric or named zones) as
// seconds since 1970 UTC.
std::optional<std::int64_t> parse_rfc5322_date(std::string_view text);

// Normalisations of the analysis.
std::string normalize_address(std::string_view text);
std::string address_domain(std::string_view text);
std::string normalize_display_name(std::string_view text);
std::string last_two_labels(std::string_view host);
std::vector<std::string> name_words(std::string_view text);

}  // namespace halvoren::mail_headers
