#include "lib/text_search/multi_pattern.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <deque>

namespace halvoren::text_search {
namespace {
// Up to this many states the automaton keeps a full transition table
// (4 MiB at most).
constexpr std::size_t kDenseStateLimit = 4096;
}  // namespace

namespace {
std::uint8_t lower_ascii(std::uint8_t b) { return (b >= 'A' && b <= 'Z') ? static_cast<std::uint8_t>(b + 32) : b; }
}  // namespace

MultiPatternAutomaton::MultiPatternAutomaton(const std::vector<std::string>& patterns, bool ascii_case_insensitive)
    : ascii_ci_(ascii_case_insensitive) {
  lengths_.reserve(patterns.size());
  edges_.emplace_back();
  own_.push_back(kNone);
  extra_.emplace_back();
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const std::string& p = patterns[i];
    lengths_.push_back(p.size());
    if (p.empty()) continue;
    std::uint32_t s = 0;
    for (unsigned char c : p) {
      std::uint32_t next = goto_edge(s, c);
      if (next == kNone) {
        next = static_cast<std::uint32_t>(edges_.size());
        auto& e = edges_[s];
        e.insert(std::lower_bound(e.begin(), e.end(), c, [](const Edge& a, std::uint8_t b) { return a.byte < b; }),
                 Edge{c, next});
        edges_.emplace_back();
        own_.push_back(kNone);
        extra_.emplace_back();
      }
      s = next;
    }
    if (own_[s] == kNone) {
      own_[s] = static_cast<std::uint32_t>(i);
    } else {
      extra_[s].push_back(static_cast<std::uint32_t>(i));
    }
  }
  const std::size_t n = edges_.size();
  fail_.assign(n, 0);
  dict_.assign(n, kNone);
  // Breadth-first: failure links and the dictionary (output) links.
  std::deque<std::uint32_t> queue;
  for (const Edge& e : edges_[0]) queue.push_back(e.to);
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    for (const Edge& e : edges_[s]) {
      std::uint32_t f = fail_[s];
      std::uint32_t t = kNone;
      while (true) {
        t = goto_edge(f, e.byte);
        if (t != kNone || f == 0) break;
        f = fail_[f];
      }
      fail_[e.to] = (t != kNone && t != e.to) ? t : 0;
      const std::uint32_t fl = fail_[e.to];
      dict_[e.to] = own_[fl] != kNone ? fl : dict_[fl];
      queue.push_back(e.to);
    }
  }
  for (int b = 0; b < 256; ++b) {
    const std::uint8_t eb = ascii_ci_ ? lower_ascii(static_cast<std::uint8_t>(b)) : static_cast<std::uint8_t>(b);
    const std::uint32_t t = goto_edge(0, eb);
    root_row_[b] = t == kNone ? 0 : t;
  }
  has_output_.assign(n, 0);
  for (std::size_t st = 0; st < n; ++st) has_output_[st] = own_[st] != kNone || dict_[st] != kNone;
  // A list of one distinct pattern is searched as a plain substring.
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (patterns[i].empty()) continue;
    if (distinct == 0) {
      single_ = static_cast<std::uint32_t>(i);
      single_text_ = patterns[i];
      distinct = 1;
    } else if (patterns[i] != single_text_) {
      distinct = 2;
    }
  }
  if (distinct == 1 && ascii_ci_ && single_text_.size() >= 2 && single_text_.size() < 256 &&
      std::all_of(single_text_.begin(), single_text_.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80 && !(c >= 'A' && c <= 'Z'); })) {
    // Bad-character shifts over folded bytes: a text byte absent from the
    // pattern (but for its last byte) moves the window by the whole length.
    single_ci_ = single_;
    const std::size_t m = single_text_.size();
    for (int b = 0; b < 256; ++b) skip_[b] = static_cast<std::uint8_t>(m);
    for (std::size_t j = 0; j + 1 < m; ++j) {
      const auto c = static_cast<std::uint8_t>(single_text_[j]);
      skip_[c] = static_cast<std::uint8_t>(m - 1 - j);
      if (c >= 'a' && c <= 'z') skip_[c - 32] = static_cast<std::uint8_t>(m - 1 - j);
    }
  }
  if (distinct != 1 || ascii_ci_) single_ = kNone;
  if (n <= kDenseStateLimit) {
    dense_.assign(n * 256, 0);
    // States in breadth-first order so a state's failure row is filled first.
    std::vector<std::uint32_t> order{0};
    for (std::size_t i = 0; i < order.size(); ++i)
      for (const Edge& e : edges_[order[i]]) order.push_back(e.to);
    for (std::uint32_t s : order) {
      for (int b = 0; b < 256; ++b) {
        const std::uint8_t eb = ascii_ci_ ? lower_ascii(static_cast<std::uint8_t>(b)) : static_cast<std::uint8_t>(b);
        const std::uint32_t t = goto_edge(s, eb);
        if (t != kNone) {
          dense_[s * 256 + b] = t;
        } else {
          dense_[s * 256 + b] = s == 0 ? 0 : dense_[fail_[s] * 256 + b];
        }
      }
    }
  }
}

