/*
 * Pairs rows of a review sheet with mail messages and settles, row by row, whether one message can
 * be picked without asking. match_rows indexes the messages by subject key and by minute, gathers
 * a row's candidates from both indexes, and has evaluate set the agreement flags from texts
 * normalised beforehand. decide_row_match then drops, ranks and trims the candidates and writes
 * the outcome, its reason and the ticks. The index and the per-message caches hold positions in
 * the message vector, so its order and size must not change during a run.
 */
#include "src/review_import/matching.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <unordered_map>

#include "lib/uicore/translate.hpp"
#include "src/review_import/text.hpp"

namespace halvoren::review_import {
namespace {

// Rounds towards minus infinity, where plain division rounds towards zero: -1 gives -(60 / 60) =
// -1 and -61 gives -(120 / 60) = -2. Otherwise the minutes on both sides of 1970 would share
// bucket 0.
std::int64_t floor_minute(std::int64_t t) { return t >= 0 ? t / 60 : -((-t + 59) / 60); }

// Buckets hold positions in the message vector, ascending because build_index walks the messages
// once from the front.
struct MatchIndex {
  std::unordered_map<std::string, std::vector<std::size_t>> by_subject;
  std::unordered_map<std::int64_t, std::vector<std::size_t>> by_minute;
};

MatchIndex build_index(const std::vector<ReviewMessage>& messages) {
  MatchIndex ix;
  ix.by_subject.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const ReviewMessage& m = messages[i];
    ix.by_subject[normalize_subject(m.subject)].push_back(i);
    for (std::int64_t t : {m.sent_secs, m.received_secs}) {
      // Zero means the message has no such time, so it gets no minute bucket.
      if (t == 0) continue;
      auto& v = ix.by_minute[floor_minute(t)];
      // When sent and received fall in the same minute, the message is already last in the bucket,
      // so a look at back() keeps it from entering twice.
      if (v.empty() || v.back() != i) v.push_back(i);
    }
  }
  return ix;
}

// Words of a normalised text: runs of letters and digits of two bytes or more.
std::vector<std::string> words_of(std::string_view v) {
  std::vector<std::string> out;
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(v.data(), static_cast<int32_t>(v.size())));
  icu::UnicodeString cur;
  auto flush = [&] {
    std::string w;
    cur.toUTF8String(w);
    // The length is counted in UTF-8 bytes, so a lone "a" is dropped while a lone "é" counts as a
    // word. The empty run between two neighbouring separators is dropped here too.
    if (w.size() >= 2) out.push_back(std::move(w));
    cur.remove();
  };
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    i = u.moveIndex32(i, 1);
    const bool alnum = c < 0x80 ? ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
                                : (u_isUAlphabetic(c) || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                                   u_isdigit(c) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE);
    if (alnum) cur.append(c);
    else flush();
  }
  // The last word has no separator after it to flush it.
  flush();
  return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Subject and time weigh 4 each, sender 2, recipient 1, and up to three attachment names 2 each.
// Subject, time, sender and one attachment give 8 + 2 + 2 = 12; the maximum is 17.
std::uint64_t score_of(const MatchCandidate& c) {
  return 4 * (std::uint64_t{c.subject_match} + std::uint64_t{c.time_match}) + 2 * std::uint64_t{c.sender_match} +
         std::uint64_t{c.recipient_match} + 2 * std::min<std::uint64_t>(c.attachment_matches, 3);
}
// For candidates that have both subject and time, score_of is 8 plus this value. The weights must
// stay equal in both functions, or the ranking and the decision would disagree.
std::uint64_t detail_of(const MatchCandidate& c) {
  return 2 * std::uint64_t{c.sender_match} + std::uint64_t{c.recipient_match} +
         2 * std::min<std::uint64_t>(c.attachment_matches, 3);
}

}  // namespace

std::string_view outcome_word(MatchOutcome o) {
  switch (o) {
    case MatchOutcome::Confident: return "Confident";
    case MatchOutcome::Ambiguous: return "Ambiguous";
    default: return "Unmatched";
  }
}

