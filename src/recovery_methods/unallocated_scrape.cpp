#include "src/recovery_methods/unallocated_scrape.hpp"

#include <fmt/format.h>
#include <emmintrin.h>
#include <immintrin.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "lib/mapi/sender.hpp"
#include "lib/text_search/multi_pattern.hpp"
#include "pst/ndb/crc.hpp"
#include "pst/ndb/layout.hpp"
#include "lib/platform/cores.hpp"
#include "src/recovery_methods/raw_read.hpp"

namespace halvoren::recovery_methods {

using recovery::Confidence;
using recovery::RecoveredItem;
using recovery::RecoveredItemList;
using recovery::RecoveredKind;
using recovery::RecoveryMethod;

namespace {

constexpr RecoveryMethod kMethod = RecoveryMethod::UnallocatedSpaceScrape;

bool printable(std::uint8_t b) { return b >= 0x20 && b <= 0x7E; }
bool text_break(std::uint8_t b) { return b == '\t' || b == '\n' || b == '\r'; }

// A permutation-encoded window's decoded bytes read where the raw bytes
// lie, each through the decoding table: the passes read it as they read a
// std::string_view of decoded bytes, with no decoded copy of the window.
struct DecodedText {
  static constexpr std::size_t npos = std::string_view::npos;
  const std::uint8_t* raw = nullptr;
  std::size_t n = 0;
  const std::uint8_t* inverse = ndb::permute_inverse_table();
  const std::uint8_t* forward = ndb::permute_forward_table();
  std::size_t size() const { return n; }
  char operator[](std::size_t i) const { return static_cast<char>(inverse[raw[i]]); }
  DecodedText substr(std::size_t pos, std::size_t count = npos) const {
    pos = std::min(pos, n);
    return DecodedText{raw + pos, std::min(count, n - pos), inverse, forward};
  }
};

// The next offset of one byte from a position on, found sixty-four bytes
// at a time with the block's mask kept: a reader that asks for each
// occurrence in turn reads each block once, where a search call for each
// occurrence paid its start every time (most of the passes' time, the
// matchers' checks after each hit included).
class ByteFinder {
 public:
  template <class Text>
  std::size_t next(const Text& w, std::size_t from, char c) {
    const std::uint8_t* d = bytes_of(w);
    const std::uint8_t b = byte_of(w, c);
    if (d != d_ || b != b_ || w.size() != n_) {
      d_ = d, b_ = b, n_ = w.size();
      block_ = kNone;
    }
    while (from < n_) {
      const std::size_t blk = from & ~std::size_t{63};
      if (blk != block_) load(blk);
      const std::uint64_t m = mask_ & (~std::uint64_t{0} << (from - blk));
      if (m != 0) return blk + static_cast<std::size_t>(__builtin_ctzll(m));
      from = blk + 64;
    }
    return Text::npos;
  }

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};
  static const std::uint8_t* bytes_of(std::string_view w) { return reinterpret_cast<const std::uint8_t*>(w.data()); }
  static const std::uint8_t* bytes_of(const DecodedText& w) { return w.raw; }
  static std::uint8_t byte_of(std::string_view, char c) { return static_cast<std::uint8_t>(c); }
  static std::uint8_t byte_of(const DecodedText& w, char c) { return w.forward[static_cast<std::uint8_t>(c)]; }
  void load(std::size_t blk) {
    block_ = blk;
    mask_ = 0;
    if (n_ - blk >= 64) {
      const __m128i b = _mm_set1_epi8(static_cast<char>(b_));
      for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d_ + blk + 16 * k));
        mask_ |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, b))))
                 << (16 * k);
      }
      return;
    }
    for (std::size_t i = blk; i < n_; ++i)
      if (d_[i] == b_) mask_ |= std::uint64_t{1} << (i - blk);
  }
  const std::uint8_t* d_ = nullptr;
  std::uint8_t b_ = 0;
  std::size_t n_ = 0, block_ = kNone;
  std::uint64_t mask_ = 0;
};