std::uint32_t MultiPatternAutomaton::goto_edge(std::uint32_t state, std::uint8_t byte) const {
  const auto& e = edges_[state];
  auto it = std::lower_bound(e.begin(), e.end(), byte, [](const Edge& a, std::uint8_t b) { return a.byte < b; });
  return (it != e.end() && it->byte == byte) ? it->to : kNone;
}

std::uint32_t MultiPatternAutomaton::step(std::uint32_t state, std::uint8_t byte) const {
  if (!dense_.empty()) return dense_[state * 256 + byte];
  if (ascii_ci_) byte = lower_ascii(byte);
  while (state != 0) {
    const std::uint32_t t = goto_edge(state, byte);
    if (t != kNone) return t;
    state = fail_[state];
  }
  return root_row_[byte];
}

void MultiPatternAutomaton::for_each_non_overlapping(
    std::string_view text, const std::function<bool(const PatternSpan&)>& on_match) const {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto m = first_match(text.substr(at));
    if (!m) return;
    PatternSpan span{m->pattern, at + m->start, at + m->start + lengths_[m->pattern]};
    if (!on_match(span)) return;
    at = span.end;
  }
}

namespace {
// The bit OR-ing maps both cases of a lower-case letter onto (0 for any other
// byte, so the byte is compared as it is).
char case_bit(std::uint8_t c) { return static_cast<char>(c >= 'a' && c <= 'z' ? 0x20 : 0); }

#if defined(__x86_64__)
// The first window at or after `at` (stepping 64 windows at a time while a
// whole step fits) whose first and last bytes match `first` / `last` under
// ASCII case folding and whose middle matches too; `n` when none starts
// before the step no longer fits. `at` ends where the steps stopped.
template <class Middle>
__attribute__((target("avx512f,avx512bw,bmi"))) std::size_t scan_single_avx512(const std::uint8_t* t, std::size_t n,
                                                                             std::size_t m, std::uint8_t first,
                                                                             std::uint8_t last, std::size_t& at,
                                                                             const Middle& middle_matches) {
  const __m512i want_first = _mm512_set1_epi8(static_cast<char>(first));
  const __m512i want_last = _mm512_set1_epi8(static_cast<char>(last));
  const __m512i fold_first = _mm512_set1_epi8(case_bit(first));
  const __m512i fold_last = _mm512_set1_epi8(case_bit(last));
  for (; at + (m - 1) + 64 <= n; at += 64) {
    const __m512i a = _mm512_or_si512(_mm512_loadu_si512(t + at), fold_first);
    const __m512i b = _mm512_or_si512(_mm512_loadu_si512(t + at + m - 1), fold_last);
    std::uint64_t mask = _mm512_cmpeq_epi8_mask(a, want_first) & _mm512_cmpeq_epi8_mask(b, want_last);
    while (mask != 0) {
      const std::size_t k = static_cast<std::size_t>(__builtin_ctzll(mask));
      if (middle_matches(at + k)) return at + k;
      mask &= mask - 1;
    }
  }
  return n;
}
#endif
}  // namespace