std::string normalize_subject(std::string_view subject) {
  std::string s = normalize_text(subject);
  std::size_t at = 0;
  auto strip_space = [&] {
    // Leading white space after a prefix (normalised text has at most one space).
    while (at < s.size() && s[at] == ' ') ++at;
  };
  // Prefixes are peeled off in turn: "re: fwd: budget" becomes "fwd: budget" and then "budget",
  // and a bare "re:" leaves an empty key. `at` moves past matched characters only, so the
  // subtraction cannot wrap.
  while (s.size() - at > 2) {
    const std::string_view rest = std::string_view(s).substr(at);
    if (rest.starts_with("re:") || rest.starts_with("fw:")) at += 3;
    else if (rest.size() > 3 && rest.starts_with("fwd:")) at += 4;
    else break;
    strip_space();
  }
  return s.substr(at);
}

namespace {

// A sender or recipient as matching compares it: normalised, and its words.
struct Party {
  std::string text;
  std::vector<std::string> words;
};
Party party_of(std::string_view value) {
  Party p{normalize_text(value), {}};
  p.words = words_of(p.text);
  return p;
}
bool party_matches(std::string_view r, const Party& p) {
  const std::string& v = p.text;
  // An empty row value would be found inside every text, and a message value under three bytes
  // would turn up inside unrelated words.
  if (r.empty() || v.size() < 3) return false;
  if (contains(r, v) || contains(v, r)) return true;
  // With two or more words, each must occur somewhere in the row value, in any order: "smith,
  // john" matches "john smith" although neither text contains the other.
  if (p.words.size() < 2) return false;
  for (const auto& w : p.words)
    if (!contains(r, w)) return false;
  return true;
}

// What matching compares of a row, normalised once per row.
struct RowKeys {
  std::string subject, subject_key, from, to, attachments;
};
RowKeys row_keys(const ReviewRow& row) {
  RowKeys k;
  k.subject = normalize_text(row.subject);
  k.subject_key = normalize_subject(k.subject);
  k.from = normalize_text(row.from);
  k.to = normalize_text(row.to);
  k.attachments = normalize_text(row.attachment_names);
  return k;
}

// What matching compares of a message, normalised once per message.
struct MessageKeys {
  std::string subject, subject_key;
  Party sender_address, sender_name;
  std::vector<Party> recipients;  // display-to split at ";"
};
MessageKeys message_keys(const ReviewMessage& m) {
  MessageKeys k;
  k.subject = normalize_text(m.subject);
  k.subject_key = normalize_subject(m.subject);
  k.sender_address = party_of(m.sender_address);
  k.sender_name = party_of(m.sender_name);
  std::string_view rest = m.display_to;
  // An empty display_to still yields one party, with empty text, which party_matches turns down
  // for its length.
  for (;;) {
    const auto semi = rest.find(';');
    k.recipients.push_back(party_of(rest.substr(0, semi)));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return k;
}

// The agreement flags of one row and one message (the message itself is
// left for the caller to share).
MatchCandidate evaluate(const ReviewRow& row, const RowKeys& rk, const ReviewMessage& m, const MessageKeys& mk) {
  MatchCandidate c;
  // An empty row subject agrees with nothing, not even an empty message subject. Otherwise equal
  // keys will do, so "re: budget" agrees with "budget".
  c.subject_match = !rk.subject.empty() && (rk.subject == mk.subject || rk.subject_key == mk.subject_key);
  // Each readable row time is held against both message times, so a row's sent time may agree with
  // a message's received time. The limit is inclusive: with a tolerance of 60, a gap of 60 seconds
  // agrees and 61 does not.
  for (const auto& t : {row.sent, row.received}) {
    if (!t) continue;
    for (std::int64_t mt : {m.sent_secs, m.received_secs})
      if (mt != 0 && (mt > t->utc_seconds ? mt - t->utc_seconds : t->utc_seconds - mt) <= t->tolerance_secs)
        c.time_match = true;
  }
  c.sender_match = party_matches(rk.from, mk.sender_address) || party_matches(rk.from, mk.sender_name);
  if (!rk.to.empty())
    for (const auto& p : mk.recipients)
      if (party_matches(rk.to, p)) {
        c.recipient_match = true;
        break;
      }
  if (m.attachment_names && !rk.attachments.empty()) {
    // Counts the message's names that occur inside the row's attachment cell. Names that were not
    // read leave the count at 0.
    for (const auto& n : *m.attachment_names) {
      const std::string nn = normalize_text(n);
      if (nn.size() >= 3 && contains(rk.attachments, nn)) ++c.attachment_matches;
    }
  }
  return c;
}

}  // namespace

// The caller must pass `r` already normalised; `value` is normalised here. The Party argument
// selects the overload above, so this does not call itself.
bool party_matches(std::string_view r, std::string_view value) { return party_matches(r, party_of(value)); }

MatchCandidate evaluate_candidate(const ReviewRow& row, const ReviewMessage& m) {
  MatchCandidate c = evaluate(row, row_keys(row), m, message_keys(m));
  // The candidate owns a copy and may outlive `m`; match_rows shares one copy per message instead.
  c.message = std::make_shared<const ReviewMessage>(m);
  return c;
}

std::string agreement_details(const MatchCandidate& c) {
  std::vector<std::string> parts;
  if (c.subject_match) parts.emplace_back("subject");
  if (c.time_match) parts.emplace_back("time");
  if (c.sender_match) parts.emplace_back("sender");
  if (c.recipient_match) parts.emplace_back("recipient");
  if (c.attachment_matches > 0) parts.push_back(std::to_string(c.attachment_matches) + " attachment name(s)");
  if (parts.empty()) return "nothing";
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " + ") + p;
  return out;
}