std::string text_string(std::string_view w) { return std::string(w); }
std::string text_string(const DecodedText& w) {
  std::string out(w.n, '\0');
  if (w.n) ndb::permute_decode(std::span<const std::uint8_t>(w.raw, w.n), reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}
// Whether `lit` stands at w[i].
template <class Text>
bool stands_at(const Text& w, std::size_t i, std::string_view lit) {
  if (i > w.size() || w.size() - i < lit.size()) return false;
  for (std::size_t k = 0; k < lit.size(); ++k)
    if (w[i + k] != lit[k]) return false;
  return true;
}

// The matchers over either kind of text (below; the public functions are
// their std::string_view forms).
template <class Text>
std::vector<std::pair<std::size_t, std::size_t>> header_blocks_in(Text w);
template <class Text>
struct HeaderLiterals;
template <class Text>
std::vector<std::pair<std::size_t, std::size_t>> header_blocks_of(const Text& w, const HeaderLiterals<Text>& lits);
template <class Text>
std::optional<MessageIdMatch> message_id_at(const Text& text, std::size_t from, std::size_t colon);
template <class Text>
std::optional<std::pair<std::size_t, std::size_t>> email_at(const Text& w, std::size_t from, std::size_t a);
template <class Text>
std::optional<std::pair<std::size_t, std::size_t>> field_value_in(const Text& text, HeaderField field);
template <class Text>
std::optional<MessageIdMatch> message_id_in(const Text& text, std::size_t from);
template <class Text>
std::optional<std::pair<std::size_t, std::size_t>> email_like_in(const Text& w, std::size_t from);

// The length of the well-formed UTF-8 character at w[i] (overlong forms,
// surrogates and values past U+10FFFF are not characters), 0 when none.
template <class Text>
std::size_t utf8_len(const Text& w, std::size_t i) {
  const std::size_t n = w.size();
  if (i >= n) return 0;
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(w[i + k]); };
  const std::uint8_t c = b(0);
  if (c < 0x80) return 1;
  const auto cont = [&](std::size_t k) { return i + k < n && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    if (c == 0xED && b(1) > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// [^\r\n]{1,max} then \r?\n from `a`: the position after the line break.
template <class Text>
std::optional<std::size_t> line_then_break(const Text& w, std::size_t a, std::size_t max) {
  std::size_t i = a, chars = 0;
  while (i < w.size() && chars < max && w[i] != '\r' && w[i] != '\n') {
    const std::size_t l = utf8_len(w, i);
    if (l == 0) return std::nullopt;
    i += l;
    ++chars;
  }
  if (chars == 0) return std::nullopt;
  if (i < w.size() && w[i] == '\n') return i + 1;
  if (i + 1 < w.size() && w[i] == '\r' && w[i + 1] == '\n') return i + 2;
  return std::nullopt;
}

// [^\r\n]{1,max} from `a`, greedy: the position after it.
template <class Text>
std::optional<std::size_t> value_end(const Text& w, std::size_t a, std::size_t max) {
  std::size_t i = a, chars = 0;
  while (i < w.size() && chars < max && w[i] != '\r' && w[i] != '\n') {
    const std::size_t l = utf8_len(w, i);
    if (l == 0) break;
    i += l;
    ++chars;
  }
  if (chars == 0) return std::nullopt;
  return i;
}

// How far from a position the text runs: the end of at most 4,096
// well-formed characters. Asked for positions that only grow, it walks
// every byte about twice in all.
template <class Text>
class Reach {
 public:
  explicit Reach(const Text& w) : w_(w) {}
  std::size_t from(std::size_t p) {
    if (!started_ || p < rp_ || p > rq_) reset(p);
    while (rp_ < p && rc_ > 0) {
      const std::size_t l = utf8_len(w_, rp_);
      if (l == 0) break;
      rp_ += l;
      --rc_;
    }
    if (rp_ != p) reset(p);
    while (rq_ < w_.size() && rc_ < 4096) {
      const std::size_t l = utf8_len(w_, rq_);
      if (l == 0) break;
      rq_ += l;
      ++rc_;
    }
    return rq_;
  }

 private:
  void reset(std::size_t p) {
    started_ = true;
    rp_ = rq_ = p;
    rc_ = 0;
  }
  Text w_;
  std::size_t rp_ = 0, rq_ = 0, rc_ = 0;
  bool started_ = false;
};

std::string_view as_text(std::span<const std::uint8_t> w) {
  return {reinterpret_cast<const char*>(w.data()), w.size()};
}

RecoveredItem carved(RecoveredKind kind, Confidence conf, std::uint64_t offset, std::uint64_t size, std::string note) {
  RecoveredItem i;
  i.method = kMethod;
  i.kind = kind;
  i.confidence = conf;
  i.source_offset = offset;
  i.source_size = size;
  i.note = std::move(note);
  return i;
}

template <class Text>
std::optional<std::string> cleaned_value(const Text& span, HeaderField f) {
  const auto v = field_value_in(span, f);
  if (!v) return std::nullopt;
  return clean_header_value(text_string(span.substr(v->first, v->second - v->first)));
}

// Each pass takes the hits of its byte in file order, from its own search
// (the loops below) or from the one scan of a window for all four passes
// (scan_passes).
template <class Out, class Text>
void header_blocks_found(const Text& w, std::uint64_t base, Out& c,
                         const std::vector<std::pair<std::size_t, std::size_t>>& blocks) {
  for (const auto& [start, end] : blocks) {
    if (c.full()) return;
    const Text span = w.substr(start, std::min(end + 2048, w.size()) - start);
    RecoveredItem item = carved(RecoveredKind::Email, Confidence::Medium, base + start, 0, {});
    int fields = 0;
    if (auto v = cleaned_value(span, HeaderField::From)) ++fields, item.fields.from_display = std::move(v);
    if (auto v = cleaned_value(span, HeaderField::To)) ++fields, item.fields.to_display = std::move(v);
    if (auto v = cleaned_value(span, HeaderField::Subject)) ++fields, item.fields.subject = std::move(v);
    if (cleaned_value(span, HeaderField::Date)) ++fields;
    if (const auto m = message_id_in(span, 0))
      if (auto v = clean_header_value(text_string(span.substr(m->id_start, m->id_end - m->id_start))))
        item.fields.message_id = "<" + *v + ">";
    if (fields == 0) continue;
    std::string blob = text_string(w.substr(start, std::min<std::size_t>(2048, w.size() - start)));
    for (char& ch : blob)
      if (!printable(static_cast<std::uint8_t>(ch)) && !text_break(static_cast<std::uint8_t>(ch))) ch = '.';
    const bool mid = item.fields.message_id.has_value();
    if (mid && fields >= 4) item.confidence = Confidence::High;
    item.source_size = blob.size();
    item.note = fmt::format("Carved RFC-822 header block ({} bytes); {} field(s) parsed{}.", blob.size(), fields,
                            mid ? " + Message-ID" : "");
    item.fields.headers_blob = std::move(blob);
    c.push(std::move(item));
  }
}

template <class Out, class Text>
void header_blocks_pass(const Text& w, std::uint64_t base, Out& c) {
  header_blocks_found(w, base, c, header_blocks_in(w));
}

template <class Out, class Text>
struct MessageIdPass {
  const Text& w;
  std::uint64_t base;
  Out& c;
  std::size_t from = 0;
  void on_colon(std::size_t colon) {
    if (colon < from || c.full()) return;
    const auto m = message_id_at(w, from, colon);
    if (!m) return;
    from = m->end;
    auto v = clean_header_value(text_string(w.substr(m->id_start, m->id_end - m->id_start)));
    if (!v) return;
    RecoveredItem item = carved(RecoveredKind::OrphanProperty, Confidence::Medium, base + m->start,
                                m->end - m->start, "Carved Internet Message-ID literal.");
    item.fields.message_id = "<" + *v + ">";
    c.push(std::move(item));
  }
};

template <class Out, class Text>
void message_id_pass(const Text& w, std::uint64_t base, Out& c) {
  MessageIdPass<Out, Text> pass{w, base, c};
  ByteFinder colons;
  for (std::size_t colon = colons.next(w, 0, ':'); colon != Text::npos && !c.full();
       colon = colons.next(w, colon + 1, ':'))
    pass.on_colon(colon);
}

struct MapiTag {
  std::uint32_t tag;
  int role;
  const char* label;
};
constexpr MapiTag kTags[] = {
    {0x0037001E, 0, "(subject): {}"},
    {0x0037001F, 1, "(subject): {}"},
    {0x0E1D001F, 2, "(subject): {}"},
    {0x0042001F, 3, "(sent-representing name): {}"},
    {0x39FE001F, 4, "(SMTP address): {}"},
    {0x5D01001F, 5, "(sender SMTP address): {}"},
    {0x5D02001F, 5, "(sent-representing SMTP address): {}"},
    {0x0065001F, 5, "(sent-representing e-mail address): {}"},
    {0x0C1F001F, 5, "(sender e-mail address): {}"},
    {0x1046001F, 8, "(original message id): {}"},
    {0x10350048, 6, "(PR_INTERNET_MESSAGE_ID)."},
    {0x37070048, 7, "(attachment filename): {}"},
    {0x3707001F, 7, "(attachment filename): {}"},
};

std::optional<std::string> tag_value(int role, std::span<const std::uint8_t> r) {
  using Finder = std::optional<std::string> (*)(std::span<const std::uint8_t>, std::size_t);
  struct Try {
    Finder f;
    std::size_t from;
  };
  static constexpr Try kRole0[] = {{ascii_value_run, 4}, {utf16_value_run, 0}, {ascii_value_run, 0}};
  static constexpr Try kRole6[] = {{utf16_value_run, 4}, {ascii_value_run, 4}, {utf16_value_run, 0}, {ascii_value_run, 0}};
  static constexpr Try kOther[] = {{utf16_value_run, 4}, {utf16_value_run, 0}, {ascii_value_run, 0}};
  const std::span<const Try> order = role == 0 ? std::span<const Try>(kRole0)
                                     : role == 6 ? std::span<const Try>(kRole6)
                                                 : std::span<const Try>(kOther);
  for (const Try& t : order)
    if (auto v = t.f(r, t.from)) return v;
  return std::nullopt;
}

// The first offset at or after `o` whose byte is a tag's type (0x1E,
// 0x1F or 0x48) followed by 0x00, sixteen offsets a step; w.size() when
// there is none before the last four bytes.
// The same, thirty-two offsets a step, where the processor has AVX2.
// The bytes a tag's type and the 0x00 after it stand as in the window
// searched: themselves, or their permutation encoding.
struct TagBytes {
  std::uint8_t t1e = 0x1E, t1f = 0x1F, t48 = 0x48, zero = 0x00;
};
__attribute__((target("avx2"))) std::size_t next_tag_candidate_avx2(std::span<const std::uint8_t> w, std::size_t o,
                                                                   const TagBytes& tb) {
  const std::uint8_t* d = w.data();
  const __m256i t1e = _mm256_set1_epi8(static_cast<char>(tb.t1e)), t1f = _mm256_set1_epi8(static_cast<char>(tb.t1f)),
                t48 = _mm256_set1_epi8(static_cast<char>(tb.t48)), zero = _mm256_set1_epi8(static_cast<char>(tb.zero));
  for (; o + 33 <= w.size(); o += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + o));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + o + 1));
    const __m256i type =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(a, t1e), _mm256_cmpeq_epi8(a, t1f)), _mm256_cmpeq_epi8(a, t48));
    const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(type, _mm256_cmpeq_epi8(b, zero))));
    if (mask != 0) return o + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  for (; o + 4 <= w.size(); ++o)
    if ((d[o] == tb.t1e || d[o] == tb.t1f || d[o] == tb.t48) && d[o + 1] == tb.zero) return o;
  return w.size();
}

std::size_t next_tag_candidate(std::span<const std::uint8_t> w, std::size_t o, const TagBytes& tb) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return next_tag_candidate_avx2(w, o, tb);
  const std::uint8_t* d = w.data();
  const __m128i t1e = _mm_set1_epi8(static_cast<char>(tb.t1e)), t1f = _mm_set1_epi8(static_cast<char>(tb.t1f)),
                t48 = _mm_set1_epi8(static_cast<char>(tb.t48)), zero = _mm_set1_epi8(static_cast<char>(tb.zero));
  for (; o + 17 <= w.size(); o += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + o));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + o + 1));
    const __m128i type = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, t1e), _mm_cmpeq_epi8(a, t1f)), _mm_cmpeq_epi8(a, t48));
    const int mask = _mm_movemask_epi8(_mm_and_si128(type, _mm_cmpeq_epi8(b, zero)));
    if (mask != 0) return o + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
  for (; o + 4 <= w.size(); ++o)
    if ((d[o] == tb.t1e || d[o] == tb.t1f || d[o] == tb.t48) && d[o + 1] == tb.zero) return o;
  return w.size();
}

