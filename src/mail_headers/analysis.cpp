#include "src/mail_headers/analysis.hpp"

#include "src/mail_headers/received.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>

#include "lib/platform/utf.hpp"
#include "lib/uicore/translate.hpp"

#include "src/mail_headers/block.hpp"
#include "src/mail_headers/header_block.hpp"
#include "src/mail_headers/received.hpp"
#include "src/mail_headers/text.hpp"
#include "src/mail_headers/transport.hpp"

namespace halvoren::mail_headers {
namespace {

using uicore::translatable;

// These two caps bound the lists that infer_internal_domains builds. Each sender check walks those
// lists in full, so their length sets the cost per message.
constexpr std::size_t kMaxNames = 512;
constexpr std::size_t kMaxCorrespondents = 256;
// A chain must be longer than this to be reported: 20 hops give no finding, 21 do. The finding
// text prints the same constant, so the two cannot drift apart.
constexpr std::size_t kLongChain = 20;
constexpr std::size_t kMismatchLines = 5;

// Builds one result item. The severity is stored as its number, and analyze_message_headers later
// sorts on that number, so a higher value has to mean a more serious finding.
StoredItem finding(std::string kind, std::string location, ThreatSeverity severity, std::string detail,
                   std::vector<std::string> flags) {
  StoredItem f;
  f.kind = std::move(kind);
  f.severity = static_cast<std::uint8_t>(severity);
  f.location = std::move(location);
  f.detail = std::move(detail);
  f.flags = std::move(flags);
  return f;
}

// Code points of UTF-8 text (a malformed byte stands for itself).
std::vector<std::uint32_t> code_points(std::string_view s) {
  // The lead byte gives the sequence length n, and 0x7F >> n masks off its length bits; each
  // further byte adds six bits. For the bytes D0 B0, n is 2, so 0x10 shifted by six plus 0x30
  // gives 0x430, a Cyrillic letter. A sequence cut off by the end of the text falls back to n = 1,
  // which keeps the read inside the string and moves the loop on.
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (i + n > s.size()) n = 1;
    std::uint32_t c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

std::string utf8_of(std::uint32_t c) {
  std::string out;
  platform::append_utf8(out, c);
  return out;
}

// A domain is internal when it equals an entry or lies below one. The character before the
// matching tail must be a dot: with the entry "corp.example", "mail.corp.example" matches and
// "notcorp.example" does not. Empty entries are skipped, because every string ends with an empty
// one.
bool internal_domain(const InternalDomains& in, std::string_view d) {
  for (const auto& e : in.domains)
    if (!e.empty() && (d == e || (d.size() > e.size() + 1 && d.ends_with(e) && d[d.size() - e.size() - 1] == '.')))
      return true;
  return false;
}

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

bool ip_literal(std::string_view s) {
  // inet_pton needs a NUL-terminated string, so the view is copied after the brackets are
  // stripped. The 16-byte buffer is large enough for an IPv6 result and so for an IPv4 one; its
  // contents are not used, only whether parsing worked.
  const std::string t(strip_chars(s, "[]"));
  unsigned char buf[16];
  return inet_pton(AF_INET, t.c_str(), buf) == 1 || inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

// Counts the single-character insertions, deletions and replacements that turn a into b. It works
// on code points, so one non-ASCII letter costs one edit and not one per byte. "examp1e" against
// "example" gives 1, while "exarnple" against "example" gives 2.
std::size_t levenshtein(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  // Two rows are enough, since a cell depends only on the row above and the cell to its left.
  // After the swap the finished row is in prev, which is why the result is read from there; with
  // an empty a it is simply the length of b.
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// ---- 3: gateway verdicts ----
void gateway_verdicts(const TransportFields& parsed, Wording w, std::vector<StoredItem>& out, bool& dkim_word) {
  // The views point into the parsed fields and hold only while those live. Names are compared in
  // lower case, so the parser has to deliver them that way. Words from all Authentication-Results
  // fields are pooled, and each method then yields at most one finding.
  std::vector<std::string_view> results, spf_fields;
  for (const auto& [name, value] : parsed.fields) {
    if (name == "authentication-results") results.push_back(value);
    if (name == "received-spf") spf_fields.push_back(value);
  }
  for (std::size_t m = 0; m < 3; ++m) {
    const std::string key(kMethods[m].key), label(kMethods[m].label);
    std::vector<std::string> words;
    for (std::string_view v : results) {
      auto w = verdict_words(v, key);
      words.insert(words.end(), w.begin(), w.end());
    }
    const bool from_results = !words.empty();
    // Tells collect_findings whether a gateway gave any DKIM word; if not, a DKIM-Signature field
    // in the same block is reported as unverified.
    if (key == "dkim") dkim_word = from_results;
    // Received-SPF words join the pool even when Authentication-Results already gave an SPF word,
    // so a bad result in either kind of field takes part in the choice below.
    if (key == "spf")
      for (std::string_view v : spf_fields)
        if (std::string w = received_spf_word(v); !w.empty()) words.push_back(std::move(w));
    if (words.empty()) continue;
    // The result is dereferenced without a test, so the empty case has to leave the loop first. A
    // method with no word gives no finding here; collect_findings reports the case where no method
    // had one.
    const std::string word = *worst_verdict(words);
    const std::string source = key == "spf" && !from_results ? "Received-SPF" : "Authentication-Results";
    const std::string kind = worded(w, translatable("{0} result"), {label});
    const std::string as_written =
        worded(w, translatable("verdict as written by the receiving gateway: {0}={1}"), {key, word});
    // The word alone picks the severity: pass and none are Info, fail and hardfail Critical, the
    // inconclusive words Warning. A word not listed reaches the last branch, whose text says it
    // was not taken as a pass, so a new or misspelt verdict cannot raise trust.
    if (word == "pass") {
      out.push_back(finding(kind, source, ThreatSeverity::Info,
                            worded(w, translatable("{0} recorded {1}=pass. The receiving gateway reported a {2} pass. Note "
                                                   "this is the gateway's claim as retained in the message; nothing was "
                                                   "re-verified by this tool."),
                                   {source, key, label}),
                            {worded(w, translatable("reported by the receiving gateway, not re-verified offline"))}));
    } else if (word == "none") {
      out.push_back(finding(kind, source, ThreatSeverity::Info,
                            worded(w, translatable("{0} recorded {1}=none. The claimed domain published no {2} policy the "
                                                   "gateway could apply, so {2} was NOT evaluated for this message. Treat as "
                                                   "unknown, not as a pass."),
                                   {source, key, label}),
                            {worded(w, translatable("absence of a policy is not an authentication result"))}));
    } else if (word == "fail" || word == "hardfail") {
      out.push_back(finding(
          kind, source, ThreatSeverity::Critical,
          worded(w, translatable("{0} recorded {1}={2}. The receiving gateway determined this message did NOT pass {3}, "
                                 "i.e. the sending server was not authorised by (or the signature did not validate "
                                 "against) the domain the message claims to be from."),
                 {source, key, word, label}),
          {as_written, worded(w, translatable("Forwarding and some mailing lists break SPF/DKIM legitimately - check the "
                                              "Received chain before concluding forgery."))}));
    } else if (word == "neutral" || word == "policy" || word == "softfail" || word == "permerror" || word == "temperror") {
      out.push_back(finding(kind, source, ThreatSeverity::Warning,
                            worded(w, translatable("{0} recorded {1}={2}. This is NOT a pass: the check either completed "
                                                   "inconclusively or could not complete at all, so {3} provides no "
                                                   "assurance about this sender."),
                                   {source, key, word, label}),
                            {as_written, worded(w, translatable("Inconclusive is not clean and not proof of forgery - it "
                                                                "means the check gave no answer."))}));
    } else {
      out.push_back(finding(kind, source, ThreatSeverity::Info,
                            worded(w, translatable("{0} recorded {1}={2}, a verdict this build does not classify. It has "
                                                   "NOT been interpreted as a pass."),
                                   {source, key, word}),
                            {worded(w, translatable("unrecognised verdict - read the raw header"))}));
    }
  }
}

// ---- 6: HELO against reverse DNS ----
void helo_mismatches(const HeaderBlock& block, Wording w, std::vector<StoredItem>& out) {
  const TransportFields& parsed = block.fields();
  std::vector<std::string> lines;
  // Counts Received fields in the order they stand in the block. It goes up before any hop is
  // skipped, so the number in the finding still points at the right field when earlier ones were
  // left out.
  std::size_t number = 0;
  for (const auto& [name, value] : parsed.fields) {
    if (name != "received") continue;
    // Two limits end the walk: the number of hops looked at, and the number of mismatches
    // collected, which keeps the finding text short for a very long chain.
    if (++number > kMaxHops) break;
    if (lines.size() >= kMismatchLines) break;
    // The name the relay announced against the name its address has, both
    // as the receiving side recorded them in the from clause's TCP-info; a
    // comment that is not TCP-info ("(unverified)") names no host.
    const ReceivedStamp& stamp = block.received(value);
    if (!stamp.from) continue;
    const std::string from = lower_ascii(stamp.from->word);
    std::string helo, looked_up;
    // Relays write the from clause in two ways. When the comment gives a separate HELO name, the
    // word after "from" serves as the looked-up name unless the comment also has a reverse-DNS
    // name. Otherwise that word is the HELO name itself, and only the comment can supply the other
    // side.
    if (stamp.helo) {
      helo = lower_ascii(*stamp.helo);
      looked_up = stamp.from_rdns ? lower_ascii(*stamp.from_rdns) : from;
    } else {
      helo = from;
      looked_up = stamp.from_rdns ? lower_ascii(*stamp.from_rdns) : std::string();
    }
    // The views refer to the two strings above, which live until the end of this round. Dots are
    // stripped because a fully qualified name may end in one and would otherwise differ from the
    // same name without it.
    std::string_view claimed = helo, rdns = looked_up;
    claimed = strip_chars(claimed, ".");
    rdns = strip_chars(rdns, ".");
    // A mismatch needs two names. A missing one is no evidence, and the same goes for "unknown" or
    // a bare IP address in the next test.
    if (claimed.empty() || rdns.empty()) continue;
    if (rdns == "unknown" || ip_literal(rdns) || ip_literal(claimed) || claimed == rdns) continue;
    // "mx1.example.com" and "out7.example.com" share "example.com" and are passed over;
    // "mx1.example.com" against "host.example.net" is reported.
    if (last_two_labels(claimed) == last_two_labels(rdns)) continue;
    lines.push_back(worded(w, translatable("hop {0}: claimed HELO '{1}' vs reverse-DNS '{2}'"),
                           {std::to_string(number), claimed, rdns}));
  }
  // All mismatches go into one finding, so a chain with several of them does not fill the list.
  if (lines.empty()) return;
  out.push_back(finding(
      worded(w, translatable("Mail routing")), "Received chain", ThreatSeverity::Warning,
      worded(w,
             translatable("A relay announced itself with a HELO name whose registrable domain differs from its "
                          "reverse-DNS name: {0}. This is worth checking, NOT proof of spoofing: shared hosting, cloud "
                          "egress pools and appliances that were never configured with a matching HELO produce the same "
                          "pattern every day."),
             {joined(lines, "; ")}),
      {worded(w, translatable("compared only the last two labels, so hostname churn within one domain is not counted "
                              "as a mismatch")),
       worded(w, translatable("SPF/DKIM verdicts above are the stronger evidence; use this as context"))}));
}

// ---- 7: sender identity and domains ----

std::string display_name_address(std::string_view name) {
  std::string token;
  auto check = [&]() -> std::optional<std::string> {
    const std::string_view t = strip_chars(token, "'.:[]");
    const std::size_t at = t.rfind('@');
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    const std::string_view after = t.substr(at + 1);
    // A token needs something before the last '@' and a dotted part after it, so "sales@home" is
    // not taken for an address. Finding a dot first proves that the part is not empty, which
    // front() relies on.
    if (after.find('.') == std::string_view::npos || after.front() == '.' || t.back() == '.') return std::nullopt;
    return lower_ascii(t);
  };
  // The loop runs one step past the end, so a token that reaches the end of the name is tested
  // too. On that step the end test comes first, and name[i] is not read.
  for (std::size_t i = 0; i <= name.size();) {
    const std::size_t ws = i < name.size() ? white_space_at(name, i) : 0;
    const bool sep = i == name.size() || ws || std::string_view("\"(),;<>").find(name[i]) != std::string_view::npos;
    if (sep) {
      if (!token.empty())
        if (auto c = check()) return *c;
      token.clear();
      // A white space character may take several bytes, so the position moves by the length
      // reported and not always by one.
      i += ws ? ws : 1;
    } else {
      token += name[i++];
    }
  }
  return {};
}

// Looks for the role's words as an unbroken run of whole words. "managing director" matches
// "deputy managing director" but not "director managing", and "hr" does not match inside "chris".
// Comparison is exact, so the role and the words must both be in normalised form.
bool role_matches(const std::vector<std::string>& words, std::string_view role) {
  std::vector<std::string> parts;
  std::string_view r = role;
  while (true) {
    const std::size_t sp = r.find(' ');
    parts.emplace_back(r.substr(0, sp));
    if (sp == std::string_view::npos) break;
    r.remove_prefix(sp + 1);
  }
  if (parts.size() > words.size()) return false;
  for (std::size_t i = 0; i + parts.size() <= words.size(); ++i)
    if (std::equal(parts.begin(), parts.end(), words.begin() + static_cast<std::ptrdiff_t>(i))) return true;
  return false;
}

// Tests a domain label by label, since scripts are mixed within a label and not across dots: a
// Cyrillic label before ".com" is no mix. Each label adds at most one finding, and empty labels
// between two dots are passed over.
void label_checks(const std::string& d, const std::string& location, Wording w, std::vector<StoredItem>& out) {
  std::string_view rest = d;
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string label(rest.substr(0, dot));
    if (!label.empty()) {
      if (label.size() >= 4 && label.starts_with("xn--")) {
        out.push_back(finding(
            worded(w, translatable("Punycode domain")), location, ThreatSeverity::Warning,
            worded(w,
                   translatable("Domain '{0}' contains the internationalised label '{1}'. This build does NOT decode "
                                "punycode, so what the label renders as in a mail client is UNVERIFIED here - it may be "
                                "an ordinary non-English domain or a visual copy of a brand. Decode it before drawing a "
                                "conclusion."),
                   {d, label}),
            {worded(w, translatable("not decoded by this build - unverified either way")),
             worded(w, translatable("IDN labels are legitimate in most of the world"))}));
      } else {
        // Digits, hyphens and accented Latin letters set none of these flags. A label of Cyrillic
        // letters and digits therefore counts as non-Latin and not as mixed.
        bool latin = false, greek = false, cyrillic = false;
        std::string foreign;
        for (std::uint32_t c : code_points(label)) {
          if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) latin = true;
          else if ((c >= 0x370 && c <= 0x3FF) || (c >= 0x1F00 && c <= 0x1FFF)) greek = true;
          else if (c >= 0x400 && c <= 0x52F) cyrillic = true;
          // Greek and Cyrillic are neighbours in Unicode, so 0x370 to 0x52F spans both; 0x1F00 to
          // 0x1FFF is extended Greek. The letters are collected to show the reader which ones are
          // out of place.
          if ((c >= 0x370 && c <= 0x52F) || (c >= 0x1F00 && c <= 0x1FFF)) foreign += utf8_of(c);
        }
        // One foreign letter among Latin ones is enough: "exаmple" with 0x430 for its "a" sets
        // both latin and cyrillic. If Greek and Cyrillic both occur, the text names Cyrillic.
        if (latin && (greek || cyrillic)) {
          const std::string script = worded(w, cyrillic ? translatable("Cyrillic") : translatable("Greek"));
          out.push_back(finding(
              worded(w, translatable("Mixed-script domain")), location, ThreatSeverity::Critical,
              worded(w,
                     translatable("Domain label '{0}' in '{1}' mixes Latin letters with {2} characters ({3}). {2} "
                                  "letters such as a e o p c x are rendered identically to their Latin counterparts, so "
                                  "this label can be a pixel-perfect copy of a different domain while resolving "
                                  "somewhere else. Mixing scripts inside a single label has no legitimate use."),
                     {label, d, script, foreign}),
              {worded(w, translatable("non-Latin characters found in the label: {0}"), {foreign}),
               worded(w, translatable("detected by unicode range, no DNS lookup involved"))}));
        } else if (greek || cyrillic) {
          // Reached without any ASCII letter in the label, so there is no mix with Latin to warn
          // about.
          out.push_back(finding(worded(w, translatable("Non-Latin domain")), location, ThreatSeverity::Info,
                                worded(w,
                                       translatable("Domain label '{0}' in '{1}' is written entirely in a non-Latin "
                                                    "script. That is legitimate and common outside English-speaking "
                                                    "regions; it is noted only because such a label can visually "
                                                    "resemble a Latin one."),
                                       {label, d}),
                                {worded(w, translatable("not mixed-script - recorded for context only"))}));
        }
      }
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
}

// Compares one domain with the known ones and adds at most one finding. A match of lookalike keys
// ranks above a small edit distance, and the nearest known domain is named.
void lookalike_check(const std::string& d, const std::string& location, const std::vector<std::string>& known,
                     Wording w, std::vector<StoredItem>& out) {
  // A known domain, or one below it, ends the check before any comparison. Otherwise two regular
  // correspondents with similar names would be reported as imitations of each other.
  for (const auto& k : known)
    if (!k.empty() && (d == k || (d.size() > k.size() + 1 && d.ends_with(k) && d[d.size() - k.size() - 1] == '.')))
      return;
  const auto dc = code_points(d);
  // The edit distance costs the product of both lengths, so overlong domains are left out here and
  // overlong known ones in the loop.
  if (dc.size() > 64) return;
  const std::string dkey = lookalike_key(d);
  const std::string* best = nullptr;
  // Starts one above the largest distance accepted below, so the first candidate at 1 or 2
  // replaces it.
  std::size_t best_distance = 3;
  for (const auto& k : known) {
    const auto kc = code_points(k);
    // Very short domains lie within an edit or two of many unrelated ones, so they are not used as
    // models, for the key comparison either.
    if (kc.size() < 5 || kc.size() > 64) continue;
    // "exarnple.com" and "example.com" both give the key "exampie.com". This returns at once and
    // overrides a candidate from an earlier round, because edit-distance findings are not added
    // until the loop is over.
    if (dkey == lookalike_key(k)) {
      out.push_back(finding(
          worded(w, translatable("Lookalike domain")), location, ThreatSeverity::Critical,
          worded(w,
                 translatable("Domain '{0}' is not '{1}', but becomes identical to it once the standard look-alike "
                              "substitutions are undone (1/l/i, 0/o, 5/s, rn->m, vv->w): both normalise to '{2}'. '{1}' "
                              "is a domain this archive corresponds with regularly, so a reader skimming the address "
                              "would not notice the swap."),
                 {d, k, dkey}),
          {worded(w, translatable("compared '{0}' against known domain '{1}'"), {d, k}),
           worded(w, translatable("swapping a digit for a look-alike letter (examp1e.com for example.com) is the "
                                  "textbook typosquat"))}));
      return;
    }
    const std::size_t dist = levenshtein(dc, kc);
    // Two edits count only against a known domain of at least eight code points, where they are a
    // small part of the name. The strict comparison keeps the earlier entry on a tie, so the order
    // of the known list matters.
    if ((dist == 1 || (dist == 2 && kc.size() >= 8)) && dist < best_distance) {
      best_distance = dist;
      // Points into the caller's list, which stays unchanged for the whole call.
      best = &k;
    }
  }
  if (!best) return;
  if (best_distance == 1) {
    out.push_back(finding(worded(w, translatable("Lookalike domain")), location, ThreatSeverity::Critical,
                          worded(w,
                                 translatable("Domain '{0}' differs from '{1}' by a single character (Levenshtein "
                                              "distance 1). '{1}' is a domain this archive corresponds with, so a "
                                              "one-character variant is far more likely to be a deliberate imitation "
                                              "than a coincidence."),
                                 {d, *best}),
                          {worded(w, translatable("edit distance 1 between '{0}' and '{1}'"), {d, *best}),
                           worded(w, translatable("check whether the two domains have ever both appeared legitimately"))}));
  } else {
    out.push_back(finding(worded(w, translatable("Lookalike domain")), location, ThreatSeverity::Warning,
                          worded(w,
                                 translatable("Domain '{0}' is within Levenshtein distance {1} of '{2}', a domain this "
                                              "archive corresponds with. Two edits is close enough to be worth a look and "
                                              "loose enough to happen by chance between unrelated companies - confirm "
                                              "before treating it as imitation."),
                                 {d, "2", *best}),
                          {worded(w, translatable("edit distance {0} between '{1}' and '{2}'"), {"2", d, *best}),
                           worded(w, translatable("distance 2 is suggestive, not conclusive"))}));
  }
}

// Compares what the message says about its sender with itself and with the internal lists. Missing
// fields switch off the checks that need them, so an absent Reply-To or Sender never counts as a
// mismatch.
void sender_checks(const HeaderAnalysisInput& in, const InternalDomains& internal, Wording w,
                   std::vector<StoredItem>& out) {
  const std::string from_addr = normalize_address(in.from_address);
  const std::string from_domain = address_domain(in.from_address);
  const std::string display = normalize_display_name(in.from_name);
  const std::string raw_display(trim(in.from_name));
  const std::string joined_domains = joined(internal.domains, ", ");
  // A sender is external only when both sides are known. With no internal domains or no From
  // domain this stays false, and the display-name checks below are skipped instead of treating
  // everyone as an outsider.
  const bool external = !from_domain.empty() && !internal.domains.empty() && !internal_domain(internal, from_domain);
  // 1. Scope.
  if (internal.domains.empty() && !display.empty())
    out.push_back(finding(worded(w, translatable("Impersonation check limited")), "From", ThreatSeverity::Info,
                          worded(w, translatable("No internal domains are known for this archive, so display-name "
                                                 "impersonation of the archive owner's own staff could NOT be tested. "
                                                 "Absence of an impersonation finding below does not mean none is "
                                                 "present.")),
                          {worded(w, translatable("scope limitation, not a result"))}));
  // 2. An address inside the display name.
  if (const std::string candidate = display_name_address(in.from_name); !candidate.empty() && !from_addr.empty() &&
                                                                         candidate != from_addr)
    out.push_back(finding(
        worded(w, translatable("Address in display name")), "From", ThreatSeverity::Critical,
        worded(w,
               translatable("The From display name contains the address '{0}', which is NOT the address the message "
                            "was actually sent from ('{1}'). Mail clients that show only the display name will present "
                            "'{0}' to the reader. Evidence: display name as stored is \"{2}\"."),
               {candidate, from_addr, raw_display}),
        {worded(w, translatable("the two addresses differ; compare them in the raw From header")),
         worded(w, translatable("no legitimate sender needs a second address inside the display name"))}));
  // 3. Display-name impersonation.
  if (external && !display.empty()) {
    const auto words = name_words(display);
    bool matched = false;
    for (const auto& n : internal.names) {
      bool same = display == n;
      // Sorting both word lists makes "doe john" equal "john doe". A single word has no other
      // order, so it matches only by the plain comparison above. The words are sorted in a copy,
      // because the role check needs them in their written order.
      if (!same && words.size() >= 2) {
        auto other = name_words(normalize_display_name(n));
        if (other.size() == words.size()) {
          auto a = words;
          std::sort(a.begin(), a.end());
          std::sort(other.begin(), other.end());
          same = a == other;
        }
      }
      if (!same) continue;
      out.push_back(finding(
          worded(w, translatable("Display-name impersonation")), "From", ThreatSeverity::Critical,
          worded(w,
                 translatable("Display name \"{0}\" matches the internal party '{1}' seen elsewhere in this archive, "
                              "but the message was sent from '{2}' on domain '{3}', which is not one of the internal "
                              "domains ({4}). Evidence: name compared after case and word-order normalisation."),
                 {raw_display, n, from_addr, from_domain, joined_domains}),
          {worded(w, translatable("classic business-email-compromise pattern (right name, wrong domain)")),
           worded(w, translatable("a genuine staff member using a personal account produces the same pattern - "
                                  "confirm with the custodian"))}));
      // Stops at the first internal name that matches and keeps the role check from adding a
      // second impersonation finding for the same display name.
      matched = true;
      break;
    }
    if (!matched) {
      static constexpr std::string_view kRoles[] = {"ceo", "cfo", "president", "chairman", "managing director",
                                                    "accounts payable", "payroll", "hr", "it helpdesk", "it support"};
      // Roles are tried in list order and the first match ends the loop, so "president and ceo" is
      // reported for "ceo", which comes earlier in the list.
      for (std::string_view role : kRoles) {
        if (!role_matches(words, role)) continue;
        out.push_back(finding(
            worded(w, translatable("Display-name impersonation")), "From", ThreatSeverity::Critical,
            worded(w,
                   translatable("Display name \"{0}\" claims the role '{1}', but the message came from '{2}' on "
                                "external domain '{3}' (internal domains: {4}). Role names in the display name are how "
                                "payment-redirection fraud gets a reader to act without checking the address."),
                   {raw_display, role, from_addr, from_domain, joined_domains}),
            {worded(w, translatable("matched role token: '{0}'"), {role}),
             worded(w, translatable("an outside firm genuinely called e.g. 'Payroll Services' would look the same - "
                                    "check who the domain belongs to"))}));
        break;
      }
    }
  }
  // 4. Reply-To.
  if (const std::string reply_domain = address_domain(in.reply_to);
      !reply_domain.empty() && !from_domain.empty() && reply_domain != from_domain)
    out.push_back(finding(
        worded(w, translatable("Reply-To domain mismatch")), "Reply-To", ThreatSeverity::Warning,
        worded(w,
               translatable("Replies to this message would go to '{0}' on domain '{1}', not to the sending domain "
                            "'{2}'. This has ordinary legitimate uses - mailing lists, ticketing systems, shared "
                            "mailboxes and marketing platforms all set Reply-To elsewhere - so treat it as context "
                            "rather than a finding on its own."),
               {normalize_address(in.reply_to), reply_domain, from_domain}),
        {worded(w, translatable("significant mainly when combined with an authentication failure or a lookalike "
                                "domain"))}));
  // 5. Sender.
  if (const std::string sender_domain = address_domain(in.sender);
      !sender_domain.empty() && !from_domain.empty() && sender_domain != from_domain)
    out.push_back(finding(worded(w, translatable("Sender / From mismatch")), "Sender", ThreatSeverity::Info,
                          worded(w,
                                 translatable("The envelope/Sender address is on '{0}' while From is on '{1}'. Delegated "
                                              "send-on-behalf-of, mailing lists and bulk platforms all produce this "
                                              "legitimately; it is recorded for context."),
                                 {sender_domain, from_domain}),
                          {worded(w, translatable("context only"))}));
  // 6. Domains.
  std::vector<std::pair<std::string, std::string>> listed;
  // The order decides the location shown: when From and Reply-To share a domain, it is checked
  // once and listed under From.
  const std::pair<std::string_view, const char*> slots[] = {
      {in.from_address, "From"}, {in.reply_to, "Reply-To"}, {in.sender, "Sender"}};
  for (const auto& [address, location] : slots) {
    const std::string d = address_domain(address);
    if (d.empty() || std::any_of(listed.begin(), listed.end(), [&](const auto& l) { return l.first == d; })) continue;
    listed.emplace_back(d, location);
  }
  // Internal domains go in before correspondents, so they win when lookalike_check finds two at
  // the same distance. A domain in both lists is entered once.
  std::vector<std::string> known;
  for (const auto* list : {&internal.domains, &internal.correspondents})
    for (const auto& k : *list)
      if (std::find(known.begin(), known.end(), k) == known.end()) known.push_back(k);
  for (const auto& [d, location] : listed) {
    label_checks(d, location, w, out);
    lookalike_check(d, location, known, w, out);
  }
}

}  // namespace

// The comparison is exact, so callers must pass a lower-case domain without a host part in front.
// infer_internal_domains uses it to keep shared mail providers from being taken for the archive
// owner's domain.
bool is_consumer_mail_domain(std::string_view d) {
  static constexpr std::string_view kConsumer[] = {
      "gmail.com",   "googlemail.com", "yahoo.com", "yahoo.co.uk", "outlook.com", "hotmail.com", "live.com",
      "msn.com",     "aol.com",        "icloud.com", "me.com",     "mac.com",     "mail.com",    "gmx.com",
      "gmx.de",      "web.de",         "yandex.ru", "mail.ru",     "protonmail.com", "proton.me", "zoho.com"};
  return std::find(std::begin(kConsumer), std::end(kConsumer), d) != std::end(kConsumer);
}

// Reduces a domain to a form in which characters that look alike are the same. "c0rn5.example"
// becomes "c0m5.example" once the pair is replaced and then "coms.exampie". The key has meaning
// only next to another key made here.
std::string lookalike_key(std::string_view domain) {
  const std::string lower = lower_ascii(domain);
  // Scans from left to right and does not look again at what it has written, so "vvv" becomes
  // "wv".
  auto replace_all = [](const std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
      if (s.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
      } else {
        out += s[i++];
      }
    }
    return out;
  };
  std::string k = replace_all(replace_all(lower, "rn", "m"), "vv", "w");
  // The digit 1 and the letter l both turn into i, so the three match whichever was typed. Pairs
  // are replaced beforehand on lower-case text, so "RN" is folded as well.
  for (char& c : k) {
    if (c == '0') c = 'o';
    else if (c == '1' || c == 'l') c = 'i';
    else if (c == '5') c = 's';
  }
  return k;
}

// Guesses from the addresses seen which domain is the archive's own, who writes often, and which
// names belong to the inside. The two input lists run in parallel: names[i] belongs to
// addresses[i].
InternalDomains infer_internal_domains(const std::vector<std::string>& addresses, const std::vector<std::string>& names) {
  InternalDomains out;
  std::vector<std::pair<std::string, std::size_t>> counts;
  for (const auto& a : addresses) {
    const std::string d = address_domain(a);
    if (d.empty()) continue;
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == d; });
    if (it == counts.end()) counts.emplace_back(d, 1);
    else ++it->second;
  }
  // The most frequent domain comes first, and equal counts are ordered by name, so the outcome
  // does not depend on the order of the messages.
  std::sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  // Only the most frequent domain that is not a consumer provider can become internal; the break
  // at the end of the body stops after it. The inner loop finds the runner-up, again passing over
  // providers, and leaves next at 0 when there is none.
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (is_consumer_mail_domain(counts[i].first)) continue;
    std::size_t next = 0;
    for (std::size_t j = i + 1; j < counts.size(); ++j)
      if (!is_consumer_mail_domain(counts[j].first)) {
        next = counts[j].second;
        break;
      }
    // The leader must be seen at least twice and at least twice as often as the runner-up. Counts
    // of 10 and 4 pass, since 10 is not below 8; counts of 10 and 6 fail, and no internal domain
    // is set.
    if (counts[i].second >= 2 && counts[i].second >= 2 * next) out.domains.push_back(counts[i].first);
    break;
  }
  // Takes domains seen three times or more, consumer providers and the internal domain included.
  // As the counts are sorted, the cap drops the rarest.
  for (const auto& [d, n] : counts)
    if (n > 2 && out.correspondents.size() < kMaxCorrespondents) out.correspondents.push_back(d);
  // Has to follow the choice of the domain, because internal_domain reads the result being built.
  // If it is empty, no name is kept. The shorter input list ends the loop.
  for (std::size_t i = 0; i < addresses.size() && i < names.size(); ++i) {
    const std::string n = normalize_display_name(names[i]);
    // A display name with an '@' is most likely an address repeated as a name and would say
    // nothing about a person.
    if (n.empty() || n.find('@') != std::string::npos) continue;
    if (!internal_domain(out, address_domain(addresses[i]))) continue;
    if (out.names.size() >= kMaxNames) break;
    if (std::find(out.names.begin(), out.names.end(), n) == out.names.end()) out.names.push_back(n);
  }
  return out;
}

