/*
 * Turns mail header text into fields, notes, Received hops and a verdict for each authentication
 * method. read_transport_fields makes one pass over the text under size and count limits, and
 * transport_notes words the limits that were hit. authentication_findings joins such fields with
 * the Received stamps, the date parser and the verdict helpers into a HeaderSummary, from which
 * sender_address can pick an address. The normalisers for addresses, display names and host names
 * at the end work on single values. No state is kept between calls.
 */
#include "src/mail_headers/transport.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "lib/uicore/translate.hpp"
#include "src/mail_headers/block.hpp"
#include "src/mail_headers/header_block.hpp"
#include "src/mail_headers/received.hpp"
#include "src/mail_headers/text.hpp"

namespace halvoren::mail_headers {
namespace {

// Only `name` is lowered, so `lower` must already be in lower case or nothing matches.
bool name_is(std::string_view name, std::string_view lower) { return lower_ascii(name) == lower; }

// True for a property such as header.d=example.org, which has a dot before its first "=".
// dkim=pass has none there and is refused, as is a token that starts with "=".
bool method_token(std::string_view token) {
  const std::size_t eq = token.find('=');
  return eq != std::string_view::npos && eq >= 1 && token.substr(0, eq).find('.') != std::string_view::npos;
}

// Gathers the properties that stand beside a method's verdict. With key "dkim", the value
// "mx.example; dkim=pass header.d=a.org header.s=k1; spf=pass smtp.mailfrom=b.org" gives
// "header.d=a.org  header.s=k1". `key` must be lower case, since the start of each clause is
// lowered before the comparison.
std::string method_details(const std::vector<std::string_view>& results, std::string_view key) {
  std::vector<std::string> tokens;
  const std::string prefix = std::string(key) + "=";
  for (std::string_view v : results) {
    while (true) {
      const std::size_t semi = v.find(';');
      const std::string_view clause = trim(v.substr(0, semi));
      if (lower_ascii(clause.substr(0, std::min(clause.size(), prefix.size()))) == prefix) {
        // Its tokens after the first.
        std::string_view rest = clause;
        bool first = true;
        while (!(rest = trim_start(rest)).empty()) {
          std::size_t end = find_white_space(rest);
          if (end == std::string_view::npos) end = rest.size();
          const std::string_view tok = strip_chars(rest.substr(0, end), ",()");
          rest.remove_prefix(end);
          // The first token is the verdict itself, such as dkim=pass, which worst_verdict reports
          // separately.
          if (first) {
            first = false;
            continue;
          }
          // A property repeated in another clause or field is listed once, at its first place; the
          // comparison is case-sensitive.
          if (method_token(tok) && std::find(tokens.begin(), tokens.end(), tok) == tokens.end()) tokens.emplace_back(tok);
        }
      }
      if (semi == std::string_view::npos) break;
      v.remove_prefix(semi + 1);
    }
  }
  std::string out;
  for (const auto& t : tokens) {
    if (!out.empty()) out += "  ";
    out += t;
  }
  return out;
}

bool ascii_ws(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// ---- dates ----

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so a leap day falls at its end and needs no special case.
  // January and February therefore belong to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, 0 for 1 March. 1 January gives (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 1 March of year 0 and
  // 1970-01-01. For that last date era is 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// `m` must be 1 to 12, as it indexes the table.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Splits at white space and commas; a comment in parentheses ends the text.
std::vector<std::string> date_tokens(std::string_view t) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : t) {
    if (c == '(') break;
    if (ascii_ws(c) || c == ',') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // After the move `cur` holds an unspecified value, so it is cleared before the next token.
      // Runs of separators add no empty tokens, which lets zone_minutes read the first character
      // unchecked.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::optional<int> number(std::string_view s) {
  // Nine digits at most keep the value within an int. Signs are refused with all other non-digits.
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Offset from UTC in minutes, east positive; `z` must not be empty. "-0530" splits into 5 and 30
// and gives -330. A zone that is neither this form nor in the table gives none.
std::optional<int> zone_minutes(std::string_view z) {
  if ((z.front() == '+' || z.front() == '-') && z.size() == 5) {
    auto n = number(z.substr(1));
    if (!n) return std::nullopt;
    const int m = (*n / 100) * 60 + *n % 100;
    return z.front() == '-' ? -m : m;
  }
  struct Named {
    std::string_view name;
    int minutes;
  };
  static constexpr Named kZones[] = {{"ut", 0},       {"utc", 0},      {"gmt", 0},      {"z", 0},
                                     {"ast", -240},   {"adt", -180},   {"est", -300},   {"edt", -240},
                                     {"cst", -360},   {"cdt", -300},   {"mst", -420},   {"mdt", -360},
                                     {"pst", -480},   {"pdt", -420}};
  const std::string lower = lower_ascii(z);
  for (const Named& n : kZones)
    if (lower == n.name) return n.minutes;
  return std::nullopt;
}

}  // namespace

// One pass over the block.
TransportFields read_transport_fields(std::string_view text) {
  TransportFields out;
  // Taken before the cut, so that the note can give the full size.
  out.total_bytes = text.size();
  if (text.size() > kMaxBlockBytes) {
    text = cut_utf8(text, kMaxBlockBytes);
    out.cut = true;
  }
  bool last_dropped = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = trim(line);
    // The header block ends at its first empty line. A folded line of only
    // white space continues its field (it adds nothing); ending the block
    // there would drop every field after it.
    if (line.empty() || (trimmed.empty() && line.front() != '\t' && line.front() != ' ')) break;
    if (line.front() == '\t' || line.front() == ' ') {
      if (trimmed.empty()) continue;
      // The continuation of a dropped field is dropped too; otherwise it would be joined to the
      // last field that was kept.
      if (!out.fields.empty() && !last_dropped) {
        out.fields.back().second += ' ';
        out.fields.back().second += trimmed;
      }
      continue;
    }
    const std::size_t colon = line.find(':');
    // A line without a colon is passed over and does not end the block.
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, colon));
    std::string lower = lower_ascii(name);
    // Counted before the field limit is checked, so Received fields in the surplus are included in
    // the count.
    if (lower == "received") ++out.received_count;
    if (out.fields.size() >= kMaxLines) {
      out.surplus = true;
      last_dropped = true;
      continue;
    }
    last_dropped = false;
    // `written` keeps the name as it was spelled, and `fields` the lower-case one for lookups.
    // Both grow together, because authentication_findings pairs them by index.
    out.written.emplace_back(name);
    out.fields.emplace_back(std::move(lower), std::string(trim(line.substr(colon + 1))));
  }
  return out;
}