TagBytes tag_bytes(const std::uint8_t* inverse) {
  if (!inverse) return TagBytes{};
  const std::uint8_t* forward = ndb::permute_forward_table();
  return TagBytes{forward[0x1E], forward[0x1F], forward[0x48], forward[0x00]};
}

// The tag candidates are offsets o (o + 4 within the window) whose byte
// is a tag's type and the next one 0x00, as they stand in the window.
template <class Out>
struct MapiTagPass {
  std::span<const std::uint8_t> w;
  std::uint64_t base;
  Out& c;
  const std::uint8_t* inverse;
  std::size_t o = 0;
  std::array<std::uint8_t, 1024> decoded_region;
  void on_candidate(std::size_t at) {
    if (at < o || c.full()) return;
    o = at;
    std::uint8_t head[4];
    for (int k = 0; k < 4; ++k) head[k] = inverse ? inverse[w[o + k]] : w[o + k];
    const std::uint8_t b0 = head[0];
    if ((b0 != 0x1E && b0 != 0x1F && b0 != 0x48) || head[1] != 0) {
      ++o;
      return;
    }
    const std::uint32_t v = ndb::le32(head);
    const MapiTag* tag = nullptr;
    for (const MapiTag& t : kTags)
      if (t.tag == v) tag = &t;
    if (!tag) {
      ++o;
      return;
    }
    auto region = w.subspan(o + 4, std::min<std::size_t>(1024, w.size() - (o + 4)));
    if (inverse && !region.empty()) {
      ndb::permute_decode(region, decoded_region.data());
      region = std::span<const std::uint8_t>(decoded_region.data(), region.size());
    }
    std::optional<std::string> value = region.empty() ? std::nullopt : tag_value(tag->role, region);
    // A sender's address is taken as the live reader takes it: a blank SMTP
    // address, or an e-mail address that is no internet address (an
    // Exchange distinguished name), is no sender.
    if (value && tag->role == 5)
      value = mapi::sender_address([&](std::uint16_t id) -> std::optional<std::string> {
        return id == (tag->tag >> 16) ? value : std::nullopt;
      });
    if (!value) {
      ++o;
      return;
    }
    std::string label = tag->label;
    if (label.find("{}") != std::string::npos) label = fmt::format(fmt::runtime(label), shorten_note_value(*value));
    RecoveredItem item = carved(RecoveredKind::OrphanProperty, Confidence::Medium, base + o, 4,
                                fmt::format("MAPI tag 0x{:08X} {}", tag->tag, label));
    switch (tag->role) {
      case 0:
      case 1:
      case 2: item.fields.subject = std::move(value); break;
      case 3: item.fields.from_display = std::move(value); break;
      case 4:
      case 5: item.fields.from_smtp = std::move(value); break;
      case 6: item.fields.message_id = std::move(value); break;
      case 8: item.fields.original_message_id = std::move(value); break;
      default: item.fields.attachment_filenames.push_back(std::move(*value)); break;
    }
    c.push(std::move(item));
    o += 12;
  }
};

// `inverse`: the window is permutation-encoded and searched decoded, each
// candidate's bytes decoded as they are read (null: as it stands).
template <class Out>
void mapi_tag_pass(std::span<const std::uint8_t> w, std::uint64_t base, Out& c, const std::uint8_t* inverse = nullptr) {
  const TagBytes tb = tag_bytes(inverse);
  MapiTagPass<Out> pass{w, base, c, inverse};
  while (!c.full() && pass.o + 4 <= w.size()) {
    const std::size_t at = next_tag_candidate(w, pass.o, tb);
    if (at + 4 > w.size()) break;
    pass.on_candidate(at);
  }
}

[[gnu::always_inline]] inline bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
[[gnu::always_inline]] inline bool local_part_char(char c) {
  return ascii_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
[[gnu::always_inline]] inline bool domain_char(char c) { return ascii_alnum(c) || c == '.' || c == '-'; }

template <class Out, class Text>
struct BareAddressPass {
  const Text& w;
  std::uint64_t base;
  Out& c;
  std::size_t from = 0;
  std::deque<std::pair<std::uint64_t, std::string>> recent;
  void on_at(std::size_t at_sign) {
    if (at_sign < from || c.full()) return;
    const auto m = email_at(w, from, at_sign);
    if (!m) return;
    from = m->second;
    const std::string found = text_string(w.substr(m->first, m->second - m->first));
    const std::string_view text = found;
    const std::size_t at = text.find('@');
    const std::size_t dot = at == std::string_view::npos ? at : text.find('.', at + 1);
    const std::size_t label = at == std::string_view::npos ? 0 : (dot == std::string_view::npos ? text.size() : dot) - at - 1;
    if (at == std::string_view::npos || at < 2 || label < 2) {
      c.filtered_one();
      return;
    }
    const std::size_t cs = m->first >= 48 ? m->first - 48 : 0, ce = std::min(m->second + 48, w.size());
    std::size_t noise = 0;
    for (std::size_t i = cs; i < ce; ++i) {
      const auto b = static_cast<std::uint8_t>(w[i]);
      if (!printable(b) && b != 0 && !text_break(b)) ++noise;
    }
    if (noise * 100 > (ce - cs) * 35) {
      c.filtered_one();
      return;
    }
    const std::uint64_t off = base + m->first;
    const bool repeat = std::any_of(recent.begin(), recent.end(), [&](const auto& r) {
      return r.second == text && (r.first > off ? r.first - off : off - r.first) < 65536;
    });
    if (repeat) return;
    recent.emplace_back(off, std::string(text));
    if (recent.size() > 256) recent.pop_front();
    auto v = clean_header_value(text);
    if (!v) return;
    RecoveredItem item = carved(RecoveredKind::OrphanProperty, Confidence::Low, off, text.size(),
                                "Carved bare email-like string.");
    item.fields.from_smtp = std::move(v);
    c.push(std::move(item));
  }
};

template <class Out, class Text>
void bare_address_pass(const Text& w, std::uint64_t base, Out& c) {
  BareAddressPass<Out, Text> pass{w, base, c};
  ByteFinder ats;
  for (std::size_t a = ats.next(w, 0, '@'); a != Text::npos && !c.full(); a = ats.next(w, a + 1, '@')) pass.on_at(a);
}

// The texts a later finding may bring to the item before it.
using Fields = recovery::RecoveredFields;
constexpr recovery::RecoveredText Fields::*kMergedTexts[] = {
    &Fields::subject,    &Fields::from_display, &Fields::from_smtp,   &Fields::to_display,
    &Fields::message_id, &Fields::headers_blob, &Fields::body_preview, &Fields::original_message_id};

bool brings_something(const RecoveredItem& last, const RecoveredItem& n) {
  const auto& a = last.fields;
  const auto& b = n.fields;
  for (auto f : kMergedTexts)
    if (!(a.*f) && (b.*f)) return true;
  for (const auto& name : b.attachment_filenames)
    if (std::find(a.attachment_filenames.begin(), a.attachment_filenames.end(), name) == a.attachment_filenames.end())
      return true;
  return false;
}

std::uint64_t end_of(const RecoveredItem& i) {
  return i.source_offset > UINT64_MAX - i.source_size ? UINT64_MAX : i.source_offset + i.source_size;
}

}  // namespace

namespace {

// The header literals of a text, taken colon by colon in order (offsets
// in 32 bits: a window is 16 MiB): every literal (none of the three can
// overlap another), and the subject and from literals a value follows,
// for the far ends.
template <class Text>
struct HeaderLiterals {
  enum Lit : std::uint8_t { kDate, kFrom, kSubject };
  static constexpr std::size_t kLen[] = {5, 5, 8};
  std::vector<std::pair<std::uint32_t, std::uint8_t>> starts;
  std::vector<std::uint32_t> subjects, froms;
  // Each literal ends in a colon and no two end alike, so every colon
  // ends at most one of them: the literals are found, in order, at the
  // colons, the letters before each compared without case.
  void on_colon(const Text& w, std::size_t colon) {
    if (ends_with_ci(w, colon, "date"))
      on_literal(w, kDate, colon - 4);
    else if (ends_with_ci(w, colon, "from"))
      on_literal(w, kFrom, colon - 4);
    else if (ends_with_ci(w, colon, "subject"))
      on_literal(w, kSubject, colon - 7);
  }

