#include "src/recovery_methods/compressed_rtf_carve.hpp"

#include <emmintrin.h>
#include <immintrin.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "lib/codepage/codepage.hpp"
#include "lib/platform/cores.hpp"
#include "lib/platform/utf.hpp"
#include "lib/text_search/multi_pattern.hpp"
#include "pst/ndb/crc.hpp"
#include "pst/ndb/layout.hpp"
#include "src/bodies/compressed_rtf.hpp"
#include "src/bodies/rtf_text.hpp"
#include "src/recovery_methods/btree_zombies.hpp"
#include "src/recovery_methods/raw_read.hpp"

namespace halvoren::recovery_methods {

using recovery::Confidence;
using recovery::RecoveredItem;
using recovery::RecoveredKind;
using recovery::RecoveryMethod;

namespace {

constexpr RecoveryMethod kMethod = RecoveryMethod::CompressedRtfCarving;
constexpr std::uint64_t kCheckpointStep = 536870912ull;  // 512 MiB
constexpr std::uint64_t kProgressStep = 4ull * 1024 * 1024;

bool is_hex(std::uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
std::uint8_t hex_value(std::uint8_t c) {
  return c <= '9' ? c - '0' : (c >= 'a' ? c - 'a' + 10 : c - 'A' + 10);
}
bool is_letter(std::uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The first place one of several 4-byte magics starts in a buffer: one
// pass over the bytes, sixteen places a step (thirty-two with AVX2), finds
// where the first two bytes of some magic stand, and only there are the
// four compared.
class MagicSearch {
 public:
  explicit MagicSearch(std::vector<std::string> magics) : magics_(std::move(magics)) {}
  // The magic that starts first in [from, upto) of `buf`, wholly inside it
  // (of two at one place, the one listed first).
  std::optional<text_search::PatternMatch> first(const std::uint8_t* buf, std::size_t from, std::size_t upto) const {
    if (upto < 4 || from > upto - 4) return std::nullopt;
    const std::size_t last = upto - 4;  // the last place a magic can start
    const auto at = [&](std::size_t p) -> std::optional<text_search::PatternMatch> {
      for (std::size_t i = 0; i < magics_.size(); ++i)
        if (std::memcmp(buf + p, magics_[i].data(), 4) == 0) return text_search::PatternMatch{i, p};
      return std::nullopt;
    };
    std::size_t o = from;
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2 && !magics_.empty() && magics_.size() <= 4) {
      const auto found = first_avx2(buf, o, upto);
      if (found.second) return at(found.first);
      o = found.first;
    }
    for (; o + 17 <= upto; o += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + o));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + o + 1));
      __m128i hit = _mm_setzero_si128();
      for (const std::string& m : magics_)
        hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(a, _mm_set1_epi8(m[0])), _mm_cmpeq_epi8(b, _mm_set1_epi8(m[1]))));
      for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0; mask &= mask - 1) {
        const std::size_t p = o + static_cast<std::size_t>(__builtin_ctz(mask));
        if (p > last) return std::nullopt;
        if (auto m = at(p)) return m;
      }
    }
    for (; o <= last; ++o)
      if (auto m = at(o)) return m;
    return std::nullopt;
  }

 private:
  // Sixty-four places a step: the first place from `o` where the first two
  // bytes of some magic stand and the four of one match ({place, true}),
  // or where the steps ended ({place, false}) for the rest to be looked at
  // one place at a time. The magics' bytes stay in registers (`N` of them).
  __attribute__((target("avx2"))) std::pair<std::size_t, bool> first_avx2(const std::uint8_t* buf, std::size_t o,
                                                                          std::size_t upto) const {
    return magics_.size() == 2 ? first_avx2_of<2>(buf, o, upto) : first_avx2_of<4>(buf, o, upto);
  }
  template <std::size_t N>
  __attribute__((target("avx2"))) std::pair<std::size_t, bool> first_avx2_of(const std::uint8_t* buf, std::size_t o,
                                                                             std::size_t upto) const {
    const std::size_t last = upto - 4;
    __m256i first[N], second[N];
    std::uint32_t whole[N];
    for (std::size_t i = 0; i < N; ++i) {
      const std::size_t k = std::min(i, magics_.size() - 1);  // fewer magics: the last one again
      first[i] = _mm256_set1_epi8(magics_[k][0]);
      second[i] = _mm256_set1_epi8(magics_[k][1]);
    }
    for (std::size_t i = 0; i < magics_.size(); ++i) std::memcpy(&whole[i], magics_[i].data(), 4);
    // The places of `mask` from `at`, in order: the first where a magic
    // stands whole, or none.
    const auto look = [&](std::size_t at, std::uint64_t mask) -> std::optional<std::pair<std::size_t, bool>> {
      for (; mask != 0; mask &= mask - 1) {
        const std::size_t p = at + static_cast<std::size_t>(__builtin_ctzll(mask));
        if (p > last) return std::pair<std::size_t, bool>{upto, false};
        std::uint32_t four;
        std::memcpy(&four, buf + p, 4);
        for (std::size_t i = 0; i < magics_.size(); ++i)
          if (four == whole[i]) return std::pair<std::size_t, bool>{p, true};
      }
      return std::nullopt;
    };
    for (; o + 65 <= upto; o += 64) {
      const __m256i h0 = hits<N>(buf + o, first, second), h1 = hits<N>(buf + o + 32, first, second);
      if (_mm256_testz_si256(_mm256_or_si256(h0, h1), _mm256_or_si256(h0, h1))) continue;
      const std::uint64_t mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(h0)) |
                                 static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(h1))) << 32;
      if (auto r = look(o, mask)) return *r;
    }
    for (; o + 33 <= upto; o += 32)
      if (auto r = look(o, static_cast<std::uint32_t>(_mm256_movemask_epi8(hits<N>(buf + o, first, second))))) return *r;
    return {o, false};
  }

  // Where at the 32 places from `p` the first two bytes of one of the
  // magics stand.
  template <std::size_t N>
  __attribute__((target("avx2"))) static inline __m256i hits(const std::uint8_t* p, const __m256i* first,
                                                             const __m256i* second) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    __m256i hit = _mm256_and_si256(_mm256_cmpeq_epi8(a, first[0]), _mm256_cmpeq_epi8(b, second[0]));
    for (std::size_t i = 1; i < N; ++i)
      hit = _mm256_or_si256(hit, _mm256_and_si256(_mm256_cmpeq_epi8(a, first[i]), _mm256_cmpeq_epi8(b, second[i])));
    return hit;
  }

  std::vector<std::string> magics_;
};