std::optional<PatternMatch> MultiPatternAutomaton::first_single_ci(std::string_view text) const {
  const auto* t = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* p = reinterpret_cast<const std::uint8_t*>(single_text_.data());
  const std::size_t m = single_text_.size(), n = text.size();
  if (n < m) return std::nullopt;
  // Whether the window at `at`, whose first and last bytes already match,
  // matches in between.
  auto middle_matches = [&](std::size_t at) {
    for (std::size_t j = 1; j + 1 < m; ++j)
      if (lower_ascii(t[at + j]) != p[j]) return false;
    return true;
  };
  std::size_t at = 0;
#if defined(__x86_64__)
  // Sixty-four windows a step where the processor has AVX-512, the same
  // candidates in the same order as below.
  static const bool avx512 = __builtin_cpu_supports("avx512bw");
  if (avx512) {
    const std::size_t found = scan_single_avx512(t, n, m, p[0], p[m - 1], at, middle_matches);
    if (found != n) return PatternMatch{single_ci_, found};
  }
#endif
#if defined(__SSE2__)
  // Sixteen windows at a time: a window is a candidate when its first and
  // last bytes match the pattern's (a letter in either case: the pattern is
  // lower case, and OR 0x20 maps exactly its two cases onto it); candidates
  // are then compared in order, so the first match found is the earliest.
  const std::uint8_t first = p[0], last = p[m - 1];
  const __m128i want_first = _mm_set1_epi8(static_cast<char>(first));
  const __m128i want_last = _mm_set1_epi8(static_cast<char>(last));
  const __m128i fold_first = _mm_set1_epi8(case_bit(first));
  const __m128i fold_last = _mm_set1_epi8(case_bit(last));
  for (; at + (m - 1) + 16 <= n; at += 16) {
    const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + at)), fold_first);
    const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + at + m - 1)), fold_last);
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, want_first), _mm_cmpeq_epi8(b, want_last))));
    while (mask != 0) {
      const std::size_t k = static_cast<std::size_t>(__builtin_ctz(mask));
      if (middle_matches(at + k)) return PatternMatch{single_ci_, at + k};
      mask &= mask - 1;
    }
  }
#endif
  // The rest (or all of it without SSE2): bad-character shifts over folded
  // bytes.
  while (at + m <= n) {
    if (lower_ascii(t[at + m - 1]) == p[m - 1] && lower_ascii(t[at]) == p[0] && middle_matches(at))
      return PatternMatch{single_ci_, at};
    at += skip_[t[at + m - 1]];
  }
  return std::nullopt;
}

std::optional<PatternMatch> MultiPatternAutomaton::first_match(std::string_view text) const {
  if (edges_.size() <= 1) return std::nullopt;
  if (single_ != kNone) {
    // One distinct pattern: its first occurrence ends earliest.
    const std::size_t at = text.find(single_text_);
    if (at == std::string_view::npos) return std::nullopt;
    return PatternMatch{single_, at};
  }
  if (single_ci_ != kNone) return first_single_ci(text);
  auto report = [&](std::uint32_t s, std::size_t i) -> std::optional<PatternMatch> {
    // The state's own pattern is the longest ending here; else the nearest
    // suffix that is one.
    const std::uint32_t at = own_[s] != kNone ? s : dict_[s];
    if (at == kNone) return std::nullopt;
    const std::size_t p = own_[at];
    return PatternMatch{p, i + 1 - lengths_[p]};
  };
  std::uint32_t s = 0;
  if (!dense_.empty()) {
    const std::uint32_t* table = dense_.data();
    const std::uint8_t* out = has_output_.data();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    for (std::size_t i = 0, n = text.size(); i < n; ++i) {
      s = table[(static_cast<std::size_t>(s) << 8) | bytes[i]];
      if (out[s]) return report(s, i);
    }
    return std::nullopt;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    s = step(s, static_cast<std::uint8_t>(text[i]));
    if (s == 0) continue;
    if (auto m = report(s, i)) return m;
  }
  return std::nullopt;
}

void MultiPatternAutomaton::for_each_match(
    std::string_view text, const std::function<bool(std::size_t pattern, std::size_t start)>& on_match) const {
  if (edges_.size() <= 1) return;
  std::uint32_t s = 0;
  const std::uint32_t* table = dense_.empty() ? nullptr : dense_.data();
  const std::uint8_t* out = has_output_.data();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  for (std::size_t i = 0; i < text.size(); ++i) {
    s = table ? table[(static_cast<std::size_t>(s) << 8) | bytes[i]] : step(s, bytes[i]);
    if (!out[s]) continue;
    for (std::uint32_t at = own_[s] != kNone ? s : dict_[s]; at != kNone && at != 0; at = dict_[at]) {
      const std::size_t p = own_[at];
      if (!on_match(p, i + 1 - lengths_[p])) return;
      for (std::uint32_t q : extra_[at])
        if (!on_match(q, i + 1 - lengths_[q])) return;
    }
  }
}

}  // namespace halvoren::text_search
