/*
 * Turns message records into a graph of who writes to whom, with contacts as nodes, weighted
 * connections as edges and a newest-first message list for each contact. build reduces each people
 * text to a key, counts messages by key, ranks the contacts, and then goes over the records again
 * to collect lists and edges for the contacts it kept. layout runs last and places the nodes in
 * the unit square around the top-ranked one. Keys are handled as views into the MetaList, so that
 * list must stay unchanged while the graph is built; the finished graph holds its own strings. The
 * remaining functions sort and format the result for display.
 */
#include "src/comm_walk/contact_graph.hpp"

#include <algorithm>
#include <optional>
#include <cmath>
#include <ctime>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace halvoren::comm_walk {
namespace {

// The code point at text[i] and its length (1 for a byte that starts no
// valid sequence, read as itself).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Tests the bounds before the byte, so a sequence cut off at the end of the text is never read
  // past it.
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0 && cont(1)) {
    len = 2;
    // For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    return (char32_t(b0 & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
  }
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    len = 3;
    return (char32_t(b0 & 0x0F) << 12) | (char32_t(static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3F);
  }
  if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    len = 4;
    return (char32_t(b0 & 0x07) << 18) | (char32_t(static_cast<unsigned char>(s[i + 1]) & 0x3F) << 12) |
           (char32_t(static_cast<unsigned char>(s[i + 2]) & 0x3F) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3F);
  }
  // A stray continuation byte or a broken sequence yields U+FFFD with length 1, so loops that add
  // len always move forward.
  len = 1;
  return 0xFFFD;
}

// Covers the Unicode white space characters, including the no-break space U+00A0, but not the
// zero-width space U+200B.
bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Bytes of multi-byte UTF-8 characters are left alone, so the length never changes.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// True for the form with a name and an address in angle brackets, which build prefers for display.
bool is_rich(std::string_view s) {
  return s.find('<') != std::string_view::npos && s.find('@') != std::string_view::npos;
}