 private:
  static bool ends_with_ci(const Text& w, std::size_t colon, std::string_view lit) {
    if (colon < lit.size()) return false;
    for (std::size_t k = 0; k < lit.size(); ++k) {
      char c = w[colon - lit.size() + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lit[k]) return false;
    }
    return true;
  }
  void on_literal(const Text& w, Lit pattern, std::size_t start) {
    starts.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint8_t>(pattern)});
    if (pattern != kDate && value_end(w, start + kLen[pattern], 1))
      (pattern == kSubject ? subjects : froms).push_back(static_cast<std::uint32_t>(start));
  }
};

template <class Text>
std::vector<std::pair<std::size_t, std::size_t>> header_blocks_in(Text w) {
  if (w.size() > UINT32_MAX) w = w.substr(0, UINT32_MAX);
  HeaderLiterals<Text> lits;
  ByteFinder colons;
  for (std::size_t colon = colons.next(w, 0, ':'); colon != Text::npos; colon = colons.next(w, colon + 1, ':'))
    lits.on_colon(w, colon);
  return header_blocks_of(w, lits);
}

template <class Text>
std::vector<std::pair<std::size_t, std::size_t>> header_blocks_of(const Text& w, const HeaderLiterals<Text>& lits) {
  using L = HeaderLiterals<Text>;
  const auto& kLen = L::kLen;
  const auto& subjects = lits.subjects;
  const auto& froms = lits.froms;
  const auto& starts = lits.starts;
  constexpr auto kSubject = L::kSubject;
  std::vector<std::pair<std::size_t, std::size_t>> out;
  Reach<Text> reach(w);
  std::size_t next = 0;
  for (const auto& [start, lit] : starts) {
    if (start < next) continue;
    // Date/From line then Subject, or Subject line then From.
    const bool subject_first = lit == kSubject;
    const auto body = line_then_break(w, start + kLen[lit], subject_first ? 512 : 256);
    if (!body) continue;
    const auto& far = subject_first ? froms : subjects;
    const auto k = std::lower_bound(far.begin(), far.end(), static_cast<std::uint32_t>(*body));
    if (k == far.end() || *k > reach.from(*body)) continue;
    const std::size_t far_len = subject_first ? 5 : 8;
    const auto end = value_end(w, *k + far_len, subject_first ? 256 : 512);
    if (!end) continue;
    out.push_back({start, *end});
    next = *end;
  }
  return out;
}

// The length of the character at w[i] as a header value reads it (see
// first_field_value), 0 when there is none or it is a line break.
template <class Text>
std::size_t value_char_len(const Text& w, std::size_t i) {
  if (i >= w.size()) return 0;
  const auto c = static_cast<std::uint8_t>(w[i]);
  if (c < 0x80) return c == '\r' || c == '\n' ? 0 : 1;
  const std::size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (len == 0 || len > w.size() - i) return 0;
  for (std::size_t k = 1; k < len; ++k)
    if ((static_cast<std::uint8_t>(w[i + k]) & 0xC0) != 0x80) return 0;
  return len;
}

// Where the name `lit` (lower-case letters and '-') starts when it ends
// at `end` of `w` and starts at or after `floor`: each letter in either
// case, an "s" also as U+017F (C5 BF).
template <class Text>
std::optional<std::size_t> name_ending_at(const Text& w, std::size_t floor, std::size_t end, std::string_view lit) {
  std::size_t i = end;
  for (std::size_t k = lit.size(); k-- > 0;) {
    if (i > floor) {
      char c = w[i - 1];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c == lit[k]) {
        --i;
        continue;
      }
    }
    if (lit[k] == 's' && i >= floor + 2 && static_cast<std::uint8_t>(w[i - 2]) == 0xC5 &&
        static_cast<std::uint8_t>(w[i - 1]) == 0xBF) {
      i -= 2;
      continue;
    }
    return std::nullopt;
  }
  return i;
}

// Each place at or after `from` where `lit` followed by a colon ends
// (the colon's offset), in order, until `f` returns true.
template <class Text, class F>
void for_each_name(const Text& w, std::size_t from, std::string_view lit, F f) {
  ByteFinder find;
  for (std::size_t colon = find.next(w, from, ':'); colon != Text::npos; colon = find.next(w, colon + 1, ':')) {
    if (const auto start = name_ending_at(w, from, colon, lit))
      if (f(*start, colon)) return;
  }
}