std::string encoded(std::string_view magic) {
  std::vector<std::uint8_t> b(magic.begin(), magic.end());
  ndb::permute_encode(b);
  return std::string(b.begin(), b.end());
}

// The entry of `bid` among entries sorted by BID (the lowest bit, which
// a reference may set, ignored).
const BbtLeafEntry* find_block(const std::vector<BbtLeafEntry>& sorted, std::uint64_t bid) {
  bid &= ~std::uint64_t{1};
  auto it = std::lower_bound(sorted.begin(), sorted.end(), bid,
                             [](const BbtLeafEntry& e, std::uint64_t b) { return (e.bid & ~std::uint64_t{1}) < b; });
  if (it == sorted.end() || (it->bid & ~std::uint64_t{1}) != bid) return nullptr;
  return &*it;
}

// The bytes of one block, whole, or none when it lies past the file's end
// or reads short; taken from `whole` (the file's bytes) when it holds
// them, else read.
std::optional<std::vector<std::uint8_t>> read_block(int fd, std::uint64_t file_size, const BbtLeafEntry& e,
                                                    std::span<const std::uint8_t> whole) {
  if (e.ib > file_size || file_size - e.ib < e.cb) return std::nullopt;
  if (!whole.empty() && whole.size() == file_size) {
    const auto from = whole.subspan(static_cast<std::size_t>(e.ib), e.cb);
    return std::vector<std::uint8_t>(from.begin(), from.end());
  }
  std::vector<std::uint8_t> b(e.cb);
  const auto got = read_at(fd, e.ib, b.data(), b.size());
  if (!got || *got != b.size()) return std::nullopt;
  return b;
}

// The BIDs an XBLOCK or XXBLOCK lists (level 1 or 2, as its header says),
// or none when the block is not one.
std::optional<std::pair<int, std::vector<std::uint64_t>>> tree_entries(std::span<const std::uint8_t> b,
                                                                       bool unicode, std::uint64_t& total) {
  if (b.size() < 8 || b[0] != 0x01 || (b[1] != 1 && b[1] != 2)) return std::nullopt;
  const std::size_t count = ndb::le16(b.data() + 2), width = unicode ? 8 : 4;
  total = ndb::le32(b.data() + 4);
  if (count == 0 || 8 + count * width > b.size()) return std::nullopt;
  std::vector<std::uint64_t> bids(count);
  for (std::size_t i = 0; i < count; ++i)
    bids[i] = unicode ? ndb::le64(b.data() + 8 + i * width) : ndb::le32(b.data() + 8 + i * width);
  return std::pair{static_cast<int>(b[1]), std::move(bids)};
}

}  // namespace