// Force-directed placement: all pairs push apart, edges pull together, and the step limit shrinks
// with each round. Nothing random goes in, so the same graph gets the same picture. max_weight
// must be set before the call.
void layout(CommMapGraph& g) {
  const std::size_t n = g.nodes.size();
  if (n == 0) return;
  g.nodes[0].x = g.nodes[0].y = 0.5f;
  if (n == 1) return;
  const std::size_t c = n - 1;
  std::vector<float> px(n), py(n);
  px[0] = py[0] = 0.5f;
  // Maps the hash to an offset between about -0.03 and 0.03, which breaks the symmetry of the
  // rings.
  auto jitter = [](std::uint64_t h) {
    const auto u = static_cast<std::uint32_t>(h ^ (h >> 32));
    return (static_cast<float>(static_cast<double>(u) * (1.0 / 4294967296.0)) - 0.5f) * 0.06f;
  };
  for (std::size_t i = 0; i < c; ++i) {
    const std::uint64_t v = i + 1;
    // Nodes come in rank order, so busier contacts start nearer the centre. With c = 8, i = 0 and
    // 1 fall on ring 0 (radius 0.18) and i = 6 and 7 on ring 3 (0.48).
    const std::size_t ring = std::min<std::size_t>(4 * i / c, 3);
    const float r = static_cast<float>(ring) * 0.1f + 0.18f;
    const float theta = static_cast<float>(i) * 6.2831855f / static_cast<float>(c);
    const std::uint64_t hx = v * 0x9e3779b97f4a7c15ull;
    const std::uint64_t hy = (v ^ 0xa5a5ull) * 0x9e3779b97f4a7c15ull;
    px[v] = std::clamp(0.5f + r * std::cos(theta) + jitter(hx), 0.05f, 0.95f);
    py[v] = std::clamp(0.5f + r * std::sin(theta) + jitter(hy), 0.05f, 0.95f);
  }
  // The natural spacing of n nodes in a unit square: 25 nodes give 0.2.
  const float k = std::sqrt(1.0f / static_cast<float>(n));
  const float wmax = static_cast<float>(std::max<std::uint64_t>(g.max_weight, 1));
  std::vector<float> dx(n), dy(n);
  for (int l = 0; l < kLayoutIterations; ++l) {
    std::fill(dx.begin(), dx.end(), 0.0f);
    std::fill(dy.begin(), dy.end(), 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        const float ddx = px[i] - px[j], ddy = py[i] - py[j];
        // The floor keeps coinciding nodes from dividing by zero.
        const float dist = std::max(std::sqrt(ddx * ddx + ddy * ddy), 0.01f);
        // The push is k * k / dist; the second division turns the difference vector into a
        // direction. With k = 0.2 and a distance of 0.1 the push is 0.4.
        const float s = (k * k / dist) / dist;
        dx[i] += ddx * s;
        dy[i] += ddy * s;
        dx[j] -= ddx * s;
        dy[j] -= ddy * s;
      }
    }
    for (const CommMapEdge& e : g.edges) {
      const float ddx = px[e.b] - px[e.a], ddy = py[e.b] - py[e.a];
      const float dist = std::max(std::sqrt(ddx * ddx + ddy * ddy), 0.01f);
      // Grows from just above 1 to 1.5 for the heaviest edge, so weight shifts the pull only
      // mildly: 5 of at most 10 gives 1.25.
      const float w = std::min(static_cast<float>(e.weight) / wmax * 0.5f + 1.0f, 2.0f);
      // The pull is w * dist * dist / k, which for w = 1 equals the push when two nodes are k
      // apart.
      const float s = (w * dist * dist / k) / dist;
      dx[e.a] += ddx * s;
      dy[e.a] += ddy * s;
      dx[e.b] -= ddx * s;
      dy[e.b] -= ddy * s;
    }
    // The longest move allowed in this round: 0.2 at the start, 0.1025 at round 125.
    const float t = static_cast<float>(l) / -250.0f * 0.195f + 0.2f;
    px[0] = py[0] = 0.5f;
    // Starts at 1: node 0 gathers forces like the others but stays pinned at the centre.
    for (std::size_t m = 1; m < n; ++m) {
      // The tiny minimum avoids 0 / 0 for a node with no net force. Moves longer than t are cut to
      // t, shorter ones are applied in full.
      const float len = std::max(std::sqrt(dx[m] * dx[m] + dy[m] * dy[m]), 0.000001f);
      const float step = std::min(t, len) / len;
      px[m] = std::clamp(px[m] + dx[m] * step, 0.03f, 0.97f);
      py[m] = std::clamp(py[m] + dy[m] * step, 0.03f, 0.97f);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    g.nodes[i].x = px[i];
    g.nodes[i].y = py[i];
  }
}