RowMatch decide_row_match(const ReviewRow& row, std::vector<MatchCandidate> all) {
  RowMatch r;
  r.row = row;
  // Agreement on sender, recipient or attachments alone does not keep a candidate.
  std::vector<MatchCandidate> kept;
  for (auto& c : all)
    if (c.subject_match || c.time_match) kept.push_back(std::move(c));
  // Equal scores go by node id, and equal node ids keep their incoming order, so the same input
  // gives the same list. The comparison reads `message`, so each candidate must carry one.
  std::stable_sort(kept.begin(), kept.end(), [](const MatchCandidate& a, const MatchCandidate& b) {
    const auto sa = score_of(a), sb = score_of(b);
    if (sa != sb) return sa > sb;
    return a.message->node_id < b.message->node_id;
  });
  if (kept.empty()) {
    r.outcome = MatchOutcome::Unmatched;
    r.reason = std::string(uicore::translate(row.sent || row.received
                                                 ? uicore::translatable("No message matches this subject or time.")
                                                 : uicore::translatable(
                                                       "No message has this subject, and the row has no readable time.")));
    return r;
  }
  // Needed because the decider may not sort first: a candidate with the subject but no time can
  // reach 4 + 2 + 1 + 6 = 13, while one with subject, time and sender has 8 + 2 = 10.
  std::optional<std::size_t> decider;  // the Confident row's deciding candidate
  std::uint64_t best_detail = 0;
  std::vector<std::size_t> strong;
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (kept[i].subject_match && kept[i].time_match) strong.push_back(i);
  if (!strong.empty()) {
    // Among candidates with both subject and time, those with the best detail compete. Sender
    // agreement (2) beats recipient agreement (1) and leaves one; two copies with sender agreement
    // tie at 2, and neither is preferred.
    for (std::size_t i : strong) best_detail = std::max(best_detail, detail_of(kept[i]));
    std::vector<std::size_t> best;
    for (std::size_t i : strong)
      if (detail_of(kept[i]) == best_detail) best.push_back(i);
    const MatchCandidate& first = kept[best.front()];
    const std::string many =
        std::to_string(best.size()) + " messages match subject, time and the same other details (copies in different folders?).";
    // Recipient agreement raises the rank but does not confirm a match by itself.
    const bool confirmed = first.sender_match || first.attachment_matches > 0;
    if (best.size() > 1) {
      r.outcome = MatchOutcome::Ambiguous;
      r.reason = many;
    } else if (confirmed || normalize_text(row.from).empty()) {
      // A single best message also suffices when the row names no sender that could contradict it.
      r.outcome = MatchOutcome::Confident;
      r.reason = "Matched on " + agreement_details(first) + ".";
      decider = best.front();
    } else {
      r.outcome = MatchOutcome::Ambiguous;
      r.reason = std::string(
          uicore::translate(uicore::translatable("Subject and time match, but neither the sender nor an attachment name agrees.")));
    }
  } else {
    r.outcome = MatchOutcome::Ambiguous;
    r.reason = std::string(uicore::translate(uicore::translatable("No message matches both subject and time. Closest candidates shown.")));
  }
  // The candidate that decided a Confident row goes first: it is the one ticked.
  if (decider && *decider > 0) std::rotate(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(*decider),
                                           kept.begin() + static_cast<std::ptrdiff_t>(*decider) + 1);
  // A fresh list: the candidates seen may number thousands (a busy
  // minute), and a trimmed vector would keep their room for every row.
  const std::size_t n = std::min(kept.size(), kMaxCandidates);
  r.candidates.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.begin() + static_cast<std::ptrdiff_t>(n)));
  r.ticked.assign(r.candidates.size(), false);
  // `kept` is not empty here and the rotation has put the decider at index 0, which also survives
  // the trimming.
  if (r.outcome == MatchOutcome::Confident) r.ticked[0] = true;
  return r;
}