namespace {

// Every finding, in the order the checks append them, worded by `w`.
std::vector<StoredItem> collect_findings(const HeaderBlock& block, const HeaderAnalysisInput& in,
                                         const InternalDomains& internal, Wording w) {
  std::vector<StoredItem> out;
  const TransportFields& parsed = block.fields();
  // 2. Parse limits.
  for (const auto& note : transport_notes(parsed, w))
    out.push_back(finding(worded(w, translatable("Header parsing limit")), "PR_TRANSPORT_MESSAGE_HEADERS",
                          ThreatSeverity::Info, note,
                          {worded(w, translatable("Part of the header block was not examined - treat the "
                                                  "authentication result below as partial, not complete."))}));
  // 3. Gateway verdicts.
  const std::size_t before = out.size();
  // Taken after the parse notes are added, so verdicts tells only whether gateway_verdicts itself
  // produced something.
  bool dkim_word = false;
  gateway_verdicts(parsed, w, out, dkim_word);
  const bool verdicts = out.size() > before;
  // 4. Unverified signature, or nothing evaluated at all.
  const bool signature = std::any_of(parsed.fields.begin(), parsed.fields.end(),
                                     [](const auto& f) { return f.first == "dkim-signature"; });
  // An unverified signature is reported even when SPF or DMARC has a verdict. It also takes the
  // place of the "not evaluated" finding, so a block with a signature and no verdicts gets one of
  // the two and not both.
  if (signature && !dkim_word) {
    out.push_back(finding(worded(w, translatable("DKIM signature unverified")), "DKIM-Signature", ThreatSeverity::Info,
                          worded(w, translatable("A DKIM-Signature header is present but no gateway verdict for it was "
                                                 "retained, and this tool does not perform DNS lookups or cryptographic "
                                                 "verification. The signature's VALIDITY is therefore UNKNOWN - its "
                                                 "presence alone proves nothing.")),
                          {worded(w, translatable("a signature can be present and invalid; only a verifier can tell"))}));
  } else if (!verdicts) {
    out.push_back(finding(
        worded(w, translatable("Authentication not evaluated")), "PR_TRANSPORT_MESSAGE_HEADERS", ThreatSeverity::Info,
        parsed.fields.empty()
            ? worded(w, translatable("No internet headers were retained for this message (PR_TRANSPORT_MESSAGE_HEADERS "
                                     "is empty - normal for internally delivered Exchange items and Sent Items). SPF, "
                                     "DKIM and DMARC could NOT be evaluated. This message is UNAUTHENTICATED-UNKNOWN, "
                                     "which is not the same as authenticated and not the same as failed."))
            : worded(w,
                     translatable("{0} header fields were parsed and none of Authentication-Results, Received-SPF or "
                                  "DKIM-Signature is among them. SPF, DKIM and DMARC could NOT be evaluated for this "
                                  "message. This is UNKNOWN, not a pass and not a failure."),
                     {std::to_string(parsed.fields.size())}),
        {worded(w, translatable("absence of authentication headers is NOT an authentication pass")),
         worded(w, translatable("pre-DMARC-era mail and internal delivery both look like this"))}));
  }
  // 5 and 6. The Received chain.
  if (parsed.received_count > 0) {
    if (parsed.received_count > kLongChain)
      out.push_back(finding(
          worded(w, translatable("Mail routing")), "Received chain", ThreatSeverity::Warning,
          worded(w,
                 translatable("{0} Received hops. Ordinary delivery, even through a gateway and a mailing list, is "
                              "well under {1}. A chain this long is characteristic of relay laundering, but long "
                              "legitimate chains do exist (nested lists, multi-tenant filtering) - read the chain "
                              "before concluding anything."),
                 {std::to_string(parsed.received_count), std::to_string(kLongChain)}),
          {worded(w, translatable("hop count only; no hop was itself judged malicious"))}));
    // Runs for short chains as well, since one odd relay name is of interest whatever the number
    // of hops.
    helo_mismatches(block, w, out);
  }
  // 7. Who the message claims to be from.
  sender_checks(in, internal, w, out);
  return out;
}

}  // namespace