char lower_byte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The distinct contact keys of the records, numbered as first seen. A key
// is a stretch of one people text read in ASCII lower case
// (contact_key_source), kept as that stretch's place rather than copied:
// on a large archive nearly every recipients text is its own key.
class KeyTable {
 public:
  explicit KeyTable(const MetaList& m) : m_(m) {}
  // The number of the key `source` (a stretch of people text `person`),
  // added when new.
  std::uint32_t intern(std::uint32_t person, std::string_view source) {
    const auto base = m_.person(person);
    // The offset comes from pointer subtraction, so source must be a view into this person's text
    // and never a copy.
    const Ref ref{person, static_cast<std::uint32_t>(source.data() - base.data()),
                  static_cast<std::uint32_t>(source.size())};
    // Grows before the table is more than half full: 1024 slots hold up to 512 keys. The empty
    // slots that remain are what ends the probing loop below.
    if ((refs_.size() + 1) * 2 > slots_.size()) grow();
    // Works as a modulus because grow only makes sizes that are powers of two.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(source) & mask;; i = (i + 1) & mask) {
      const std::uint32_t s = slots_[i];
      if (s == 0) {
        refs_.push_back(ref);
        slots_[i] = static_cast<std::uint32_t>(refs_.size());
        return static_cast<std::uint32_t>(refs_.size() - 1);
      }
      // Different keys can land on the same slot, so the texts themselves decide.
      if (same(view(s - 1), source)) return s - 1;
    }
  }
  std::size_t size() const { return refs_.size(); }
  std::string text(std::uint32_t id) const { return ascii_lower(view(id)); }
  // Key order: the lower-case texts' byte order.
  bool before(std::uint32_t x, std::uint32_t y) const {
    const std::string_view a = view(x), b = view(y);
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      // Compared unsigned, so that bytes from 0x80 up sort after ASCII whether or not char is
      // signed.
      const auto ca = static_cast<unsigned char>(lower_byte(a[i])), cb = static_cast<unsigned char>(lower_byte(b[i]));
      if (ca != cb) return ca < cb;
    }
    return a.size() < b.size();
  }

 private:
  struct Ref {
    std::uint32_t person, at, len;
  };
  std::string_view view(std::uint32_t id) const { return m_.person(refs_[id].person).substr(refs_[id].at, refs_[id].len); }
  // Hashes the lower-cased bytes, because texts that same() calls equal must hash alike. The final
  // shift mixes high bits into the low ones, which are all the mask looks at.
  static std::size_t hash(std::string_view s) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (char c : s) h = (h ^ static_cast<unsigned char>(lower_byte(c))) * 0x100000001b3ull;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
  static bool same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (lower_byte(a[i]) != lower_byte(b[i])) return false;
    return true;
  }
  void grow() {
    slots_.assign(slots_.empty() ? 1024 : slots_.size() * 2, 0);
    const std::size_t mask = slots_.size() - 1;
    // The ids in refs_ are already distinct, so re-inserting needs no text comparison, and the ids
    // themselves don't change.
    for (std::uint32_t id = 0; id < refs_.size(); ++id) {
      std::size_t i = hash(view(id)) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = id + 1;
    }
  }
  const MetaList& m_;
  std::vector<Ref> refs_;
  std::vector<std::uint32_t> slots_;  // id + 1; 0: empty
};

// Marks a people text that has no key; in Counted::display it means that no text has been chosen.
constexpr std::uint32_t kNoKey = 0xFFFFFFFFu;
// Ranks are stored in one byte, so kMaxNodes must not exceed 255 or a real rank would read as
// dropped.
constexpr std::uint8_t kDropped = 0xFF;

// One contact while counting, by key number: its counts and the people
// text its display is taken from (none: the key itself).
struct Counted {
  std::uint32_t sent = 0, received = 0;
  std::uint32_t display = kNoKey;
  bool seen = false;
};