// The length of one character of a Message-ID's local part (`local`) or
// domain at w[i]: an ASCII one of its set, or U+017F or U+212A; 0 when none.
template <class Text>
std::size_t id_char_len(const Text& w, std::size_t i, bool local) {
  const auto c = static_cast<std::uint8_t>(w[i]);
  if (ascii_alnum(static_cast<char>(c)) || c == '.' || c == '-') return 1;
  if (local && (c == '_' || c == '%' || c == '+')) return 1;
  if (stands_at(w, i, "\xC5\xBF")) return 2;
  if (stands_at(w, i, "\xE2\x84\xAA")) return 3;
  return 0;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

template <class Text>
std::optional<std::pair<std::size_t, std::size_t>> field_value_in(const Text& text, HeaderField field) {
  static constexpr std::string_view kNames[] = {"from", "to", "subject", "date"};
  const std::size_t max = field == HeaderField::Subject ? 512 : 256;
  std::optional<std::pair<std::size_t, std::size_t>> out;
  for_each_name(text, 0, kNames[static_cast<std::size_t>(field)], [&](std::size_t, std::size_t colon) {
    const std::size_t q = colon + 1;
    std::size_t s = q;
    while (s < text.size() && (text[s] == ' ' || text[s] == '\t')) ++s;
    std::size_t g = s;
    if (value_char_len(text, s) == 0) {
      if (s == q) return false;
      g = s - 1;
    }
    std::size_t e = g;
    for (std::size_t chars = 0; chars < max; ++chars) {
      const std::size_t l = value_char_len(text, e);
      if (l == 0) break;
      e += l;
    }
    out = std::pair{g, e};
    return true;
  });
  return out;
}

// The Message-ID whose name ends at the colon at `colon` and starts at or
// after `from`, or none.
template <class Text>
std::optional<MessageIdMatch> message_id_at(const Text& text, std::size_t from, std::size_t colon) {
  const auto start = name_ending_at(text, from, colon, "message-id");
  if (!start) return std::nullopt;
  const std::size_t n = text.size();
  const auto run = [&](std::size_t i, bool local) {
    while (i < n) {
      const std::size_t l = id_char_len(text, i, local);
      if (l == 0) break;
      i += l;
    }
    return i;
  };
  std::size_t q = colon + 1;
  while (q < n && (text[q] == ' ' || text[q] == '\t')) ++q;
  if (q >= n || text[q] != '<') return std::nullopt;
  const std::size_t a = q + 1, at = run(a, true);
  if (at == a || at >= n || text[at] != '@') return std::nullopt;
  const std::size_t close = run(at + 1, false);
  if (close == at + 1 || close >= n || text[close] != '>') return std::nullopt;
  return MessageIdMatch{*start, close + 1, a, close};
}

template <class Text>
std::optional<MessageIdMatch> message_id_in(const Text& text, std::size_t from) {
  ByteFinder find;
  for (std::size_t colon = find.next(text, from, ':'); colon != Text::npos; colon = find.next(text, colon + 1, ':'))
    if (auto m = message_id_at(text, from, colon)) return m;
  return std::nullopt;
}

// The email-like text around the at sign at `a`, starting at or after
// `from`, or none.
template <class Text>
std::optional<std::pair<std::size_t, std::size_t>> email_at(const Text& w, std::size_t from, std::size_t a) {
  std::size_t start = a;
  while (start > from && local_part_char(w[start - 1])) --start;
  if (start == a) return std::nullopt;
  std::size_t end = a + 1;
  while (end < w.size() && domain_char(w[end])) ++end;
  // The domain as long as it can be: the last dot with one character or
  // more before it (after the '@') and two letters after it.
  for (std::size_t k = end; k >= a + 5; --k) {
    const std::size_t dot = k - 3;
    if (w[dot] != '.' || !ascii_letter(w[dot + 1]) || !ascii_letter(w[dot + 2])) continue;
    std::size_t e = dot + 1;
    while (e < end && e - (dot + 1) < 24 && ascii_letter(w[e])) ++e;
    return std::pair{start, e};
  }
  return std::nullopt;
}

template <class Text>
std::optional<std::pair<std::size_t, std::size_t>> email_like_in(const Text& w, std::size_t from) {
  ByteFinder find;
  for (std::size_t a = find.next(w, from, '@'); a != Text::npos; a = find.next(w, a + 1, '@'))
    if (auto m = email_at(w, from, a)) return m;
  return std::nullopt;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> find_header_blocks(std::string_view w) { return header_blocks_in(w); }
std::optional<std::pair<std::size_t, std::size_t>> first_field_value(std::string_view text, HeaderField field) {
  return field_value_in(text, field);
}
std::optional<MessageIdMatch> next_message_id(std::string_view text, std::size_t from) {
  return message_id_in(text, from);
}
std::optional<std::pair<std::size_t, std::size_t>> next_email_like(std::string_view w, std::size_t from) {
  return email_like_in(w, from);
}

void push_merged(ScrapeCollector& c, RecoveredItem n) {
  if (c.full) return;
  auto append = [&] {
    c.items.push_back(std::move(n));
    if (c.items.size() >= c.max_items) c.full = true;
  };
  if (c.items.empty()) return append();
  RecoveredItem& last = c.items.back();
  const std::uint64_t gap =
      n.source_offset > last.source_offset ? n.source_offset - last.source_offset : last.source_offset - n.source_offset;
  if (gap > c.merge_distance || !brings_something(last, n)) return append();
  auto& a = last.fields;
  auto& b = n.fields;
  for (auto f : kMergedTexts)
    if (!(a.*f) && (b.*f)) a.*f = std::move(b.*f);
  if (!a.sent_filetime) a.sent_filetime = b.sent_filetime;
  if (!a.received_filetime) a.received_filetime = b.received_filetime;
  for (auto& name : b.attachment_filenames)
    if (std::find(a.attachment_filenames.begin(), a.attachment_filenames.end(), name) == a.attachment_filenames.end())
      a.attachment_filenames.push_back(std::move(name));
  last.confidence = std::max(last.confidence, n.confidence);
  if (last.kind == RecoveredKind::OrphanProperty && (a.subject || a.from_display || a.headers_blob))
    last.kind = RecoveredKind::Email;
  last.source_size = std::max(end_of(last), end_of(n)) - last.source_offset;
}

namespace {

void add_filtered(ScrapeCollector& c, std::uint64_t n) { c.filtered = n > UINT64_MAX - c.filtered ? UINT64_MAX : c.filtered + n; }

// The passes' findings taken straight into a collector.
struct CollectorOut {
  ScrapeCollector& c;
  bool full() const { return c.full; }
  void push(RecoveredItem n) { push_merged(c, std::move(n)); }
  void filtered_one() { add_filtered(c, 1); }
};

// One pass's findings over one window, in the order the passes found them,
// for the collector to take in file order; each with the number of bare
// addresses filtered before it. Past kRecordLimit findings the record
// gives up (`overflow`) and the window is carved again into the collector.
constexpr std::size_t kRecordLimit = std::size_t{1} << 16;
struct WindowRecord {
  std::vector<std::pair<std::uint64_t, RecoveredItem>> items;
  std::uint64_t pending_filtered = 0;
  bool overflow = false;
};
struct RecordOut {
  WindowRecord& r;
  bool full() const { return r.overflow; }
  void push(RecoveredItem n) {
    if (r.items.size() >= kRecordLimit) {
      r.overflow = true;
      return;
    }
    r.items.emplace_back(r.pending_filtered, std::move(n));
    r.pending_filtered = 0;
  }
  void filtered_one() { ++r.pending_filtered; }
};

template <class Out>
void carve_window_into(std::span<const std::uint8_t> w, std::uint64_t base, Out& c) {
  const std::string_view text = as_text(w);
  if (c.full()) return;
  header_blocks_pass(text, base, c);
  if (c.full()) return;
  message_id_pass(text, base, c);
  if (c.full()) return;
  mapi_tag_pass(w, base, c);
  if (c.full()) return;
  bare_address_pass(text, base, c);
}

// A window's passes run on threads of their own only from this size.
constexpr std::size_t kSplitPassesFrom = std::size_t{1} << 20;


// The four passes of one window, each recorded on its own; with `split`
// the last three run on threads of their own beside the first.
using PassRecords = std::array<WindowRecord, 4>;
// The four passes of one side of a window (its bytes as they stand, or
// read decoded) as a scan of the window hands them their hits.
template <class Text>
struct SideScan {
  SideScan(std::span<const std::uint8_t> w, const Text& text, std::uint64_t base, PassRecords& r,
           const std::uint8_t* inverse)
      : text(text),
        base(base),
        o0{r[0]},
        o1{r[1]},
        o2{r[2]},
        o3{r[3]},
        ids{text, base, o1},
        tags{w, base, o2, inverse},
        addresses{text, base, o3},
        colon(inverse ? ndb::permute_forward_table()[static_cast<std::uint8_t>(':')] : std::uint8_t{':'}),
        at_sign(inverse ? ndb::permute_forward_table()[static_cast<std::uint8_t>('@')] : std::uint8_t{'@'}),
        tb(tag_bytes(inverse)),
        inverse(inverse) {}
  SideScan(const SideScan&) = delete;
  // Most colons end none of the names: the letter before each is looked
  // at here (each name's last letter, the one it must end in), and only
  // the few that may end one go on to the matchers.
  void on_colon(std::size_t p) {
    if (p == 0) return;
    char c = text[p - 1];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == 'e' || c == 'm' || c == 't') literals.on_colon(text, p);  // date, from, subject
    if (c == 'd') ids.on_colon(p);                                       // message-id
  }
  // An address has a character of its local part before the at sign (and
  // after where the pass stands): most at signs have none.
  void on_at(std::size_t p) {
    if (p > addresses.from && local_part_char(text[p - 1])) addresses.on_at(p);
  }
  void finish() { header_blocks_found(text, base, o0, header_blocks_of(text, literals)); }

  const Text& text;
  std::uint64_t base;
  RecordOut o0, o1, o2, o3;
  HeaderLiterals<Text> literals;
  MessageIdPass<RecordOut, Text> ids;
  MapiTagPass<RecordOut> tags;
  BareAddressPass<RecordOut, Text> addresses;
  std::uint8_t colon, at_sign;
  TagBytes tb;
  const std::uint8_t* inverse;  // null: the raw side
};

// The bytes one side's scan compares each step with.
struct SideBytes {
  __m256i colon, at_sign, t1e, t1f, t48, zero;
};
__attribute__((target("avx2"))) SideBytes side_bytes(std::uint8_t colon, std::uint8_t at_sign, const TagBytes& tb) {
  return SideBytes{_mm256_set1_epi8(static_cast<char>(colon)), _mm256_set1_epi8(static_cast<char>(at_sign)),
                   _mm256_set1_epi8(static_cast<char>(tb.t1e)),  _mm256_set1_epi8(static_cast<char>(tb.t1f)),
                   _mm256_set1_epi8(static_cast<char>(tb.t48)),  _mm256_set1_epi8(static_cast<char>(tb.zero))};
}

// Which bytes before a colon or an at sign let it go on to the matchers,
// by the byte as it stands in the window: before a colon the last letter
// of a name (date, from, subject: e, m, t; message-id: d, case ignored),
// before an at sign a character of an address's local part.
struct PrevBytes {
  std::array<std::uint8_t, 256> colon{}, at_sign{};
};
PrevBytes prev_bytes(const std::uint8_t* inverse) {
  PrevBytes t;
  for (int x = 0; x < 256; ++x) {
    char c = static_cast<char>(inverse ? inverse[x] : static_cast<std::uint8_t>(x));
    t.at_sign[static_cast<std::size_t>(x)] = local_part_char(c);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    t.colon[static_cast<std::size_t>(x)] = c == 'e' || c == 'm' || c == 't' || c == 'd';
  }
  return t;
}

// A set of bytes as two 16-entry tables a shuffle reads (both lanes):
// for each low nibble, the high nibbles 0-7 in the first, 8-15 in the
// second, one bit each.
struct NibbleSet {
  alignas(32) std::uint8_t low[32] = {}, high[32] = {};
};
NibbleSet nibble_set(const std::array<std::uint8_t, 256>& member) {
  NibbleSet s;
  for (std::size_t x = 0; x < 256; ++x) {
    if (!member[x]) continue;
    const std::size_t lo = x & 15, hi = x >> 4;
    auto& t = hi < 8 ? s.low : s.high;
    t[lo] = t[lo + 16] = static_cast<std::uint8_t>(t[lo] | (1u << (hi & 7)));
  }
  return s;
}
// 0xFF where the byte (given as its nibbles; `bit` the high nibble's bit)
// is in the set.
__attribute__((target("avx2"))) inline __m256i in_nibble_set(__m256i lo, __m256i hi_top, __m256i bit,
                                                            const NibbleSet& s) {
  const __m256i a = _mm256_shuffle_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(s.low)), lo);
  const __m256i b = _mm256_shuffle_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(s.high)), lo);
  const __m256i row = _mm256_blendv_epi8(a, b, hi_top);
  return _mm256_cmpeq_epi8(_mm256_and_si256(row, bit), bit);
}