std::vector<StoredItem> analyze_message_headers(const HeaderAnalysisInput& in, const InternalDomains& internal,
                                                Wording w) {
  // The temporary block lives until the inner call returns, and the findings hold their own
  // strings, so nothing in the result refers back to it. A caller that already has a parsed block
  // should use the other overload and avoid a second parse.
  return analyze_message_headers(HeaderBlock(in.headers), in, internal, w);
}

// Collects the findings and then puts them in an order that does not change with the interface
// language.
std::vector<StoredItem> analyze_message_headers(const HeaderBlock& block, const HeaderAnalysisInput& in,
                                                const InternalDomains& internal, Wording w) {
  std::vector<StoredItem> out = collect_findings(block, in, internal, w);
  // 8. Critical first, then by title. The order is the English record's in
  // every language: a worded list is ordered by the English titles (the
  // block is read once for both).
  std::vector<StoredItem> english_titles;
  // A second English run is needed only when the wording is another language and there are at
  // least two items to order. In the other cases the titles already in out serve as keys.
  if (w && w != &english && out.size() > 1) english_titles = collect_findings(block, in, internal, english);
  // Item i in keys must be the same finding as item i in out. The checks may therefore use the
  // wording for text only, and never to decide whether or in what order a finding is added.
  const std::vector<StoredItem>& keys = english_titles.empty() ? out : english_titles;
  // Positions are sorted instead of the items, because the titles compared may be in a different
  // list from the items to be moved.
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Higher severity numbers come first, then titles in byte order. The sort is stable, so findings
  // with the same severity and title, such as two lookalike domains, stay in the order the checks
  // added them.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (keys[a].severity != keys[b].severity) return keys[a].severity > keys[b].severity;
    return keys[a].kind < keys[b].kind;
  });
  std::vector<StoredItem> sorted;
  sorted.reserve(out.size());
  // Moving has to wait until the sort is done: keys may be out itself, and a moved item would no
  // longer have its title to compare.
  for (std::size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

}  // namespace halvoren::mail_headers
