/*
 * Turns a raw header block into logical lines, header values, Received hops, the origin host and
 * authentication verdicts. parse_header_block unfolds the text, and the whole-block readers take
 * its result from HeaderBlock::lines(), so a block handed to several of them is unfolded once. The
 * overloads that take text wrap it in a temporary HeaderBlock and return results that own their
 * strings. Received lines are recognized by received_text and read by hop_of_line, which uses the
 * block's stored stamps when it is given a block. explain_authentication finds its header through
 * header_values, then reads it clause by clause.
 */
#include "src/mail_headers/block.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/uicore/translate.hpp"
#include "src/mail_headers/header_block.hpp"
#include "src/mail_headers/received.hpp"
#include "src/mail_headers/text.hpp"

namespace halvoren::mail_headers {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string unquote_word(std::string_view w) { return std::string(strip_chars(w, "\"<>")); }

}  // namespace

// A line that starts with a space or tab joins the logical line before it, with one space in place
// of its indent: "Subject: a\r\n\t b" becomes "Subject: a b". An empty line ends the current
// logical line but not the reading, so headers after it are returned too.
std::vector<std::string> parse_header_block(std::string_view headers) {
  headers = cut_utf8(headers, kMaxBlockBytes);
  std::vector<std::string> out;
  std::string current;
  // Stores the finished logical line, or drops it once kMaxLines are held. The clear is needed
  // even after the move, because a moved-from string has no specified content and the fold test
  // below relies on `current` being empty.
  auto emit = [&] {
    if (!current.empty() && out.size() < kMaxLines) out.push_back(std::move(current));
    current.clear();
  };
  std::size_t pos = 0;
  while (pos < headers.size()) {
    const std::size_t eol = headers.find('\n', pos);
    std::string_view line = headers.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? headers.size() : eol + 1;
    // A "\r" belongs to the line ending only when a "\n" follows; a last line without "\n" keeps
    // its "\r".
    if (eol != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      // With `current` empty, an indented line right after this one starts a logical line of its
      // own and keeps its indent, which is why the readers trim the start of each line.
      emit();
    } else if ((line.front() == ' ' || line.front() == '\t') && !current.empty()) {
      current += ' ';
      current += trim_start(line);
    } else {
      emit();
      current = line;
    }
    // A line is stored only when the next one starts or an empty line ends it, so the last one
    // allowed already has its folds. A line begun after it is dropped by the final emit.
    if (out.size() >= kMaxLines) break;
  }
  emit();
  return out;
}

std::optional<std::string> header_values(std::string_view headers, std::string_view lower_name) {
  return header_values(HeaderBlock(headers), lower_name);
}

std::optional<std::string> header_values(const HeaderBlock& block, std::string_view lower_name) {
  for (const std::string& l : block.lines()) {
    const std::string_view line = trim_start(l);
    // The size test must come first to keep the index in range. The colon has to follow the name
    // directly: "Subject : x" does not match "subject", although split_header_block lists it under
    // the name "Subject".
    if (line.size() <= lower_name.size() || line[lower_name.size()] != ':') continue;
    if (lower_ascii(line.substr(0, lower_name.size())) != lower_name) continue;
    const std::string_view v = trim(line.substr(lower_name.size() + 1));
    if (!v.empty()) return std::string(v);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> split_header_block(std::string_view headers) {
  return split_header_block(HeaderBlock(headers));
}

// Splits at the first colon, so "X-Note: a:b" gives the value "a:b". Repeated names stay separate
// pairs in block order, an empty value is kept, and a line without a colon is left out.
std::vector<std::pair<std::string, std::string>> split_header_block(const HeaderBlock& block) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& l : block.lines()) {
    const std::string_view line = trim_start(l);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return out;
}

namespace {

// The result is a view into the caller's line, which must outlive it. The nine characters compared
// include the colon, so "Received-SPF:" is not taken for a Received header.
std::optional<std::string_view> received_text(std::string_view line) {
  line = trim_start(line);
  if (line.size() < 9 || lower_ascii(line.substr(0, 9)) != "received:") return std::nullopt;
  return line;
}

}  // namespace

std::optional<std::string> received_line(std::string_view line) {
  if (const auto text = received_text(line)) return std::string(*text);
  return std::nullopt;
}

std::optional<std::string> first_ipv4_in(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_digit(text[i]) && text[i] != '.') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && (is_digit(text[j]) || text[j] == '.')) ++j;
    const std::string_view run = text.substr(i, j - i);
    if (std::count(run.begin(), run.end(), '.') == 3 && dotted_ipv4(run)) return std::string(run);
    i = j;
  }
  return std::nullopt;
}

