#pragma once
// One Received header value read by its grammar (RFC 5321 section 4.4 with
// RFC 5322 comments): the from, by, via, with, id and for clauses, each its
// first word and the comments that follow it; the date after the last ";"
// outside comments. A comment is never read as a clause or a host name:
// "(unverified)", "(root@localhost)" or "(authenticated by x)" say nothing
// of where the message came from. The sending side's address and reverse-DNS
// name are read only from the from clause's TCP-info comment
// ("name [192.0.2.1]", "[192.0.2.1]", qmail's "(192.0.2.1)", Exchange's
// "(192.0.2.1)", an address literal after the from word outside a comment),
// else from the from clause's own domain when that is an address; the HELO name a relay announced from
// "helo=name" or "HELO name" in that comment.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::mail_headers {

struct ReceivedClause {
  std::string word;                   // its first word as written (quotes and <> kept)
  std::vector<std::string> words;     // every word of it outside comments, the first too
  std::vector<std::string> comments;  // the comments after it, without their outer parentheses
  std::string text;                   // the clause as written, without its keyword, trimmed
};

struct ReceivedStamp {
  std::optional<ReceivedClause> from, by, via, with, id, for_;
  std::optional<std::string> from_ip;    // dotted IPv4 of the sending side, from TCP-info
  std::optional<std::string> from_rdns;  // the name before the address literal in TCP-info
  std::optional<std::string> helo;       // the name announced in HELO, when TCP-info records it
  std::optional<std::string> date;       // the text after the last ";" outside comments
};

ReceivedStamp parse_received(std::string_view value);

// A dotted IPv4 address of four decimal parts 0-255 without leading zeros.
bool dotted_ipv4(std::string_view run);

}  // namespace halvoren::mail_headers