bool for_each_joined_rtf_stream(int fd, std::uint64_t file_size, bool permute, std::uint64_t bound,
                                const platform::CancelFlag* cancel,
                                const std::function<void(const JoinedRtfStream&)>& found,
                                std::span<const std::uint8_t> whole) {
  const auto roots = read_pst_roots(fd, file_size);
  if (!roots) return false;
  auto walked = walk_block_btree(fd, *roots, cancel, whole);
  std::vector<BbtLeafEntry>& blocks = walked.entries;
  std::sort(blocks.begin(), blocks.end(), [](const BbtLeafEntry& a, const BbtLeafEntry& b) { return a.bid < b.bid; });
  const auto cancelled = [&] { return cancel && cancel->cancelled(); };
  // A data block as stored: permutation-decoded when the store says so.
  auto data_block = [&](std::uint64_t bid) -> std::optional<std::vector<std::uint8_t>> {
    if ((bid & 2) != 0) return std::nullopt;
    const BbtLeafEntry* e = find_block(blocks, bid);
    if (!e) return std::nullopt;
    auto b = read_block(fd, file_size, *e, whole);
    if (b && permute) ndb::permute_decode(*b);
    return b;
  };
  for (const BbtLeafEntry& e : blocks) {
    if (cancelled()) break;
    if ((e.bid & 2) == 0 || e.cb < 8) continue;  // trees are internal blocks
    const auto tree = read_block(fd, file_size, e, whole);
    if (!tree) continue;
    std::uint64_t total = 0;
    const auto top = tree_entries(*tree, roots->unicode, total);
    if (!top || total < 16 || total > bound + 4) continue;
    // The data blocks in order: those of an XBLOCK, or of each XBLOCK an
    // XXBLOCK lists.
    std::vector<std::uint64_t> data;
    if (top->first == 1) {
      data = top->second;
    } else {
      bool sound = true;
      for (std::uint64_t x : top->second) {
        const BbtLeafEntry* xe = (x & 2) ? find_block(blocks, x) : nullptr;
        const auto xb = xe ? read_block(fd, file_size, *xe, whole) : std::nullopt;
        std::uint64_t sub_total = 0;
        const auto sub = xb ? tree_entries(*xb, roots->unicode, sub_total) : std::nullopt;
        if (!sub || sub->first != 1) {
          sound = false;
          break;
        }
        data.insert(data.end(), sub->second.begin(), sub->second.end());
      }
      if (!sound) continue;
    }
    // Only a tree whose first block begins a stream of the tree's length.
    auto first = data_block(data.front());
    if (!first || first->size() < 16) continue;
    const std::string_view magic(reinterpret_cast<const char*>(first->data()) + 8, 4);
    if ((magic != "LZFu" && magic != "MELA") || ndb::le32(first->data()) + 4 != total) continue;
    JoinedRtfStream s;
    s.offset = find_block(blocks, data.front())->ib;
    s.bytes = std::move(*first);
    s.blocks = 1;
    for (std::size_t i = 1; i < data.size() && s.bytes.size() < total; ++i) {
      auto b = data_block(data[i]);
      if (!b) break;
      s.bytes.insert(s.bytes.end(), b->begin(), b->end());
      ++s.blocks;
    }
    if (s.bytes.size() != total || s.blocks < 2) continue;
    found(s);
  }
  return true;
}