std::vector<RowMatch> match_rows(const std::vector<ReviewRow>& rows, std::vector<ReviewMessage>& messages,
                                 const AttachmentNamesReader& read_names) {
  const MatchIndex ix = build_index(messages);
  // Made on first use: the message as the rows' candidates share it, and
  // its normalised texts.
  std::vector<std::shared_ptr<ReviewMessage>> shared(messages.size());
  // These stay valid while attachment names are filled in below, since MessageKeys holds none of
  // them.
  std::vector<std::unique_ptr<MessageKeys>> keys(messages.size());
  std::vector<RowMatch> out;
  out.reserve(rows.size());
  std::vector<std::size_t> pos;
  std::vector<MatchCandidate> cands;
  for (const ReviewRow& row : rows) {
    pos.clear();
    const RowKeys rk = row_keys(row);
    const std::string& key = rk.subject_key;
    // An empty key would pull in every message without a subject; such a row finds candidates by
    // time alone.
    if (!key.empty())
      if (auto it = ix.by_subject.find(key); it != ix.by_subject.end()) pos.insert(pos.end(), it->second.begin(), it->second.end());
    for (const auto& t : {row.sent, row.received}) {
      if (!t) continue;
      // Visits each minute the tolerance touches: 600 with a tolerance of 60 covers minutes 9 to
      // 11. A bucket is coarser than the tolerance, as 719 also lies in minute 11, so evaluate
      // still makes the exact test.
      for (std::int64_t m = floor_minute(t->utc_seconds - t->tolerance_secs);
           m <= floor_minute(t->utc_seconds + t->tolerance_secs); ++m)
        if (auto it = ix.by_minute.find(m); it != ix.by_minute.end()) pos.insert(pos.end(), it->second.begin(), it->second.end());
    }
    // One message can arrive through its subject and through several minutes. Sorting brings the
    // repeats together for unique and puts the candidates in message order.
    std::sort(pos.begin(), pos.end());
    pos.erase(std::unique(pos.begin(), pos.end()), pos.end());
    cands.clear();
    cands.reserve(pos.size());
    for (std::size_t p : pos) {
      ReviewMessage& m = messages[p];
      // Names are read when a row lists attachments and a reader was given, then kept for later
      // rows. After a failed read they stay unset, so the next such row asks again.
      if (!m.attachment_names && !row.attachment_names.empty() && read_names)
        if (auto names = read_names(m.archive_slot, m.node_id)) {
          m.attachment_names = std::move(*names);
          // Earlier rows may already hold this shared copy, so it is updated in place and their
          // candidates see the names too.
          if (shared[p]) shared[p]->attachment_names = m.attachment_names;
        }
      if (!keys[p]) keys[p] = std::make_unique<MessageKeys>(message_keys(m));
      if (!shared[p]) shared[p] = std::make_shared<ReviewMessage>(m);
      MatchCandidate c = evaluate(row, rk, m, *keys[p]);
      c.message = shared[p];
      cands.push_back(std::move(c));
    }
    out.push_back(decide_row_match(row, std::move(cands)));
    cands = {};
  }
  return out;
}

}  // namespace halvoren::review_import