// A side's hits in a stretch of the window, in file order of each kind:
// the offset with its kind in the top two bits (a window is 16 MiB).
constexpr std::uint32_t kHitColon = 0, kHitTag = 1, kHitAt = 2;
constexpr std::uint32_t kHitOffset = (std::uint32_t{1} << 30) - 1;
// The window is searched in stretches of this many bytes, each's hits
// taken at once (the stretch still in the cache): a stretch has at most
// one hit a byte.
constexpr std::size_t kHitStretch = std::size_t{16} << 10;

// What one side's search compares: its bytes and the sets of bytes
// that may stand before a colon and an at sign.
struct SideSearch {
  SideBytes b;
  PrevBytes prev;
  NibbleSet colon_prev, at_prev;
  TagBytes tb;
  std::uint8_t colon, at_sign;
};

// The hits of one side at offsets [a, e) of the window d[0, n): a colon
// or an at sign whose byte before is in its set, a tag candidate with
// four bytes from it in the window. `out` holds e - a entries. 32 bytes a
// step, the bytes before compared in the same step: most steps have no
// hit left and go on without a branch taken on their bytes.
__attribute__((target("avx2"))) std::size_t side_hits(const std::uint8_t* d, std::size_t n, std::size_t a,
                                                      std::size_t e, const SideSearch& s, std::uint32_t* out) {
  std::size_t k = 0;
  const auto one = [&](std::size_t p) {
    const std::uint8_t x = d[p];
    if (p > 0 && x == s.colon && s.prev.colon[d[p - 1]]) out[k++] = static_cast<std::uint32_t>(p);
    if (p + 4 <= n && (x == s.tb.t1e || x == s.tb.t1f || x == s.tb.t48) && d[p + 1] == s.tb.zero)
      out[k++] = static_cast<std::uint32_t>(p) | kHitTag << 30;
    if (p > 0 && x == s.at_sign && s.prev.at_sign[d[p - 1]]) out[k++] = static_cast<std::uint32_t>(p) | kHitAt << 30;
  };
  std::size_t o = a;
  if (o == 0 && o < e) one(o++);
  const SideBytes& b = s.b;
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i bits = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32,
                                        64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
  for (; o + 32 <= e && o + 33 <= n; o += 32) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + o));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + o + 1));
    const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + o - 1));
    const __m256i lo = _mm256_and_si256(before, nibble);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(before, 4), nibble);
    const __m256i hi_top = _mm256_slli_epi16(hi, 4);
    const __m256i bit = _mm256_shuffle_epi8(bits, hi);
    const __m256i c = _mm256_and_si256(_mm256_cmpeq_epi8(here, b.colon), in_nibble_set(lo, hi_top, bit, s.colon_prev));
    const __m256i at = _mm256_and_si256(_mm256_cmpeq_epi8(here, b.at_sign), in_nibble_set(lo, hi_top, bit, s.at_prev));
    const __m256i type = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(here, b.t1e), _mm256_cmpeq_epi8(here, b.t1f)),
                                         _mm256_cmpeq_epi8(here, b.t48));
    const __m256i t = _mm256_and_si256(type, _mm256_cmpeq_epi8(next, b.zero));
    if (_mm256_testz_si256(_mm256_or_si256(_mm256_or_si256(c, at), t), _mm256_set1_epi8(-1))) continue;
    const auto at32 = static_cast<std::uint32_t>(o);
    for (auto m = static_cast<std::uint32_t>(_mm256_movemask_epi8(c)); m != 0; m &= m - 1)
      out[k++] = at32 + static_cast<std::uint32_t>(__builtin_ctz(m));
    for (auto m = static_cast<std::uint32_t>(_mm256_movemask_epi8(t)); m != 0; m &= m - 1) {
      const std::size_t p = o + static_cast<std::size_t>(__builtin_ctz(m));
      out[k] = static_cast<std::uint32_t>(p) | kHitTag << 30;
      k += p + 4 <= n;
    }
    for (auto m = static_cast<std::uint32_t>(_mm256_movemask_epi8(at)); m != 0; m &= m - 1)
      out[k++] = (at32 + static_cast<std::uint32_t>(__builtin_ctz(m))) | kHitAt << 30;
  }
  for (; o < e; ++o) one(o);
  return k;
}

// One side of a window (its bytes as they stand, or read decoded) as a
// scan of the window in stretches hands it their hits: each stretch's
// colons (header literals, Message-IDs), tag candidates and at signs,
// found 32 bytes a step and filtered by the byte before, go to the passes
// in file order of each kind, so each pass meets its hits as its own
// search meets them (the passes keep no state between kinds).
template <class Text>
struct SideStretches {
  explicit SideStretches(SideScan<Text>& side)
      : side(side),
        s{side_bytes(side.colon, side.at_sign, side.tb), prev_bytes(side.inverse), {}, {}, side.tb, side.colon,
          side.at_sign} {
    s.colon_prev = nibble_set(s.prev.colon);
    s.at_prev = nibble_set(s.prev.at_sign);
  }
  // The hits of [a, e) of the window w, handed to the passes.
  void stretch(std::span<const std::uint8_t> w, std::size_t a, std::size_t e, std::uint32_t* hits) {
    const std::size_t k = side_hits(w.data(), w.size(), a, e, s, hits);
    for (std::size_t j = 0; j < k; ++j) {
      const std::uint32_t h = hits[j], p = h & kHitOffset;
      switch (h >> 30) {
        case kHitColon: side.on_colon(p); break;
        case kHitTag: side.tags.on_candidate(p); break;
        default: side.on_at(p); break;
      }
    }
  }
  SideScan<Text>& side;
  SideSearch s;
};

// The passes of a window's raw side, its decoded side, or both over one
// scan of its bytes in stretches (each stretch searched for one side and
// then the other while it is in the cache).
void scan_sides(std::span<const std::uint8_t> w, std::uint64_t base, PassRecords* raw, PassRecords* decoded) {
  const std::string_view text = as_text(w);
  const DecodedText decoded_text{w.data(), w.size()};
  std::optional<SideScan<std::string_view>> rs;
  std::optional<SideScan<DecodedText>> ds;
  std::optional<SideStretches<std::string_view>> rss;
  std::optional<SideStretches<DecodedText>> dss;
  if (raw) rss.emplace(rs.emplace(w, text, base, *raw, nullptr));
  if (decoded) dss.emplace(ds.emplace(w, decoded_text, base, *decoded, decoded_text.inverse));
  const std::size_t n = w.size();
  std::vector<std::uint32_t> hits(std::min(n, kHitStretch));
  for (std::size_t a = 0; a < n; a += kHitStretch) {
    const std::size_t e = std::min(n, a + kHitStretch);
    if (rss) rss->stretch(w, a, e, hits.data());
    if (dss) dss->stretch(w, a, e, hits.data());
  }
  if (rs) rs->finish();
  if (ds) ds->finish();
}

// `decoded`: w is permutation-encoded and searched decoded, read through
// the decoding table where it lies (no decoded copy).
void record_passes(std::span<const std::uint8_t> w, std::uint64_t base, PassRecords& r, bool split,
                   bool decoded = false) {
  const std::string_view text = as_text(w);
  const DecodedText decoded_text{w.data(), w.size()};
  RecordOut o0{r[0]}, o1{r[1]}, o2{r[2]}, o3{r[3]};
  const auto pass = [&](int k) {
    switch (k) {
      case 0: decoded ? header_blocks_pass(decoded_text, base, o0) : header_blocks_pass(text, base, o0); break;
      case 1: decoded ? message_id_pass(decoded_text, base, o1) : message_id_pass(text, base, o1); break;
      case 2: mapi_tag_pass(w, base, o2, decoded ? decoded_text.inverse : nullptr); break;
      default: decoded ? bare_address_pass(decoded_text, base, o3) : bare_address_pass(text, base, o3); break;
    }
  };
  if (!split) {
    for (int k = 0; k < 4; ++k) pass(k);
    return;
  }
  std::vector<std::jthread> others;
  for (int k = 1; k < 4; ++k) others.emplace_back([&pass, k] { pass(k); });
  pass(0);
}