RtfPreview rtf_preview(std::span<const std::uint8_t> d) {
  std::string p;
  const std::size_t n = d.size();
  for (std::size_t i = 0; i < n;) {
    const std::uint8_t c = d[i];
    if (c == '\r' || c == '\n') {
      if (p.empty() || (p.back() != ' ' && p.back() != '\t' && p.back() != '\n')) p += ' ';
      ++i;
    } else if (c == '{' || c == '}') {
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= n) break;
      const std::uint8_t e = d[i + 1];
      if (e == '\\' || e == '{' || e == '}') {
        p += static_cast<char>(e);
        i += 2;
      } else if (e == '\'') {
        if (i + 3 < n && is_hex(d[i + 2]) && is_hex(d[i + 3])) {
          p += static_cast<char>(hex_value(d[i + 2]) * 16 + hex_value(d[i + 3]));
          i += 4;
        } else {
          i += 2;
        }
      } else if (is_letter(e)) {
        std::size_t j = i + 1;
        while (j < n && is_letter(d[j])) ++j;
        const std::string_view word(reinterpret_cast<const char*>(d.data() + i + 1), j - i - 1);
        if (j < n && d[j] == '-') ++j;
        while (j < n && d[j] >= '0' && d[j] <= '9') ++j;
        if (j < n && d[j] == ' ') ++j;
        if (word == "par" || word == "sect" || word == "page" || word == "line") p += '\n';
        else if (word == "tab") p += '\t';
        i = j;
      } else {
        i += 2;
      }
    } else {
      p += static_cast<char>(c);
      ++i;
    }
  }
  const auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
  const std::string text = decode_marked_text(bytes, bodies::rtf_code_page(d));
  RtfPreview out;
  const std::u32string chars = platform::utf8_to_utf32(text);
  out.chars = chars.size();
  for (char32_t c : chars)
    if (c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && !(c >= 0x7F && c <= 0x9F))) ++out.printable;
  out.preview = platform::utf32_to_utf8(std::u32string_view(chars).substr(0, 2048));
  return out;
}

namespace {

// The item of a whole stream (header first) found at `offset`, or none
// when it does not decode.
std::optional<RecoveredItem> stream_item(std::span<const std::uint8_t> stream, std::uint64_t offset) {
  if (stream.size() < 16) return std::nullopt;
  const std::uint64_t compsize = ndb::le32(stream.data()), rawsize = ndb::le32(stream.data() + 4);
  const auto decoded = bodies::decompress_rtf(stream);
  if (!decoded) return std::nullopt;
  const RtfPreview pv = rtf_preview(*decoded);
  RecoveredItem item;
  item.method = kMethod;
  item.kind = RecoveredKind::Email;
  item.source_offset = offset;
  item.source_size = compsize + 4;
  if (decoded->size() >= rawsize)
    item.confidence = pv.chars > 50 && pv.printable * 100 > pv.chars * 85 ? Confidence::High
                      : pv.chars > 0                                     ? Confidence::Medium
                                                                         : Confidence::Low;
  else
    item.confidence = Confidence::Low;
  item.note = fmt::format("LZFu blob ({:.1f} KB compressed -> {:.1f} KB RTF; recovered {:.1f} KB plain text preview)",
                          static_cast<double>(compsize) / 1024, static_cast<double>(decoded->size()) / 1024,
                          static_cast<double>(pv.preview.size()) / 1024);
  item.fields.body_preview = pv.preview;
  return item;
}

}  // namespace

