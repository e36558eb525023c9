#pragma once
// A raw internet header block read without any network access: its
// logical lines once folded lines are joined, one header's value, the
// Received chain hop by hop, where the message first entered the mail
// system, and the SPF, DKIM and DMARC verdicts of the first
// Authentication-Results header with a sentence for each. Nothing is
// verified or looked up; every answer is the text the servers recorded.
//
// Bounded for workers: at most kMaxBlockBytes of a block are read (cut at
// a character start), at most kMaxLines logical lines, and the topmost
// kMaxHops Received headers become hops.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/mail_headers/text.hpp"

namespace halvoren::mail_headers {

class HeaderBlock;  // header_block.hpp: a block read once for several readers

inline constexpr std::size_t kMaxBlockBytes = 262'144;
inline constexpr std::size_t kMaxLines = 4'096;
inline constexpr std::size_t kMaxHops = 64;

// One Received header, read by its grammar (`parse_received`).
struct ReceivedHop {
  std::string raw;                       // the logical line, leading white space removed
  std::optional<std::string> from;       // the from clause's first word
  std::optional<std::string> from_rdns;  // the name before the address literal of its TCP-info
  std::optional<std::string> from_ip;    // the sending side's IPv4 from its TCP-info, as written
  std::optional<std::string> by;         // the by clause's first word
  std::optional<std::string> with;       // the with clause's first word (else the via clause's)
  std::optional<std::string> date;       // the text after the last ";" outside comments
  bool operator==(const ReceivedHop&) const = default;
};

struct OriginHost {
  std::optional<std::string> ip;
  std::optional<std::string> host;
};

std::vector<std::string> parse_header_block(std::string_view headers);
// The value of the first header called `lower_name` (lower case, no colon)
// whose value is not empty.
// Each reader of a whole block also takes a HeaderBlock, answering as from
// its text.
std::optional<std::string> header_values(std::string_view headers, std::string_view lower_name);
std::optional<std::string> header_values(const HeaderBlock& block, std::string_view lower_name);
// Every header of the block as (name as written, value), from the logical lines.
std::vector<std::pair<std::string, std::string>> split_header_block(std::string_view headers);
std::vector<std::pair<std::string, std::string>> split_header_block(const HeaderBlock& block);
// One "Received:" line (the name may be left off).
ReceivedHop received_hop(std::string_view line);
// Oldest hop first.
std::vector<ReceivedHop> received_hops(std::string_view headers);
std::vector<ReceivedHop> received_hops(const HeaderBlock& block);
// From the oldest Received header: its from clause's word and TCP-info address.
OriginHost received_from_host(std::string_view headers);
OriginHost received_from_host(const HeaderBlock& block);
std::optional<std::string> first_ipv4_in(std::string_view text);
std::pair<std::string, std::string> split_first_word(std::string_view text);
std::optional<std::string> received_line(std::string_view line);

// ---- Authentication-Results explained ----

enum class AuthResult { Pass, Fail, SoftFail, Neutral, None, TempError, PermError };

struct AuthVerdict {
  std::string mechanism;  // "SPF", "DKIM" or "DMARC"
  AuthResult result = AuthResult::None;
  std::string explanation;
  std::optional<std::string> domain;  // DKIM only: "header.d="
  bool operator==(const AuthVerdict&) const = default;
};

struct AuthVerdicts {
  std::vector<AuthVerdict> results;  // SPF, DKIM, DMARC; each at most once
  bool empty() const { return results.empty(); }
};

// The word a header uses for a result ("pass", "softfail", ...).
std::string_view auth_result_word(AuthResult r);
// The result named after `key` ("spf=") in an already lower-cased clause.
std::optional<AuthResult> auth_result_after(std::string_view lower_clause, std::string_view key);
AuthVerdicts explain_authentication(std::string_view headers);
AuthVerdicts explain_authentication(const HeaderBlock& block);
// What a result means, for a reader: the sentence `explain_authentication`
// records (English), or worded by `w` for a view.
std::string auth_explanation(std::string_view mechanism, AuthResult r, const std::optional<std::string>& domain,
                             Wording w = english);

}  // namespace halvoren::mail_headers