// `here` on this thread and `other` beside it (after it when no thread
// can be started); an exception of either is thrown here once both ended.
template <class Other, class Here>
void run_beside(Other other, Here here) {
  std::exception_ptr other_failed;
  const auto guarded = [&] {
    try {
      other();
    } catch (...) {
      other_failed = std::current_exception();
    }
  };
  {
    std::optional<std::jthread> beside;
    try {
      beside.emplace(guarded);
    } catch (const std::system_error&) {
    }
    here();
    if (!beside) guarded();
  }
  if (other_failed) std::rethrow_exception(other_failed);
}

// A window's passes over its raw side and, with `decoded`, its decoded
// side (a permutation-encoded window read through the decoding table
// where it lies). With `split` (a window searched alone) the sides run
// side by side when `beside` allows: a scan for each on four cores or
// more, where fewer cores do better with the one scan of both.
void record_window(std::span<const std::uint8_t> w, std::uint64_t base, PassRecords& raw, PassRecords* decoded,
                   bool split, bool beside) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && w.size() <= UINT32_MAX) {
    if (decoded && split && beside && platform::usable_cores() >= 4)
      run_beside([&] { scan_sides(w, base, nullptr, decoded); }, [&] { scan_sides(w, base, &raw, nullptr); });
    else
      scan_sides(w, base, &raw, decoded);
    return;
  }
  if (!decoded) return record_passes(w, base, raw, split);
  if (split && beside) {
    run_beside([&] { record_passes(w, base, *decoded, split, true); }, [&] { record_passes(w, base, raw, split); });
    return;
  }
  record_passes(w, base, raw, split);
  record_passes(w, base, *decoded, split, true);
}

bool overflowed(const PassRecords& r) {
  return std::any_of(r.begin(), r.end(), [](const WindowRecord& x) { return x.overflow; });
}

// The collector takes the records as if the window had been carved into
// it: every finding merged in the passes' order until the collector is
// full (a filtered address counts only while it is not).
void replay(PassRecords& records, ScrapeCollector& c) {
  for (WindowRecord& r : records) {
    for (auto& [filtered, item] : r.items) {
      if (c.full) return;
      add_filtered(c, filtered);
      push_merged(c, std::move(item));
    }
    if (c.full) return;
    add_filtered(c, r.pending_filtered);
  }
}

}  // namespace

void carve_window(std::span<const std::uint8_t> w, std::uint64_t base, ScrapeCollector& c) {
  CollectorOut out{c};
  carve_window_into(w, base, out);
}

std::optional<std::string> ascii_value_run(std::span<const std::uint8_t> r, std::size_t from) {
  if (from >= r.size()) return std::nullopt;
  const std::size_t end = std::min<std::size_t>(r.size(), 256);
  if (end < from + 3) return std::nullopt;
  for (std::size_t i = from; i < end; ++i) {
    if (!printable(r[i])) continue;
    std::size_t j = i;
    while (j < r.size() && j - i < 1024 && (printable(r[j]) || text_break(r[j]))) ++j;
    if (j - i == 1024 || j - i > 2) return std::string(reinterpret_cast<const char*>(r.data() + i), j - i);
  }
  return std::nullopt;
}

std::optional<std::string> utf16_value_run(std::span<const std::uint8_t> r, std::size_t from) {
  const std::size_t end = std::min<std::size_t>(r.size(), 256);
  const std::size_t a = std::min(from, r.size());
  if (end < a + 6) return std::nullopt;
  for (std::size_t i = a; i + 3 <= end; ++i) {
    if (!printable(r[i]) || r[i + 1] != 0) continue;
    std::string v;
    std::size_t j = i;
    while (j + 1 < r.size() && v.size() < 1024 && r[j + 1] == 0 && (printable(r[j]) || text_break(r[j]))) {
      v.push_back(static_cast<char>(r[j]));
      j += 2;
    }
    if (v.size() == 1024 || v.size() > 2) return v;
  }
  return std::nullopt;
}

std::optional<std::string> clean_header_value(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    const auto b = static_cast<std::uint8_t>(ch);
    if (b == '\t' || printable(b)) out.push_back(ch);
  }
  const auto first = out.find_first_not_of(" \t");
  if (first == std::string::npos) return std::nullopt;
  const auto last = out.find_last_not_of(" \t");
  return out.substr(first, last - first + 1);
}

std::string shorten_note_value(std::string_view text) {
  // Characters, not bytes: a value cut inside a UTF-8 sequence would not
  // be text. Carved values are ASCII, so this rarely differs.
  std::size_t i = 0, chars = 0;
  while (i < text.size() && chars < 80) {
    const std::size_t l = utf8_len(text, i);
    i += l ? l : 1;
    ++chars;
  }
  if (i >= text.size()) return std::string(text);
  return std::string(text.substr(0, i)) + "...";
}