CommMapGraph build(const MetaList& m) {
  CommMapGraph g;
  // Every distinct people text's key, once; keys numbered as first seen,
  // all of them before counting, so the counts are sized once.
  KeyTable keys(m);
  std::vector<std::uint32_t> key_of(m.people_count(), kNoKey - 1);  // kNoKey - 1: not computed yet
  auto key_id = [&](std::uint32_t person) {
    // The reference stays valid across intern because key_of is never resized.
    std::uint32_t& k = key_of[person];
    if (k == kNoKey - 1) {
      const std::string_view source = contact_key_source(m.person(person));
      k = source.empty() ? kNoKey : keys.intern(person, source);
    }
    return k;
  };
  // Fills key_of for every sender and recipient text, which is why the later passes can read it
  // without calling key_id.
  for (std::size_t i = 0; i < m.size(); ++i) {
    key_id(m.from_id(i));
    key_id(m.to_id(i));
  }
  std::vector<Counted> counted(keys.size());
  std::string shown;
  // The view may point into shown, which the next call overwrites, so a caller that keeps the text
  // has to copy it.
  auto display_of = [&](const Counted& c, std::uint32_t key) -> std::string_view {
    if (c.display != kNoKey) return trim_white(m.person(c.display));
    shown = keys.text(key);
    return shown;
  };
  auto upsert = [&](std::uint32_t key, std::uint32_t person) -> Counted& {
    Counted& c = counted[key];
    const std::string_view r = trim_white(m.person(person));
    if (!c.seen) {
      c.seen = true;
      c.display = r.empty() ? kNoKey : person;
      return c;
    }
    if (r.empty()) return c;
    const std::string_view d = display_of(c, key);
    const bool dr = is_rich(d), rr = is_rich(r);
    // A text with name and address beats a plain one; between two of the same kind the longer
    // wins, and at equal length the earlier one stays.
    if ((rr && !dr) || (rr == dr && r.size() > d.size())) c.display = person;
    return c;
  };
  // Counting, in record order.
  for (std::size_t i = 0; i < m.size(); ++i) {
    const std::uint32_t ka = key_of[m.from_id(i)], kb = key_of[m.to_id(i)];
    // A record lacking either key is left out here and again in the second pass, so counts, lists
    // and edges cover the same messages.
    if (ka == kNoKey || kb == kNoKey) continue;
    // A message to oneself adds 2 to the contact's total but later gives one list entry and no
    // edge.
    if (ka == kb) {
      Counted& a = upsert(ka, m.from_id(i));
      ++a.sent;
      ++a.received;
    } else {
      ++upsert(ka, m.from_id(i)).sent;
      ++upsert(kb, m.to_id(i)).received;
    }
    ++g.messages_mapped;
  }
  // Rank: total descending, then key ascending (the owner comes first);
  // keys are distinct, so the order is total and the first 60 are fixed.
  std::vector<std::uint32_t> order;
  for (std::uint32_t k = 0; k < counted.size(); ++k)
    if (counted[k].seen) order.push_back(k);
  // Widened before adding, so the sum of two 32-bit counts can't wrap.
  auto total = [&](std::uint32_t k) { return std::uint64_t{counted[k].sent} + counted[k].received; };
  auto ranks_before = [&](std::uint32_t x, std::uint32_t y) {
    if (total(x) != total(y)) return total(x) > total(y);
    return keys.before(x, y);
  };
  const std::size_t kept = std::min(order.size(), kMaxNodes);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(), ranks_before);
  order.resize(kept);
  std::vector<std::uint8_t> rank(counted.size(), kDropped);
  for (std::size_t r = 0; r < kept; ++r) {
    // The inverse of order: it leads from a key number to the node index that the lists and edges
    // use.
    rank[order[r]] = static_cast<std::uint8_t>(r);
    const Counted& c = counted[order[r]];
    CommMapNode n;
    n.key = keys.text(order[r]);
    n.display = std::string(display_of(c, order[r]));
    n.sent = c.sent;
    n.received = c.received;
    n.total = n.sent + n.received;
    g.nodes.push_back(std::move(n));
  }
  // The kept contacts' message lists and connections, in record order.
  std::vector<std::vector<std::uint32_t>> lists(kept);
  // Only cells with row < column are used, so both directions of a pair add to one count. With
  // kept = 60, ranks 5 and 2 share cell 2 * 60 + 5 = 125.
  std::vector<std::uint64_t> weight(kept * kept, 0);
  for (std::size_t i = 0; i < m.size() && kept > 0; ++i) {
    const std::uint32_t ka = key_of[m.from_id(i)], kb = key_of[m.to_id(i)];
    if (ka == kNoKey || kb == kNoKey) continue;
    const std::uint8_t a = rank[ka], b = rank[kb];
    const auto rec = static_cast<std::uint32_t>(i);
    if (ka == kb) {
      if (a != kDropped) lists[a].push_back(rec);
      continue;
    }
    // A kept contact lists the message even if the other side was dropped, so a node can have
    // messages and no edges.
    if (a != kDropped) lists[a].push_back(rec);
    if (b != kDropped) lists[b].push_back(rec);
    if (a != kDropped && b != kDropped) ++weight[std::min(a, b) * kept + std::max(a, b)];
  }
  for (std::size_t r = 0; r < kept; ++r) {
    std::vector<std::uint32_t>& list = lists[r];
    // Sorted before the cut below so that the newest messages survive; equal dates keep record
    // order.
    std::stable_sort(list.begin(), list.end(), [&](std::uint32_t x, std::uint32_t y) { return m.date(x) > m.date(y); });
    if (list.size() > kMaxContactMessages) list.resize(kMaxContactMessages);
    std::vector<CommMapMessage> msgs;
    msgs.reserve(list.size());
    for (std::uint32_t rec : list) msgs.push_back({std::string(m.from(rec)), std::string(m.subject(rec)), m.date(rec)});
    g.contact_messages.push_back(std::move(msgs));
  }
  // Edges in a fixed order before the weight sort, so equal weights come
  // out the same for the same input.
  for (std::size_t a = 0; a < kept; ++a)
    for (std::size_t b = a + 1; b < kept; ++b)
      if (weight[a * kept + b] > 0) g.edges.push_back({a, b, weight[a * kept + b]});
  std::stable_sort(g.edges.begin(), g.edges.end(),
                   [](const CommMapEdge& x, const CommMapEdge& y) { return x.weight > y.weight; });
  for (const auto& n : g.nodes) g.max_total = std::max(g.max_total, n.total);
  for (const auto& e : g.edges) g.max_weight = std::max(g.max_weight, e.weight);
  // Comes after the maxima because layout scales edge pull by max_weight.
  layout(g);
  return g;
}

}  // namespace