std::vector<std::string> transport_notes(const TransportFields& f, Wording w) {
  std::vector<std::string> notes;
  if (f.cut)
    notes.push_back(worded(w, uicore::translatable("Header block is {0} bytes; only the first {1} were parsed."),
                           {std::to_string(f.total_bytes), std::to_string(kMaxBlockBytes)}));
  if (f.surplus) notes.push_back(worded(w, uicore::translatable("More than 4096+ header fields; the surplus was not parsed.")));
  if (f.received_count > kMaxHops)
    notes.push_back(worded(w,
                           uicore::translatable("{0} Received hops present; only the first {1} were inspected for "
                                                "HELO / reverse-DNS agreement."),
                           {std::to_string(f.received_count), std::to_string(kMaxHops)}));
  return notes;
}

// Seconds since 1970-01-01 UTC, or none when day, month, year or time is missing or out of range.
// Tokens after the zone are not looked at.
std::optional<std::int64_t> parse_rfc5322_date(std::string_view text) {
  std::vector<std::string> tok = date_tokens(text);
  std::size_t i = 0;
  // An optional day name.
  if (i < tok.size() && tok[i].size() >= 3 && ((tok[i][0] | 0x20) >= 'a' && (tok[i][0] | 0x20) <= 'z')) ++i;
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  // Only the first three letters count, in any case, so "Sept" and "September" both give 9; 0
  // means no month.
  auto month_of = [&](const std::string& s) -> unsigned {
    if (s.size() < 3) return 0;
    const std::string l = lower_ascii(s.substr(0, 3));
    for (unsigned m = 0; m < 12; ++m)
      if (kMonths[m] == l) return m + 1;
    return 0;
  };
  // Day, month and year are read below without further bounds checks, so all three tokens must
  // exist.
  if (i + 3 > tok.size()) return std::nullopt;
  // Day month year, or month day year.
  std::optional<int> day = number(tok[i]);
  unsigned month = 0;
  if (day) {
    month = month_of(tok[i + 1]);
  } else {
    month = month_of(tok[i]);
    day = number(tok[i + 1]);
  }
  if (!day || month == 0) return std::nullopt;
  auto year = number(tok[i + 2]);
  if (!year) return std::nullopt;
  const std::size_t ydigits = tok[i + 2].size();
  // Two digits split at 50: 49 becomes 2049 and 50 becomes 1950. Three digits count from 1900, so
  // 124 becomes 2024.
  if (ydigits == 2) *year += *year < 50 ? 2000 : 1900;
  else if (ydigits == 3) *year += 1900;
  i += 3;
  if (i >= tok.size()) return std::nullopt;
  // hh:mm[:ss]
  int hh = 0, mm = 0, ss = 0;
  {
    const std::string& t = tok[i];
    std::vector<std::string_view> parts;
    std::string_view rest = t;
    while (true) {
      const std::size_t c = rest.find(':');
      parts.push_back(rest.substr(0, c));
      if (c == std::string_view::npos) break;
      rest.remove_prefix(c + 1);
    }
    if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
    auto h = number(parts[0]), m = number(parts[1]);
    // Seconds may be left out and then count as 0, but a third part that is present must be a
    // number.
    std::optional<int> s = parts.size() == 3 ? number(parts[2]) : std::optional<int>(0);
    if (!h || !m || !s) return std::nullopt;
    hh = *h;
    mm = *m;
    ss = *s;
  }
  ++i;
  // A missing or unknown zone leaves 0, so the time is taken as UTC and the date is kept.
  int zone = 0;
  if (i < tok.size()) {
    if (auto z = zone_minutes(tok[i])) zone = *z;
  }
  // The test day < 1 comes first, so the cast to unsigned never sees a negative value. `month` is
  // 1 to 12 here, as days_in_month needs.
  if (*day < 1 || static_cast<unsigned>(*day) > days_in_month(*year, month) || hh > 23 || mm > 59 || ss > 59)
    return std::nullopt;
  const std::int64_t days = days_from_civil(*year, month, static_cast<unsigned>(*day));
  // The offset is subtracted to get to UTC: 1 Jan 1970 01:00:00 +0100 is 3600 - 3600 = 0.
  return days * 86400 + hh * 3600 + mm * 60 + ss - static_cast<std::int64_t>(zone) * 60;
}