// The second part begins at the white space itself and is not trimmed; it is empty when the text
// is a single word.
std::pair<std::string, std::string> split_first_word(std::string_view text) {
  const std::size_t ws = find_white_space(text);
  if (ws == std::string_view::npos) return {std::string(trim(text)), std::string()};
  return {std::string(trim(text.substr(0, ws))), std::string(text.substr(ws))};
}

namespace {

// `block`, when given, reads the value (once for all its readers).
ReceivedHop hop_of_line(std::string_view line, const HeaderBlock* block) {
  ReceivedHop hop;
  hop.raw = std::string(trim_start(line));
  // `raw` and `value` are views into hop.raw, so hop.raw must not change until the stamp has been
  // read.
  const std::string_view raw = hop.raw;
  const std::size_t colon = raw.find(':');
  const std::string_view value = trim(colon == std::string_view::npos ? raw : raw.substr(colon + 1));
  std::optional<ReceivedStamp> own;
  // Both branches are lvalues, so nothing is copied: the reference points either into the block's
  // stored stamps or into `own`, which keeps a locally parsed stamp alive until the hop is filled.
  const ReceivedStamp& stamp = block ? block->received(value) : own.emplace(parse_received(value));
  // The stamp keeps quotes and angle brackets as written; they are removed here. A word made of
  // nothing else, such as "<>", counts as absent.
  auto word = [](const std::optional<ReceivedClause>& c) -> std::optional<std::string> {
    if (!c) return std::nullopt;
    std::string w = unquote_word(c->word);
    if (w.empty()) return std::nullopt;
    return w;
  };
  hop.from = word(stamp.from);
  hop.from_rdns = stamp.from_rdns;
  hop.from_ip = stamp.from_ip;
  hop.by = word(stamp.by);
  // The via clause is used only when there is no with clause at all. A with clause whose word
  // comes out empty leaves the field unset.
  hop.with = stamp.with ? word(stamp.with) : word(stamp.via);
  hop.date = stamp.date;
  return hop;
}

}  // namespace

ReceivedHop received_hop(std::string_view line) { return hop_of_line(line, nullptr); }

std::vector<ReceivedHop> received_hops(std::string_view headers) { return received_hops(HeaderBlock(headers)); }

std::vector<ReceivedHop> received_hops(const HeaderBlock& block) {
  std::vector<ReceivedHop> hops;
  for (const std::string& l : block.lines()) {
    // Only Received lines count towards the limit. With 70 of them the topmost 64 are kept and the
    // 6 at the bottom are left out.
    if (hops.size() >= kMaxHops) break;
    if (const auto line = received_text(l)) hops.push_back(hop_of_line(*line, &block));
  }
  // Servers add their Received header at the top, so block order is newest first and has to be
  // turned round.
  std::reverse(hops.begin(), hops.end());
  return hops;
}

OriginHost received_from_host(std::string_view headers) { return received_from_host(HeaderBlock(headers)); }

// Picks the same line that received_hops would put first, the last of the topmost kMaxHops, but
// parses only that one. Without a Received line both fields stay unset.
OriginHost received_from_host(const HeaderBlock& block) {
  OriginHost o;
  std::optional<std::string_view> last;
  std::size_t seen = 0;
  for (const std::string& l : block.lines()) {
    if (const auto line = received_text(l); line && seen < kMaxHops) {
      last = line;
      ++seen;
    }
  }
  if (!last) return o;
  const ReceivedHop hop = hop_of_line(*last, &block);
  o.ip = hop.from_ip;
  o.host = hop.from;
  return o;
}