std::expected<recovery::MethodRun, std::string> carve_compressed_rtf(const recovery::CarveLimits& limits,
                                                                     recovery::MethodContext& ctx) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::uint64_t size = ctx.file_size;
  recovery::MethodRun run;
  run.file_bytes = size;
  auto note = [&](std::string text) { run.items.push_back(recovery::diagnostic_item(kMethod, std::move(text))); };
  auto finish = [&] {
    std::uint64_t found = 0;
    for (const auto& i : run.items) found += i.kind != RecoveredKind::Diagnostic;
    run.method_counts = {{kMethod, found}};
    run.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    return run;
  };
  if (size == 0) {
    note("Compressed-RTF carve DID NOT RUN: source file is zero bytes.");
    run.stopped_early = true;
    return finish();
  }
  if (size > limits.max_file_bytes) {
    note(fmt::format("Compressed-RTF carve DID NOT RUN: file is {} bytes, over the {} byte cap. Nothing was scanned "
                     "- this is not a finding of zero artifacts. Re-run with a higher max_file_bytes.",
                     size, limits.max_file_bytes));
    run.stopped_early = true;
    return finish();
  }
  run.bytes_scanned = size;
  if (size < 16) return finish();

  const StoreEncoding enc = read_store_encoding(ctx.fd);
  const bool permute = enc.crypt_method == 1;
  run.items = ctx.prior_items;
  // The magics of the store's encoding (a permuted store's both ways).
  MagicSearch magics(permute ? std::vector<std::string>{"LZFu", "MELA", encoded("LZFu"), encoded("MELA")}
                             : std::vector<std::string>{"LZFu", "MELA"});
  const std::uint64_t bound = limits.method_bound & 0xFFFFFFFFull;

  std::uint64_t pos = ctx.resume_cursor;
  if (pos < 8 || pos > size - 4) pos = 8;
  // The bytes before the start count as done: those of an earlier run, or
  // the first 8, where no magic can stand (its header would start before
  // the file), so the bar ends at the file's size.
  if (ctx.bytes_done) ctx.bytes_done->fetch_add(pos);
  std::uint64_t last_checkpoint = pos, mark = pos;
  auto advance_mark = [&](std::uint64_t to) {
    if (to <= mark) return;
    if (ctx.bytes_done) ctx.bytes_done->fetch_add(to - mark);
    mark = to;
  };
  // The search buffer holds [base, base + held); a search from pos uses it
  // while it covers the window [pos, min(pos + 16 MiB + 3, size)).
  // A file of one window is read in slices side by side.
  const std::size_t window_bytes = static_cast<std::size_t>(std::min(size, kRtfWindow + 3));
  const std::size_t slices = size <= kRtfWindow + 3 ? static_cast<std::size_t>(std::min<std::uint64_t>(platform::usable_cores(), 4)) : 1;
  // The bytes the run read once for all its methods, when it did: the
  // search buffer then holds the whole file from the start.
  const std::span<const std::uint8_t> whole = ctx.shared_bytes();
  WindowBuffer buf;
  if (whole.empty()) buf = WindowBuffer(window_bytes);
  const std::uint8_t* held_bytes = whole.empty() ? buf.data() : whole.data();
  std::uint64_t base = 0, held = whole.size();
  std::vector<std::uint8_t> stream;
  std::optional<std::uint64_t> cancelled_at, cut_at;
  bool capped = false;
  while (true) {
    if (pos > size - 4) break;
    if (run.items.size() >= limits.max_items) {
      capped = true;
      break;
    }
    if (ctx.cancelled()) {
      cancelled_at = pos;
      break;
    }
    if (pos - last_checkpoint >= kCheckpointStep) {
      last_checkpoint = pos;
      if (ctx.checkpoint) ctx.checkpoint(pos, run.items);
    }
    const std::uint64_t window_end = std::min(pos + kRtfWindow + 3, size);
    std::optional<text_search::PatternMatch> hit;
    for (int attempt = 0; attempt < 2 && !hit; ++attempt) {
      const bool covers = pos >= base && pos < base + held;
      if (covers) {
        const std::size_t from = static_cast<std::size_t>(pos - base);
        const std::size_t upto = static_cast<std::size_t>(std::min(base + held, window_end) - base);
        hit = magics.first(held_bytes, from, upto);
        if (hit || base + held >= window_end) break;
      }
      const auto got = read_in_slices(ctx.fd, pos, buf.data(), static_cast<std::size_t>(window_end - pos), slices);
      if (!got) return std::unexpected(got.error());
      base = pos;
      held = *got;
      if (held < window_end - pos && !cut_at) cut_at = pos + held;
    }
    if (!hit) {
      if (cut_at && *cut_at < window_end) break;
      pos += kRtfWindow;
      advance_mark(std::min(pos, size));
      continue;
    }
    const std::uint64_t h = base + hit->start;
    if (h > size - 4) break;
    if (h - mark >= kProgressStep) advance_mark(h);
    pos = h;
    if (h < 8 || h + 8 > size) {
      pos = h + 1;
      continue;
    }
    const bool encoded_needle = hit->pattern >= 2;
    std::uint8_t header[16];
    const auto hgot = read_at(ctx.fd, h - 8, header, 16);
    if (!hgot) return std::unexpected(hgot.error());
    if (*hgot < 16) {
      pos = h + 1;
      continue;
    }
    if (encoded_needle) ndb::permute_decode(header);
    const std::uint64_t compsize = ndb::le32(header), rawsize = ndb::le32(header + 4);
    const std::uint64_t stream_start = h - 8, stream_len = compsize + 4;
    if (compsize < 16 || rawsize == 0 || compsize > bound || stream_start + stream_len > size) {
      pos = h + 1;
      continue;
    }
    stream.resize(static_cast<std::size_t>(stream_len));
    const auto sgot = read_at(ctx.fd, stream_start, stream.data(), stream.size());
    if (!sgot) return std::unexpected(sgot.error());
    stream.resize(*sgot);
    if (encoded_needle) ndb::permute_decode(stream);
    auto item = stream_item(stream, stream_start);
    if (!item) {
      pos = h + 1;
      continue;
    }
    if (ctx.feed) recovery::push_recovery_discovery(*ctx.feed, *item);
    run.items.push_back(std::move(*item));
    // Past the stream only when it is sound whole: a damaged one may claim
    // bytes that hold other streams.
    pos = bodies::decompress_rtf_checked(stream) ? stream_start + stream_len : h + 1;
  }
  advance_mark(cut_at ? std::min(*cut_at, size) : size);
  // Streams of several blocks, joined through the block B-tree; each
  // replaces what the search found cut at its first block.
  if (!capped && !cancelled_at && !cut_at && (!enc.crypt_method || *enc.crypt_method <= 1) && !enc.four_k) {
    std::vector<std::size_t> found_at;  // RTF items by offset, as the search left them
    for (std::size_t i = 0; i < run.items.size(); ++i)
      if (run.items[i].method == kMethod && run.items[i].kind != RecoveredKind::Diagnostic) found_at.push_back(i);
    std::sort(found_at.begin(), found_at.end(), [&](std::size_t a, std::size_t b) {
      return run.items[a].source_offset < run.items[b].source_offset;
    });
    for_each_joined_rtf_stream(ctx.fd, size, permute, bound, ctx.cancel, [&](const JoinedRtfStream& js) {
      auto item = stream_item(js.bytes, js.offset);
      if (!item) return;
      item->note = std::string(*item->note) + fmt::format(", joined from {} blocks", js.blocks);
      auto at = std::lower_bound(found_at.begin(), found_at.end(), js.offset,
                                 [&](std::size_t i, std::uint64_t off) { return run.items[i].source_offset < off; });
      if (at != found_at.end() && run.items[*at].source_offset == js.offset) {
        run.items[*at] = std::move(*item);
        return;
      }
      if (run.items.size() >= limits.max_items) return;
      if (ctx.feed) recovery::push_recovery_discovery(*ctx.feed, *item);
      run.items.push_back(std::move(*item));
    }, ctx.shared_bytes());
  }
  if (capped && limits.max_items != 0) {
    note(fmt::format("Compressed-RTF carve STOPPED EARLY at the {} item cap. The file was NOT scanned to the end and "
                     "further artifacts almost certainly remain. Re-run with a higher max_items.",
                     limits.max_items));
    run.bytes_scanned = pos;
    run.stopped_early = true;
  }
  if (enc.crypt_method == 2) {
    note("Compressed-RTF carve is BLIND on this store: bCryptMethod is 2 (cyclic), which is keyed per block AND "
         "position-dependent, so the LZFu/MELA magic has no fixed on-disk form to search for. Only unencrypted "
         "regions were scanned. A zero here is NOT a finding that the store holds no compressed RTF - use the "
         "heap-on-node carve, which walks the block B-tree and decodes block by block.");
    run.stopped_early = true;
  } else if (enc.crypt_method && *enc.crypt_method > 2) {
    note(fmt::format("Compressed-RTF carve scanned RAW ONLY: bCryptMethod is {}, which this build does not "
                     "recognise, so no decoding was applied. Any encrypted region was searched for bytes that would "
                     "not appear there. Treat a low count as unverified rather than as an absence of artifacts.",
                     *enc.crypt_method));
    run.stopped_early = true;
  }
  if (enc.four_k) {
    note(compressed_blocks_note("Compressed-RTF carve"));
    run.stopped_early = true;
  }
  if (cancelled_at) {
    note(fmt::format("Compressed-RTF carve STOPPED EARLY at byte {} of {}: the run was cancelled - the rest of the "
                     "file was NOT examined.",
                     *cancelled_at, size));
    run.bytes_scanned = *cancelled_at;
    run.stopped_early = true;
  }
  if (cut_at) {
    note(fmt::format("Compressed-RTF carve STOPPED EARLY at byte {} of {}: the file ended before the size it had "
                     "when the run started - the rest was NOT examined.",
                     *cut_at, size));
    run.bytes_scanned = std::min(run.bytes_scanned, *cut_at);
    run.stopped_early = true;
  }
  return finish();
}

}  // namespace halvoren::recovery_methods