TransportHeaders parse_transport_headers(std::string_view text, Wording w) {
  TransportFields f = read_transport_fields(text);
  // Braced initialisers are evaluated from left to right, so the fields are moved out before the
  // notes are made. That works because transport_notes reads only the flags and counts of `f`, not
  // its fields.
  return {std::move(f.fields), transport_notes(f, w), f.received_count};
}

// Higher is worse. "pass" and words not listed here share rank 0, below "none". The words are
// compared in lower case, as verdict_words and received_spf_word return them.
int verdict_rank(std::string_view w) {
  if (w == "none") return 1;
  if (w == "neutral") return 2;
  if (w == "policy" || w == "softfail" || w == "permerror" || w == "temperror") return 3;
  if (w == "fail" || w == "hardfail") return 4;
  return 0;
}

// Finds each word that follows `key` and "=". For key "dkim", "dkim=pass (ok); dkim=fail" gives
// "pass" and "fail". The text is lowered first, so `key` must be lower case.
std::vector<std::string> verdict_words(std::string_view value, std::string_view key) {
  std::vector<std::string> out;
  const std::string lower = lower_ascii(value);
  const std::string needle = std::string(key) + "=";
  std::size_t at = 0;
  while ((at = lower.find(needle, at)) != std::string::npos) {
    // The key must begin a token: the "dkim=" inside "x-dkim=pass" follows a hyphen and is not
    // counted.
    const bool starts = at == 0 || lower[at - 1] == '\t' || lower[at - 1] == ' ' || lower[at - 1] == '(' ||
                        lower[at - 1] == ',' || lower[at - 1] == ';';
    std::size_t end = at + needle.size();
    if (starts) {
      while (end < lower.size() && is_ascii_alnum(lower[end])) ++end;
      if (end > at + needle.size()) out.push_back(lower.substr(at + needle.size(), end - at - needle.size()));
    }
    at = std::max(end, at + 1);
  }
  return out;
}