// ---- Authentication-Results ----

std::string_view auth_result_word(AuthResult r) {
  // There is no default case, so a compiler can warn when an enumerator is added; the return below
  // covers values outside the enum.
  switch (r) {
    case AuthResult::Pass: return "pass";
    case AuthResult::Fail: return "fail";
    case AuthResult::SoftFail: return "softfail";
    case AuthResult::Neutral: return "neutral";
    case AuthResult::None: return "none";
    case AuthResult::TempError: return "temperror";
    case AuthResult::PermError: return "permerror";
  }
  return "none";
}

// Looks only at the first place `key` occurs. The word runs up to white space, "(", "," or ";", so
// "spf=pass (ok)" gives "pass". It is compared whole: "passed" gives nullopt, not Pass. "policy"
// reads as PermError, so auth_result_word turns it back into "permerror".
std::optional<AuthResult> auth_result_after(std::string_view clause, std::string_view key) {
  const std::size_t at = clause.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view after = clause.substr(at + key.size());
  std::size_t end = 0;
  while (end < after.size() && !white_space_at(after, end) && after[end] != '(' && after[end] != ',' && after[end] != ';')
    ++end;
  const std::string_view word = trim(after.substr(0, end));
  struct Word {
    std::string_view text;
    AuthResult result;
  };
  static constexpr Word kWords[] = {{"pass", AuthResult::Pass},           {"fail", AuthResult::Fail},
                                    {"softfail", AuthResult::SoftFail},   {"neutral", AuthResult::Neutral},
                                    {"none", AuthResult::None},           {"temperror", AuthResult::TempError},
                                    {"permerror", AuthResult::PermError}, {"policy", AuthResult::PermError}};
  for (const Word& w : kWords)
    if (word == w.text) return w.result;
  return std::nullopt;
}

std::string auth_explanation(std::string_view mechanism, AuthResult r, const std::optional<std::string>& domain,
                             Wording w) {
  // Only the DKIM Pass and Fail sentences use `d`. The fallback phrase is worded by `w` too, so
  // that it fits the sentence it is put into.
  const std::string d = domain ? *domain : worded(w, uicore::translatable("the sending domain"));
  // A mechanism other than "SPF" or "DKIM" gets the DMARC sentences. The match is exact and upper
  // case.
  if (mechanism == "SPF") {
    switch (r) {
      case AuthResult::Pass: return worded(w, uicore::translatable("The sending mail server is authorized to send for this domain (sender's published list of allowed servers includes the source IP)."));
      case AuthResult::Fail: return worded(w, uicore::translatable("The sending mail server is NOT authorized for this domain. The message likely came from an impersonator or relay."));
      case AuthResult::SoftFail: return worded(w, uicore::translatable("The sending server is probably not authorized; the domain owner is still testing their policy."));
      case AuthResult::Neutral: return worded(w, uicore::translatable("The domain owner explicitly takes no position on whether this server is authorized."));
      case AuthResult::None: return worded(w, uicore::translatable("The sender's domain has not published an SPF record; nothing was checked."));
      case AuthResult::TempError: return worded(w, uicore::translatable("A temporary DNS lookup error stopped SPF verification (transient)."));
      case AuthResult::PermError: return worded(w, uicore::translatable("The sender's SPF record is malformed and could not be evaluated."));
    }
  } else if (mechanism == "DKIM") {
    switch (r) {
      case AuthResult::Pass: return worded(w, uicore::translatable("The message body was cryptographically signed by {0} and the signature verified. The body has not been altered in transit."), {d});
      case AuthResult::Fail: return worded(w, uicore::translatable("A DKIM signature was present (purportedly from {0}) but did NOT verify. The body was altered in transit, or the signature was forged."), {d});
      case AuthResult::SoftFail: return worded(w, uicore::translatable("DKIM soft-fail result; treat with the same suspicion as Fail."));
      case AuthResult::Neutral: return worded(w, uicore::translatable("DKIM result is neutral; signature was present but produced an inconclusive result."));
      case AuthResult::None: return worded(w, uicore::translatable("The message was not signed with DKIM. Body integrity cannot be confirmed cryptographically."));
      case AuthResult::TempError: return worded(w, uicore::translatable("A temporary error stopped DKIM verification (transient)."));
      case AuthResult::PermError: return worded(w, uicore::translatable("DKIM signature is malformed or unverifiable due to a configuration error."));
    }
  } else {
    switch (r) {
      case AuthResult::Pass: return worded(w, uicore::translatable("The sender's DMARC policy was satisfied: SPF and/or DKIM passed AND aligned with the From: domain."));
      case AuthResult::Fail: return worded(w, uicore::translatable("The sender's DMARC policy was NOT satisfied. SPF/DKIM either failed or did not align with the From: domain. The sender is publishing alignment requirements that this message did not meet."));
      case AuthResult::SoftFail: return worded(w, uicore::translatable("DMARC soft-fail; treat with the same suspicion as Fail."));
      case AuthResult::Neutral: return worded(w, uicore::translatable("DMARC result is neutral."));
      case AuthResult::None: return worded(w, uicore::translatable("The sender's domain has not published a DMARC policy; alignment was not checked."));
      case AuthResult::TempError: return worded(w, uicore::translatable("A temporary error stopped DMARC verification."));
      case AuthResult::PermError: return worded(w, uicore::translatable("DMARC record is malformed."));
    }
  }
  return {};
}