std::expected<recovery::MethodRun, std::string> scrape_unallocated_space(const recovery::CarveLimits& limits,
                                                                         recovery::MethodContext& ctx) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::uint64_t size = ctx.file_size;
  recovery::MethodRun run;
  run.file_bytes = size;
  auto finish = [&] {
    run.method_counts = {{kMethod, run.items.size()}};
    run.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    return run;
  };
  auto note = [&](RecoveredKind kind, std::string text) {
    RecoveredItem i = recovery::diagnostic_item(kMethod, std::move(text));
    i.kind = kind;
    run.items.push_back(std::move(i));
  };
  if (size == 0) return finish();
  if (size > limits.max_file_bytes) {
    note(RecoveredKind::OrphanProperty, fmt::format("Carve skipped: file size {} bytes exceeds max_file_bytes {} bytes.",
                                                    size, limits.max_file_bytes));
    run.stopped_early = true;
    return finish();
  }
  ScrapeCollector raw, decoded;
  raw.max_items = decoded.max_items = limits.max_items;
  raw.merge_distance = decoded.merge_distance = limits.method_bound;
  raw.items = ctx.prior_items;
  raw.full = raw.items.size() >= raw.max_items;
  decoded.full = decoded.max_items == 0;

  const std::uint64_t start =
      ctx.resume_cursor % kScrapeWindow == 0 && ctx.resume_cursor < size ? ctx.resume_cursor : 0;
  if (start != 0 && ctx.bytes_done) ctx.bytes_done->fetch_add(start);
  const StoreEncoding enc = read_store_encoding(ctx.fd);
  const bool permute = enc.crypt_method == 1;

  const std::uint64_t step = std::max<std::uint64_t>(1, limits.checkpoint_every_bytes / kScrapeWindow) * kScrapeWindow;
  auto post = [&](const ScrapeCollector& c, std::size_t from) {
    if (!ctx.feed) return;
    for (std::size_t i = from; i < c.items.size(); ++i) recovery::push_recovery_discovery(*ctx.feed, c.items[i]);
  };
  std::uint64_t pos = start, last_checkpoint = start, reached = start;
  std::optional<std::uint64_t> cap_at = raw.full ? std::optional(start) : std::optional<std::uint64_t>(),
                                decoded_cap_at, cancelled_at, cut_at;

  // Windows are carved on several workers, each with its own buffer and
  // expressions, and taken into the collectors in file order here.
  const std::size_t window_bytes = static_cast<std::size_t>(std::min(size, kScrapeWindow + kScrapeOverlap));
  const std::uint64_t windows = start < size ? (size - start + kScrapeWindow - 1) / kScrapeWindow : 0;
  const std::uint64_t cores = platform::usable_cores();
  const std::size_t workers =
      static_cast<std::size_t>(std::min<std::uint64_t>({std::max<std::uint64_t>(1, windows), kScrapeMaxWorkers, cores}));
  struct WindowResult {
    std::size_t got = 0;
    std::optional<std::string> error;
    bool skipped = false;
    PassRecords raw, decoded;
  };
  // A file of fewer windows than cores also runs each window's passes side
  // by side, once a window is large enough to repay the threads.
  const bool split_passes = windows < cores && window_bytes >= kSplitPassesFrom;
  std::atomic<bool> stop{false};
  std::vector<WindowBuffer> buffers(workers);
  // The bytes the run read once for all its methods, when it did.
  const std::span<const std::uint8_t> whole = ctx.shared_bytes();
  // A window alone on the file (fewer windows than cores) is also read and
  // decoded in slices side by side.
  const std::size_t slices = split_passes ? static_cast<std::size_t>(std::min<std::uint64_t>(cores, 4)) : 1;
  const auto carve_at = [&](std::size_t slot, std::uint64_t at) {
    WindowResult r;
    if (stop.load() || ctx.cancelled()) {
      r.skipped = true;
      return r;
    }
    const std::uint64_t carve_end = std::min(std::min(at + kScrapeWindow, size) + kScrapeOverlap, size);
    const std::size_t n = static_cast<std::size_t>(carve_end - at);
    if (!whole.empty()) {
      // The run's one read of the file: searched where it lies.
      const auto window = whole.subspan(static_cast<std::size_t>(at), n);
      r.got = n;
      // The decoded passes read the raw bytes through the decoding table
      // (a decoded copy of the window was most of their cost: its fresh
      // pages).
      record_window(window, at, r.raw, permute ? &r.decoded : nullptr, split_passes, true);
      return r;
    }
    WindowBuffer& buf = buffers[slot];
    if (buf.empty()) buf = WindowBuffer(window_bytes);
    const auto got = read_in_slices(ctx.fd, at, buf.data(), n, slices);
    if (!got) {
      r.error = got.error();
      return r;
    }
    r.got = *got;
    const std::span<std::uint8_t> window(buf.data(), *got);
    // Decoded through the table as it is read, as above (no second pass
    // over the buffer to decode it first).
    record_window(window, at, r.raw, permute ? &r.decoded : nullptr, split_passes, false);
    return r;
  };
  std::deque<std::future<WindowResult>> in_flight;
  std::uint64_t next_submit = start;
  std::size_t next_slot = 0;
  const auto submit = [&] {
    if (next_submit >= size) return;
    const std::size_t slot = next_slot;
    const std::uint64_t at = next_submit;
    // One window is carved on this thread when its result is taken: a
    // worker would only wait beside it.
    in_flight.push_back(std::async(windows == 1 ? std::launch::deferred : std::launch::async,
                                   [&carve_at, slot, at] { return carve_at(slot, at); }));
    next_submit += kScrapeWindow;
    next_slot = (next_slot + 1) % workers;
  };
  // The one window a record could not hold, carved again straight into
  // the collectors (the buffer of its slot is free once its result is in).
  const auto carve_direct = [&](std::size_t slot, std::uint64_t at, std::size_t got) -> std::expected<void, std::string> {
    WindowBuffer& buf = buffers[slot];
    if (buf.empty()) buf = WindowBuffer(window_bytes);
    if (!whole.empty()) {
      std::copy_n(whole.begin() + static_cast<std::ptrdiff_t>(at), got, buf.data());
    } else {
      const auto again = read_at(ctx.fd, at, buf.data(), got);
      if (!again) return std::unexpected(again.error());
      got = std::min(got, *again);
    }
    const std::span<std::uint8_t> window(buf.data(), got);
    std::size_t before = raw.items.size();
    carve_window(window, at, raw);
    post(raw, before);
    if (raw.full) cap_at = at;
    if (permute && !decoded.full) {
      ndb::permute_decode(window);
      before = decoded.items.size();
      carve_window(window, at, decoded);
      post(decoded, before);
      if (decoded.full) decoded_cap_at = at;
    }
    return {};
  };
  const auto drain = [&] {
    stop = true;
    in_flight.clear();  // each future waits for its worker
  };
  for (std::size_t k = 0; k < workers; ++k) submit();
  std::size_t slot = 0;
  while (pos < size && !raw.full) {
    if (ctx.cancelled()) {
      cancelled_at = pos;
      break;
    }
    WindowResult r = in_flight.front().get();
    in_flight.pop_front();
    const std::size_t this_slot = slot;
    slot = (slot + 1) % workers;
    if (r.skipped) {
      // Only a cancelled run skips a window; the check above sees it next.
      if (ctx.cancelled()) {
        cancelled_at = pos;
        break;
      }
      r = carve_at(this_slot, pos);
    }
    if (r.error) {
      drain();
      return std::unexpected(*r.error);
    }
    const std::uint64_t win_end = std::min(pos + kScrapeWindow, size);
    const std::uint64_t carve_end = std::min(win_end + kScrapeOverlap, size);
    if (overflowed(r.raw) || overflowed(r.decoded)) {
      if (auto d = carve_direct(this_slot, pos, r.got); !d) {
        drain();
        return std::unexpected(d.error());
      }
    } else {
      std::size_t before = raw.items.size();
      replay(r.raw, raw);
      post(raw, before);
      if (raw.full) cap_at = pos;
      if (permute && !decoded.full) {
        before = decoded.items.size();
        replay(r.decoded, decoded);
        post(decoded, before);
        if (decoded.full) decoded_cap_at = pos;
      }
    }
    submit();
    const std::uint64_t examined_end = std::min(win_end, pos + r.got);
    if (ctx.bytes_done) ctx.bytes_done->fetch_add(examined_end - pos);
    reached = examined_end;
    if (r.got < carve_end - pos) {
      cut_at = pos + r.got;
      break;
    }
    if (raw.full) break;
    if (ctx.checkpoint && win_end - last_checkpoint >= step) {
      RecoveredItemList all = raw.items;
      all.insert(all.end(), decoded.items.begin(), decoded.items.end());
      ctx.checkpoint(win_end, all);
      last_checkpoint = win_end;
    }
    pos = win_end;
  }
  drain();
  run.items = std::move(raw.items);
  run.items.insert(run.items.end(), std::make_move_iterator(decoded.items.begin()),
                   std::make_move_iterator(decoded.items.end()));
  if (raw.filtered != 0)
    note(RecoveredKind::Diagnostic,
         fmt::format("Filtered {} bare-address match(es) as coincidental: local part or first domain label under 2 "
                     "characters, or over {}% of the surrounding {} bytes were high-entropy noise rather than text "
                     "(NUL padding and UTF-16LE do not count as noise). Passes 1-3 (header blocks, Message-IDs, MAPI "
                     "tags) are unfiltered.",
                     raw.filtered, 35, 96));
  if (cap_at) {
    note(RecoveredKind::OrphanProperty,
         fmt::format("Cap reached at {} items; STOPPED EARLY at byte {} of {} - the rest of the file was NOT examined.",
                     limits.max_items, *cap_at, size));
    reached = *cap_at;
    run.stopped_early = true;
  }
  if (decoded_cap_at) {
    note(RecoveredKind::Diagnostic,
         fmt::format("Unallocated-space scrape's permutation-decoded pass reached the cap at {} items; STOPPED EARLY "
                     "at byte {} of {} - the decoded bytes from there on were NOT examined.",
                     limits.max_items, *decoded_cap_at, size));
    run.stopped_early = true;
  }
  if (cancelled_at) {
    note(RecoveredKind::Diagnostic,
         fmt::format("Unallocated-space scrape STOPPED EARLY at byte {} of {}: the run was cancelled - the rest of the "
                     "file was NOT examined.",
                     *cancelled_at, size));
    run.stopped_early = true;
  }
  if (cut_at) {
    note(RecoveredKind::Diagnostic,
         fmt::format("Unallocated-space scrape STOPPED EARLY at byte {} of {}: the file ended before the size it had "
                     "when the run started - the rest was NOT examined.",
                     *cut_at, size));
    run.stopped_early = true;
  }
  if (enc.crypt_method == 2) {
    note(RecoveredKind::Diagnostic,
         "Unallocated-space scrape scanned RAW ONLY: bCryptMethod is 2 (cyclic), which is keyed per block, so "
         "encoded blocks were searched as raw bytes without decoding. Treat a low count as unverified rather than as "
         "an absence of artifacts.");
    run.stopped_early = true;
  } else if (enc.crypt_method && *enc.crypt_method > 2) {
    note(RecoveredKind::Diagnostic,
         fmt::format("Unallocated-space scrape scanned RAW ONLY: bCryptMethod is {}, which this build does not "
                     "recognise, so no decoding was applied. Treat a low count as unverified rather than as an "
                     "absence of artifacts.",
                     *enc.crypt_method));
    run.stopped_early = true;
  }
  if (enc.four_k) {
    note(RecoveredKind::Diagnostic, compressed_blocks_note("Unallocated-space scrape"));
    run.stopped_early = true;
  }
  run.bytes_scanned = reached;
  return finish();
}

}  // namespace halvoren::recovery_methods