std::string_view trim_white(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t len = 1;
    if (!is_white(decode_at(s, b, len))) break;
    b += len;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Steps back over continuation bytes to the lead byte, so a multi-byte space such as C2 A0 is
    // removed whole.
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 1;
    const char32_t c = decode_at(s, start, len);
    // If the decoded sequence doesn't end exactly at e, the tail is malformed and trimming stops
    // there.
    if (start + len != e || !is_white(c)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// Tries the part in angle brackets, then the first token with an "@", and falls back to the whole
// trimmed text. The result is always a stretch of the argument or empty, which KeyTable::intern
// relies on. Letter case is left as it is.
std::string_view contact_key_source(std::string_view text) {
  const std::string_view t = trim_white(text);
  if (t.empty()) return {};
  // The later test gt > lt + 1 rules out "<>" and a ">" that comes before the "<".
  const std::size_t lt = t.find('<'), gt = t.rfind('>');
  if (lt != std::string_view::npos && gt != std::string_view::npos && gt > lt + 1) {
    const std::string_view inner = trim_white(t.substr(lt + 1, gt - lt - 1));
    if (inner.find('@') != std::string_view::npos) return inner;
  }
  // A bare name without an address is its own key.
  if (t.find('@') == std::string_view::npos) return t;
  // Tokens split at white space, "," and ";".
  std::size_t i = 0, start = 0;
  // Strips brackets from both ends, so "(p@q)" gives "p@q", and rejects tokens without an "@".
  auto take = [&](std::string_view tok) -> std::optional<std::string_view> {
    auto strip = [](char c) { return c == '<' || c == '>' || c == '(' || c == ')'; };
    while (!tok.empty() && strip(tok.front())) tok.remove_prefix(1);
    while (!tok.empty() && strip(tok.back())) tok.remove_suffix(1);
    if (tok.find('@') != std::string_view::npos) return tok;
    return std::nullopt;
  };
  while (i < t.size()) {
    std::size_t len = 1;
    const char32_t c = decode_at(t, i, len);
    if (is_white(c) || c == ',' || c == ';') {
      if (auto k = take(t.substr(start, i - start))) return *k;
      start = i + len;
    }
    i += len;
  }
  // The last token has no separator after it, so the loop never tests it.
  if (auto k = take(t.substr(start))) return *k;
  return t;
}

// Gives the same text that build stores as a node's key for this people text.
std::string contact_key(std::string_view text) { return ascii_lower(contact_key_source(text)); }

CommMapGraph build_comm_map(const MetaList& records) { return build(records); }

// The temporary list may go away on return because the graph holds copies of its texts.
CommMapGraph build_comm_map(const std::vector<StoredMeta>& records) {
  MetaList list;
  list.reserve(records.size());
  for (const auto& r : records) list.add(r);
  return build_comm_map(list);
}

std::string lower_unicode(std::string_view text) {
  std::string out;
  // The root locale keeps the result independent of the user's language; Turkish rules, for one,
  // lower "I" differently.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

bool contact_message_before(ContactListColumn column, bool ascending, const CommMapMessage& a,
                            const CommMapMessage& b) {
  auto less = [&](const CommMapMessage& x, const CommMapMessage& y) {
    switch (column) {
      case ContactListColumn::Date:
        return x.date_filetime < y.date_filetime;
      case ContactListColumn::From:
        return lower_unicode(x.from_display) < lower_unicode(y.from_display);
      default:
        return lower_unicode(x.subject) < lower_unicode(y.subject);
    }
  };
  // Descending swaps the arguments and doesn't negate the result. Negation would put equal entries
  // before each other, which sorting doesn't allow.
  return ascending ? less(a, b) : less(b, a);
}

void sort_contact_messages(std::vector<CommMapMessage>& list, ContactListColumn column, bool ascending) {
  if (column == ContactListColumn::Date) {
    std::stable_sort(list.begin(), list.end(), [&](const CommMapMessage& a, const CommMapMessage& b) {
      return contact_message_before(column, ascending, a, b);
    });
    return;
  }
  // Lower-cased once per entry, not per comparison.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i)
    keys.emplace_back(lower_unicode(column == ContactListColumn::From ? list[i].from_display : list[i].subject), i);
  // Compares the text only and leaves out the index; the stable sort keeps ties in their current
  // order in both directions.
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    return ascending ? a.first < b.first : b.first < a.first;
  });
  std::vector<CommMapMessage> out;
  out.reserve(list.size());
  // Each index occurs once in keys, so no entry is moved from twice.
  for (auto& k : keys) out.push_back(std::move(list[k.second]));
  list = std::move(out);
}

std::string format_message_date(std::int64_t filetime) {
  // FILETIME counts 100 ns steps from 1601; the subtraction moves the start to 1970.
  // 116444736600000000 gives 60 seconds, shown as "1970-01-01 00:01" in UTC. An unset date of 0
  // turns negative and shows as "-".
  const std::int64_t seconds = (filetime - 116444736000000000LL) / 10000000LL;
  if (seconds < 0) return "-";
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return "-";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

// Counts code points, not bytes, so no character is split. A text of exactly n comes back
// unchanged; a longer one becomes n characters plus the ellipsis.
std::string shorten_with_ellipsis(std::string_view text, std::size_t n) {
  std::size_t i = 0, chars = 0;
  while (i < text.size() && chars < n) {
    std::size_t len = 1;
    decode_at(text, i, len);
    i += len;
    ++chars;
  }
  if (i >= text.size()) return std::string(text);
  return std::string(text.substr(0, i)) + "\u2026";
}

std::string node_label(const CommMapNode& node, bool owner) {
  const std::string_view base = node.display.empty() ? std::string_view(node.key) : std::string_view(node.display);
  std::string_view part;
  if (const auto lt = base.find('<'); lt != std::string_view::npos) {
    part = trim_white(base.substr(0, lt));
  } else if (const auto at = base.find('@'); at != std::string_view::npos) {
    part = base.substr(0, at);
  } else {
    part = base;
  }
  // The part is empty when the text starts with "<" or "@"; the key then stands in.
  std::string label = part.empty() ? node.key : std::string(part);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < label.size();) {
    std::size_t len = 1;
    decode_at(label, i, len);
    i += len;
    ++chars;
  }
  // 24 characters still fit; from 25 on, 23 and the ellipsis remain. The owner suffix is added
  // afterwards, so it is never cut.
  if (chars >= 25) label = shorten_with_ellipsis(label, 23);
  if (owner) label += " (owner)";
  return label;
}

}  // namespace halvoren::comm_walk