AuthVerdicts explain_authentication(std::string_view headers) { return explain_authentication(HeaderBlock(headers)); }

AuthVerdicts explain_authentication(const HeaderBlock& block) {
  AuthVerdicts out;
  const auto value = header_values(block, "authentication-results");
  if (!value) return out;
  std::optional<AuthResult> spf, dkim, dmarc;
  std::optional<std::string> domain;
  // `rest` and the clauses cut from it are views into `value`, which lives until the function
  // returns.
  std::string_view rest = *value;
  while (true) {
    const std::size_t semi = rest.find(';');
    const std::string_view clause = trim(rest.substr(0, semi));
    const std::string lower = lower_ascii(clause);
    // A result is replaced only by a clause that names a known one, so where a mechanism is
    // repeated the last recognized word stands.
    if (auto r = auth_result_after(lower, "spf=")) spf = r;
    if (auto r = auth_result_after(lower, "dkim=")) dkim = r;
    if (auto r = auth_result_after(lower, "dmarc=")) dmarc = r;
    if (lower.find("dkim=") != std::string::npos) {
      // The position is found in the lower-cased copy but applied to `clause`, so the domain keeps
      // its case: "dkim=pass header.d=Example.org" gives "Example.org". This needs lower_ascii to
      // keep every byte in place. The 9 skips "header.d=".
      if (const std::size_t h = lower.find("header.d="); h != std::string::npos) {
        const std::string_view after = clause.substr(h + 9);
        std::size_t end = 0;
        while (end < after.size() && !white_space_at(after, end) && after[end] != ',' && after[end] != ';') ++end;
        const std::string_view d = strip_chars(trim(after.substr(0, end)), "\"");
        if (!d.empty()) domain = std::string(d);
      }
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  // A mechanism without a recognized result gets no entry, while an explicit "none" does. Braced
  // initializers are evaluated left to right, so the explanation reads `d` before it is moved
  // away.
  auto add = [&](const char* mechanism, const std::optional<AuthResult>& r, std::optional<std::string> d) {
    if (!r) return;
    out.results.push_back({mechanism, *r, auth_explanation(mechanism, *r, d), std::move(d)});
  };
  add("SPF", spf, std::nullopt);
  add("DKIM", dkim, domain);
  add("DMARC", dmarc, std::nullopt);
  return out;
}

}  // namespace halvoren::mail_headers