std::optional<std::string> worst_verdict(const std::vector<std::string>& words) {
  std::optional<std::string> best;
  int rank = -1;
  for (const auto& w : words) {
    const int r = verdict_rank(w);
    // With >= a later word of equal rank wins: "fail", then "hardfail", gives "hardfail". Starting
    // at -1 lets a word of rank 0 be taken, and an empty list gives none.
    if (r >= rank) {
      rank = r;
      best = w;
    }
  }
  return best;
}

// Received-SPF puts its verdict first, without a key: "Fail (not permitted)" gives "fail". A value
// that starts with another sign gives an empty word, which authentication_findings leaves out.
std::string received_spf_word(std::string_view value) {
  const std::string_view v = trim(value);
  std::size_t end = 0;
  while (end < v.size() && is_ascii_alnum(v[end])) ++end;
  return lower_ascii(v.substr(0, end));
}

namespace {

TransportHop hop_of_stamp(std::string_view value, const ReceivedStamp& stamp) {
  TransportHop hop;
  hop.raw = std::string(value);
  // A stamp without a date, or with one that cannot be parsed, leaves hop.date unset; `raw` still
  // holds the whole value.
  if (stamp.date) hop.date = parse_rfc5322_date(*stamp.date);
  if (stamp.from) hop.from = stamp.from->text;
  if (stamp.by) hop.by = stamp.by->text;
  if (stamp.with) hop.with = stamp.with->word;
  return hop;
}

}  // namespace

TransportHop parse_received_hop(std::string_view value) { return hop_of_stamp(value, parse_received(value)); }

HeaderSummary authentication_findings(std::string_view text, Wording w) {
  // The temporary HeaderBlock lives until the call has returned, which covers the views taken into
  // its fields there.
  return authentication_findings(HeaderBlock(text), w);
}

HeaderSummary authentication_findings(const HeaderBlock& block, Wording w) {
  HeaderSummary s;
  const TransportFields& parsed = block.fields();
  s.notes = transport_notes(parsed, w);
  // These views point into the fields of `block`, so they may not be kept beyond this call.
  std::vector<std::string_view> results, spf_fields;
  bool arc_seal = false;
  for (const auto& [name, value] : parsed.fields) {
    // The limit applies from the top of the block down, so when there are more than kMaxHops the
    // lowest Received fields are left out.
    if (name == "received" && s.hops.size() < kMaxHops) s.hops.push_back(hop_of_stamp(value, block.received(value)));
    if (name == "authentication-results") results.push_back(value);
    if (name == "received-spf") spf_fields.push_back(value);
    if (name == "arc-seal") arc_seal = true;
  }
  // Each server adds its Received field on top, so reversing puts the oldest kept hop first.
  std::reverse(s.hops.begin(), s.hops.end());
  // A second pass puts the ARC copies after all Authentication-Results values, wherever they stand
  // in the block. The order matters, since worst_verdict takes the later of two equal ranks.
  for (const auto& [name, value] : parsed.fields)
    if (name == "arc-authentication-results") results.push_back(value);
  for (const MethodKey& m : kMethods) {
    std::vector<std::string> words;
    for (std::string_view v : results) {
      auto w = verdict_words(v, m.key);
      words.insert(words.end(), std::make_move_iterator(w.begin()), std::make_move_iterator(w.end()));
    }
    if (m.key == "spf")
      for (std::string_view v : spf_fields)
        if (std::string w = received_spf_word(v); !w.empty()) words.push_back(std::move(w));
    // The ARC row appears only if there is an arc verdict or an ARC-Seal field. The other methods
    // get a row even without words, with no verdict set.
    if (words.empty() && m.key == "arc" && !arc_seal) continue;
    s.methods.push_back({std::string(m.label), worst_verdict(words), method_details(results, m.key)});
  }
  s.fields.reserve(parsed.fields.size());
  for (std::size_t i = 0; i < parsed.fields.size(); ++i) s.fields.emplace_back(parsed.written[i], parsed.fields[i].second);
  return s;
}

// The first Sender field wins over the first From field, and a blank one counts as missing. The
// value is returned as written, display name included; after both, `fallback` is tried.
std::string sender_address(const HeaderSummary& summary, std::string_view fallback) {
  for (std::string_view wanted : {"sender", "from"}) {
    for (const auto& [name, value] : summary.fields) {
      if (!name_is(name, wanted)) continue;
      if (!trim(value).empty()) return value;
      break;  // only the first field of the name counts
    }
  }
  if (!trim(fallback).empty()) return std::string(fallback);
  return "Address not recorded";
}

// ---- normalisations ----

std::string normalize_address(std::string_view text) {
  std::string_view t = trim(text);
  const std::size_t lt = t.rfind('<'), gt = t.rfind('>');
  if (lt != std::string_view::npos && gt != std::string_view::npos && lt + 1 < gt) t = t.substr(lt + 1, gt - lt - 1);
  t = trim(t);
  if (!t.empty() && t.front() == '"') t.remove_prefix(1);
  if (!t.empty() && t.back() == '"') t.remove_suffix(1);
  return lower_ascii(t);
}

std::string address_domain(std::string_view text) {
  const std::string a = normalize_address(text);
  const std::size_t at = a.rfind('@');
  if (at == std::string::npos) return {};
  return std::string(strip_chars(trim(std::string_view(a).substr(at + 1)), "."));
}

std::string normalize_display_name(std::string_view text) {
  std::string_view t = trim(text);
  if (!t.empty() && t.front() == '"') t.remove_prefix(1);
  if (!t.empty() && t.back() == '"') t.remove_suffix(1);
  std::string collapsed;
  bool space = false;
  for (std::size_t i = 0; i < t.size();) {
    if (std::size_t n = white_space_at(t, i)) {
      space = true;
      i += n;
      continue;
    }
    // A run of white space becomes one space, written only once another character follows, so none
    // is left at either end.
    if (space && !collapsed.empty()) collapsed += ' ';
    space = false;
    // The continuation bytes are copied with their lead byte, so white_space_at is next asked at
    // the start of a character.
    collapsed += t[i++];
    while (i < t.size() && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) collapsed += t[i++];
  }
  // ICU lowers letters beyond A to Z as well, which lower_ascii would leave alone.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(collapsed);
  u.toLower();
  std::string out;
  u.toUTF8String(out);
  return out;
}

// "mail.eu.example.org" gives "example.org"; a host with one or two labels comes back unchanged.
std::string last_two_labels(std::string_view host) {
  std::vector<std::string_view> labels;
  std::string_view rest = host;
  while (true) {
    const std::size_t dot = rest.find('.');
    labels.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (labels.size() <= 2) return std::string(host);
  return fmt::format("{}.{}", labels[labels.size() - 2], labels.back());
}

// Splits at every character that is neither alphabetic nor numeric in Unicode, keeping the case:
// "O'Neil-Smith 3rd" gives "O", "Neil", "Smith" and "3rd".
std::vector<std::string> name_words(std::string_view text) {
  std::vector<std::string> out;
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString cur;
  auto flush = [&] {
    if (cur.isEmpty()) return;
    std::string w;
    cur.toUTF8String(w);
    out.push_back(std::move(w));
    cur.remove();
  };
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    const bool word = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
    if (word) cur.append(c);
    else flush();
    // A character outside the basic plane takes two UTF-16 units, so the step depends on the
    // character.
    i += U16_LENGTH(c);
  }
  // The last word has no separator after it and is written out here.
  flush();
  return out;
}

}  // namespace halvoren::mail_headers
