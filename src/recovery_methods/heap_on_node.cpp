#include "src/recovery_methods/heap_on_node.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <immintrin.h>

#include "lib/codepage/codepage.hpp"
#include "lib/mapi/property_tags.hpp"
#include "lib/mapi/sender.hpp"
#include "lib/platform/cores.hpp"
#include "lib/platform/utf.hpp"
#include "pst/ndb/crc.hpp"
#include "pst/ndb/layout.hpp"
#include "src/bodies/codepage.hpp"
#include "src/recovery_methods/btree_zombies.hpp"
#include "src/recovery_methods/raw_read.hpp"

namespace halvoren::recovery_methods {

using recovery::Confidence;
using recovery::RecoveredItem;
using recovery::RecoveredItemList;
using recovery::RecoveredKind;
using recovery::RecoveryMethod;

namespace {

constexpr RecoveryMethod kMethod = RecoveryMethod::HeapOnNodeCarving;
constexpr std::uint8_t kSig = 0xEC;
constexpr std::uint8_t kClients[] = {0x7C, 0xA5, 0xBC};

bool accepted_client(std::uint8_t c) { return c == 0x7C || c == 0xA5 || c == 0xBC; }

// The allocations of one heap: rgibAlloc[0..cAlloc].
struct PageMap {
  std::span<const std::uint8_t> heap;
  std::size_t offsets_at = 0, count = 0;
  std::size_t start(std::size_t i) const { return ndb::le16(heap.data() + offsets_at + 2 * (i - 1)); }
  std::size_t end(std::size_t i) const { return ndb::le16(heap.data() + offsets_at + 2 * i); }
  // The bytes of the allocation a HID names (type 0, block index 0, index
  // 1..cAlloc), or none; empty allocations are returned empty.
  std::optional<std::span<const std::uint8_t>> hid(std::uint32_t h) const {
    if ((h & 0x1F) != 0 || (h >> 16) != 0) return std::nullopt;
    const std::size_t i = (h >> 5) & 0x7FF;
    if (i < 1 || i > count) return std::nullopt;
    const std::size_t s = start(i), e = end(i);
    if (e < s || e > heap.size()) return std::nullopt;
    return heap.subspan(s, e - s);
  }
};

std::optional<std::string> decode_string8(std::span<const std::uint8_t> b) {
  while (!b.empty() && b.back() == 0) b = b.first(b.size() - 1);
  if (b.empty()) return std::nullopt;
  std::string text = decode_marked_text(b, bodies::windows_1252_encoding());
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> decode_utf16(std::span<const std::uint8_t> b) {
  if (b.size() < 2) return std::nullopt;
  std::size_t n = 0;
  while (n + 1 < b.size() && (b[n] != 0 || b[n + 1] != 0)) n += 2;
  std::string text = platform::utf16le_to_utf8(b.first(n));
  if (text.empty()) return std::nullopt;
  return text;
}

bool unicode_space(char32_t c) {
  return c == '\t' || c == '\n' || c == 0x0B || c == 0x0C || c == '\r' || c == ' ' || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Every run of Unicode white space as one space; nothing trimmed.
std::string collapse_whitespace(const std::string& text) {
  std::u32string out;
  bool in_run = false;
  for (char32_t c : platform::utf8_to_utf32(text)) {
    if (unicode_space(c)) {
      if (!in_run) out.push_back(U' ');
      in_run = true;
    } else {
      out.push_back(c);
      in_run = false;
    }
  }
  return platform::utf32_to_utf8(out);
}

RecoveredKind heap_item_kind(const std::optional<std::string>& cls, std::size_t n) {
  if (cls) {
    if (cls->starts_with("IPM.Appointment")) return RecoveredKind::CalendarItem;
    if (cls->starts_with("IPM.Contact")) return RecoveredKind::Contact;
    if (cls->starts_with("IPM.Note") || cls->starts_with("IPM.Schedule")) return RecoveredKind::Email;
  }
  return n >= 2 ? RecoveredKind::Email : RecoveredKind::OrphanProperty;
}

Confidence heap_item_confidence(const recovery::RecoveredFields& f) {
  const auto has = [](const recovery::RecoveredText& v) { return v && !v->empty(); };
  const bool s = has(f.subject), from = has(f.from_smtp) || has(f.from_display);
  const bool t = f.sent_filetime || f.received_filetime, m = has(f.message_id);
  if (s && from && t) return Confidence::High;
  return (s + from + t + m) >= 2 ? Confidence::Medium : Confidence::Low;
}

// "HN_PC heap, {n} properties recovered": one text per count, shared by
// every item of that count a thread finds.
const recovery::RecoveredText& heap_note(std::size_t found) {
  thread_local std::vector<recovery::RecoveredText> notes;
  if (found >= notes.size()) notes.resize(found + 1);
  if (!notes[found])
    notes[found] = fmt::format("HN_PC heap, {} propert{} recovered", found, found == 1 ? "y" : "ies");
  return notes[found];
}

// The properties the switch below gives a field (the sender's addresses
// apart).
bool taken_property(std::uint16_t id) {
  switch (id) {
    case 0x001A: case 0x0037: case 0x0039: case 0x0040: case 0x0042: case 0x007D: case 0x0C1A: case 0x0E04:
    case 0x0E06: case 0x1035: case mapi::prop::kOriginalMessageId:
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace {

// parse_heap_candidate; `before_contents` is called once the header and
// the page map (heap[0, 12) and heap[ibHnpm, end of the page map)) have
// passed every check, before anything else of the heap is read.
template <class BeforeContents>
std::optional<RecoveredItem> parse_heap(std::span<const std::uint8_t> heap, std::uint64_t bound, HeapFunnel& funnel,
                                        BeforeContents&& before_contents) {
  if (heap.size() < 12 || heap[2] != kSig) return std::nullopt;
  const std::size_t ib_hnpm = ndb::le16(heap.data());
  const std::uint8_t client = heap[3];
  const std::uint32_t user_root = ndb::le32(heap.data() + 4);
  if (!accepted_client(client) || ib_hnpm < 12) return std::nullopt;
  ++funnel.hnhdr;
  const std::size_t m = ib_hnpm;
  if (m + 4 > heap.size()) return std::nullopt;
  const std::size_t c_alloc = ndb::le16(heap.data() + m);
  if (c_alloc < 1 || c_alloc > 1024 || m + 2 * c_alloc + 6 > heap.size()) return std::nullopt;
  PageMap pm{heap, m + 4, c_alloc};
  for (std::size_t i = 1; i <= c_alloc; ++i)
    if (pm.end(i) < pm.start(i) || pm.end(i) > ib_hnpm) return std::nullopt;
  ++funnel.page_map;
  const std::uint64_t extent = ib_hnpm + 2 * c_alloc + 6;
  if (bound > extent || ib_hnpm + 2 * c_alloc > 65530 || client != 0xBC || user_root == 0) return std::nullopt;
  before_contents();
  const auto root = pm.hid(user_root);
  if (!root || root->size() < 8) return std::nullopt;
  const std::uint8_t b_type = (*root)[0], cb_key = (*root)[1], cb_ent = (*root)[2], levels = (*root)[3];
  const std::uint32_t hid_root = ndb::le32(root->data() + 4);
  if (b_type != 0xB5 || cb_key < 1 || cb_key > 16 || cb_ent < 1 || cb_ent > 32) return std::nullopt;

  RecoveredItem item;
  item.method = kMethod;
  item.source_size = extent;
  std::span<const std::uint8_t> records;
  if (cb_key == 2 && cb_ent == 6 && levels == 0)
    if (const auto r = pm.hid(hid_root); r && !r->empty()) records = *r;
  if (records.size() < 8) {
    item.kind = RecoveredKind::OrphanProperty;
    item.confidence = Confidence::Low;
    item.note = "HN_PC heap, BTH empty or unreadable";
    ++funnel.items;
    return item;
  }
  auto& f = item.fields;
  std::optional<std::string> cls;
  std::size_t found = 0;
  // The sender's address texts, chosen among after the walk as every
  // reader of a live message chooses (mapi::sender_address).
  constexpr std::uint16_t kSenderIds[] = {mapi::prop::kSenderSmtpAddress, mapi::prop::kSentRepresentingSmtpAddress,
                                          mapi::prop::kSentRepresentingEmailAddress, mapi::prop::kSenderEmailAddress};
  std::optional<std::string> sender_texts[std::size(kSenderIds)];
  for (std::size_t r = 0; r + 8 <= records.size(); r += 8) {
    const std::uint16_t id = ndb::le16(records.data() + r), type = ndb::le16(records.data() + r + 2);
    const std::uint32_t value = ndb::le32(records.data() + r + 4);
    // A property no field takes is not decoded (a body may be most of the
    // heap).
    if (!taken_property(id) && std::find(std::begin(kSenderIds), std::end(kSenderIds), id) == std::end(kSenderIds))
      continue;
    std::optional<std::string> text;
    std::optional<std::int64_t> time;
    if (type == 0x001E || type == 0x001F || type == 0x0102) {
      const auto bytes = pm.hid(value);
      if (!bytes || bytes->empty()) continue;
      text = type == 0x001F ? decode_utf16(*bytes) : decode_string8(*bytes);
      if (!text) continue;
    } else if (type == 0x0040) {
      const auto bytes = pm.hid(value);
      if (!bytes || bytes->size() < 8) continue;
      time = static_cast<std::int64_t>(ndb::le64(bytes->data()));
    } else {
      continue;
    }
    auto set_text = [&](recovery::RecoveredText& field, bool replace) {
      if (!text) return;
      if (replace || !field) field = *text;
      ++found;
    };
    auto set_time = [&](std::optional<std::int64_t>& field) {
      if (!time) return;
      field = *time;
      ++found;
    };
    switch (id) {
      case 0x001A:
        if (text) cls = *text;
        break;
      case 0x0037:
        if (text) text = collapse_whitespace(*text);
        set_text(f.subject, true);
        break;
      case 0x0039: set_time(f.sent_filetime); break;
      case 0x0040: set_text(f.to_display, false); break;
      case 0x0042: set_text(f.from_display, false); break;
      case 0x007D: set_text(f.headers_blob, true); break;
      case 0x0C1A: set_text(f.from_display, false); break;
      case 0x0E04: set_text(f.to_display, true); break;
      case 0x0E06: set_time(f.received_filetime); break;
      case 0x1035: set_text(f.message_id, true); break;
      case mapi::prop::kOriginalMessageId: set_text(f.original_message_id, true); break;
      default:
        for (std::size_t k = 0; k < std::size(kSenderIds); ++k)
          if (id == kSenderIds[k] && text) sender_texts[k] = std::move(text);
        break;
    }
  }
  const auto sender = mapi::sender_address([&](std::uint16_t id) -> std::optional<std::string> {
    for (std::size_t k = 0; k < std::size(kSenderIds); ++k)
      if (id == kSenderIds[k]) return sender_texts[k];
    return std::nullopt;
  });
  if (sender) {
    f.from_smtp = *sender;
    ++found;
  }
  if (!cls && found == 0) return std::nullopt;
  item.kind = heap_item_kind(cls, found);
  item.confidence = heap_item_confidence(f);
  item.note = heap_note(found);
  ++funnel.items;
  return item;
}

}  // namespace

std::optional<RecoveredItem> parse_heap_candidate(std::span<const std::uint8_t> heap, std::uint64_t bound,
                                                  HeapFunnel& funnel) {
  return parse_heap(heap, bound, funnel, [] {});
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> split_scan_chunks(std::uint64_t size, unsigned parallelism) {
  if (size == 0) return {};
  if (size < 33554432ull || parallelism <= 1) return {{0, size}};
  const std::uint64_t n = std::min(parallelism, 16u);
  const std::uint64_t step = (size + n - 1) / n;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (std::uint64_t s = 0; s < size; s += step) out.push_back({s, std::min(s + step, size)});
  return out;
}

namespace {

// What one worker hands back.
struct WorkerResult {
  RecoveredItemList items;
  HeapFunnel funnel;
  bool died = false;
  std::optional<std::uint64_t> cancelled_at, cut_at;
};

// Shared by the workers of one run.
struct Shared {
  const recovery::CarveLimits& limits;
  recovery::MethodContext& ctx;
  bool permute = false;
  std::uint8_t sig = kSig;
  std::uint8_t clients[3] = {kClients[0], kClients[1], kClients[2]};
  std::atomic<std::uint64_t> produced{0};
  std::atomic<bool> full{false};
  std::mutex feed_mu;
  // Workers add their items here, each allocated once where it is found
  // (none: to the worker's own result).
  RecoveredItemList* items = nullptr;
  std::mutex items_mu;
  // Takes one place under the item cap; false once the cap is reached.
  bool take_place() {
    if (limits.max_items == 0) return true;
    if (produced.fetch_add(1) >= limits.max_items) {
      full = true;
      return false;
    }
    return true;
  }
  bool is_client(std::uint8_t b) const { return b == clients[0] || b == clients[1] || b == clients[2]; }
};

// Calls `at(p)` for each p in [from, to) where `bytes[p]` is `b`, in
// order, while it returns true.
template <class At>
void for_each_byte(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t to, std::uint8_t b, At&& at) {
  const std::uint8_t* const d = bytes.data();
  while (from < to) {
    const void* hit = std::memchr(d + from, b, to - from);
    if (!hit) return;
    const std::size_t p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d);
    if (!at(p)) return;
    from = p + 1;
  }
}

void try_client(Shared& sh, std::span<const std::uint8_t> bytes, std::uint64_t base, std::size_t p,
                bool plain_signature, std::vector<std::uint8_t>& decoded, WorkerResult& out);

// Tries the candidate whose signature byte is at `p` of `bytes` (file
// offset `base` + p); `decoded` is the scratch for a permutation store.
void try_candidate(Shared& sh, std::span<const std::uint8_t> bytes, std::uint64_t base, std::size_t p,
                   bool plain_signature, std::vector<std::uint8_t>& decoded, WorkerResult& out) {
  if (bytes[p] != (plain_signature ? kSig : sh.sig)) return;
  ++out.funnel.signature;
  const std::uint8_t c = bytes[p + 1];
  if (plain_signature ? !accepted_client(c) : !sh.is_client(c)) return;
  try_client(sh, bytes, base, p, plain_signature, decoded, out);
}

// The same for a candidate whose signature and client bytes were found
// (and its signature counted).
void try_client(Shared& sh, std::span<const std::uint8_t> bytes, std::uint64_t base, std::size_t p,
                bool plain_signature, std::vector<std::uint8_t>& decoded, WorkerResult& out) {
  ++out.funnel.client;
  if (p < 2) return;
  const std::size_t h = p - 2;
  std::span<const std::uint8_t> heap = bytes.subspan(h, std::min(kHeapSpan, bytes.size() - h));
  // The heap's bytes before its page map, decoded only once the header
  // and the page map have passed (most candidates fail on them).
  std::size_t body_end = 0;
  const std::span<const std::uint8_t> encoded = heap;
  const auto decode = [&](std::size_t a, std::size_t b) {
    if (b > a) ndb::permute_decode(encoded.subspan(a, b - a), decoded.data() + a);
  };
  if (!plain_signature && sh.permute) {
    // Only the bytes the checks read are decoded: the header, then the
    // page map where the header places it. The span handed on is as long
    // as the heap's bytes the checks may read; the parts left undecoded
    // (the page map when its count fails, the bytes before it until the
    // contents are read) are never read before they are decoded.
    decoded.resize(heap.size());
    decode(0, 12);
    const std::size_t m = ndb::le16(decoded.data());
    std::size_t size = heap.size();
    if (m >= 12 && m + 4 <= heap.size()) {
      decode(m, m + 4);
      const std::size_t count = ndb::le16(decoded.data() + m);
      const std::size_t extent = m + 2 * count + 6;
      // Past the page map a heap holds nothing the checks read: a shorter
      // span gives the same answer.
      size = std::min(extent, heap.size());
      if (count >= 1 && count <= 1024 && extent <= heap.size()) {
        decode(m + 4, extent);
        body_end = m;
      }
    }
    heap = std::span<const std::uint8_t>(decoded.data(), size);
  }
  auto item = parse_heap(heap, sh.limits.method_bound, out.funnel, [&] { decode(12, body_end); });
  if (!item) return;
  if (!sh.take_place()) return;
  item->source_offset = base + h;
  if (sh.ctx.feed) recovery::push_recovery_discovery(*sh.ctx.feed, *item);
  if (!sh.items) {
    out.items.push_back(std::move(*item));
    return;
  }
  std::lock_guard lk(sh.items_mu);
  sh.items->push_back(std::move(*item));
}

// The candidates at [from, to) of `bytes` in order, 32 places a step: the
// signature bytes counted a step at a time and only those followed by a
// client byte tried (a search call for each signature byte, most of them
// no candidate, was most of the carve's time): where the steps ended, or
// `to` once the cap is met.
__attribute__((target("avx2"))) std::size_t candidates_avx2(Shared& sh, std::span<const std::uint8_t> bytes,
                                                            std::uint64_t base, std::size_t from, std::size_t to,
                                                            std::vector<std::uint8_t>& decoded, WorkerResult& out) {
  const std::uint8_t* d = bytes.data();
  const __m256i sig = _mm256_set1_epi8(static_cast<char>(sh.sig)),
                c0 = _mm256_set1_epi8(static_cast<char>(sh.clients[0])),
                c1 = _mm256_set1_epi8(static_cast<char>(sh.clients[1])),
                c2 = _mm256_set1_epi8(static_cast<char>(sh.clients[2]));
  std::size_t o = from;
  for (; o + 32 <= to && o + 33 <= bytes.size(); o += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + o));
    const auto ms = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, sig)));
    if (ms == 0) continue;
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + o + 1));
    const __m256i client =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(b, c0), _mm256_cmpeq_epi8(b, c1)), _mm256_cmpeq_epi8(b, c2));
    std::uint32_t mc = ms & static_cast<std::uint32_t>(_mm256_movemask_epi8(client));
    out.funnel.signature += static_cast<std::uint64_t>(__builtin_popcount(ms));
    for (; mc != 0; mc &= mc - 1) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(mc));
      try_client(sh, bytes, base, o + bit, !sh.permute, decoded, out);
      if (sh.full) {
        // The signature bytes after this one were not reached.
        out.funnel.signature -= static_cast<std::uint64_t>(__builtin_popcount(bit == 31 ? 0u : ms >> (bit + 1)));
        return to;
      }
    }
  }
  return o;
}

void scan_chunk(Shared& sh, std::uint64_t start, std::uint64_t end, WorkerResult& out) {
  const std::uint64_t size = sh.ctx.file_size;
  // The bytes the run read once for all its methods, when it did: each
  // window is searched where it lies.
  const std::span<const std::uint8_t> whole = sh.ctx.shared_bytes();
  std::vector<std::uint8_t> buf(whole.empty() ? static_cast<std::size_t>(std::min<std::uint64_t>(kHeapWindow + kHeapSpan, size)) : 0);
  std::vector<std::uint8_t> decoded;
  decoded.reserve(kHeapSpan);
  for (std::uint64_t ws = start; ws < end; ws += kHeapWindow) {
    if (sh.full) return;
    if (sh.ctx.cancelled()) {
      out.cancelled_at = ws;
      return;
    }
    const std::uint64_t we = std::min(ws + kHeapWindow, end);
    // From 2 bytes before the window (a header starts 2 bytes before its
    // signature) to a candidate's span past its last position.
    const std::uint64_t bs = ws >= 2 ? ws - 2 : 0;
    const std::uint64_t be = std::min(we + kHeapSpan - 2, size);
    std::expected<std::size_t, std::string> got = static_cast<std::size_t>(be - bs);
    if (whole.empty()) got = read_at(sh.ctx.fd, bs, buf.data(), static_cast<std::size_t>(be - bs));
    if (!got) throw std::runtime_error(got.error());
    const std::span<const std::uint8_t> bytes =
        whole.empty() ? std::span<const std::uint8_t>(buf.data(), *got) : whole.subspan(static_cast<std::size_t>(bs), *got);
    // Candidates at [ws, limit): each needs 12 bytes of the file and of
    // the buffer.
    const std::uint64_t limit = std::min({we, size >= 11 ? size - 11 : 0, bs + *got >= 11 ? bs + *got - 11 : 0});
    if (limit > ws) {
      std::size_t from = static_cast<std::size_t>(ws - bs);
      const std::size_t to = static_cast<std::size_t>(limit - bs);
      static const bool avx2 = __builtin_cpu_supports("avx2");
      if (avx2) from = candidates_avx2(sh, bytes, bs, from, to, decoded, out);
      if (!sh.full)
        for_each_byte(bytes, from, to, sh.sig, [&](std::size_t p) {
          try_candidate(sh, bytes, bs, p, !sh.permute, decoded, out);
          return !sh.full;
        });
    }
    if (sh.ctx.bytes_done) sh.ctx.bytes_done->fetch_add(we - ws);
    if (*got < be - bs) {
      out.cut_at = bs + *got;
      return;
    }
  }
}

}  // namespace

std::expected<recovery::MethodRun, std::string> carve_heap_on_node(const recovery::CarveLimits& limits,
                                                                   recovery::MethodContext& ctx, unsigned parallelism) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::uint64_t size = ctx.file_size;
  recovery::MethodRun run;
  run.file_bytes = size;
  auto note = [&](std::string text) { run.items.push_back(recovery::diagnostic_item(kMethod, std::move(text))); };
  auto finish = [&](bool count = true) {
    run.method_counts = {{kMethod, count ? run.items.size() : 0}};
    run.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    return run;
  };
  if (limits.max_file_bytes != 0 && limits.max_file_bytes < size) {
    note(fmt::format("Heap-on-Node carve DID NOT RUN: file is {} bytes, over the {} byte cap. Nothing was scanned - "
                     "this is not a finding of zero artifacts. Re-run with a higher max_file_bytes.",
                     size, limits.max_file_bytes));
    run.stopped_early = true;
    return finish(false);
  }
  if (size == 0) {
    note("Heap-on-Node carve DID NOT RUN: source file is zero bytes.");
    run.stopped_early = true;
    return finish(false);
  }
  run.bytes_scanned = size;
  const StoreEncoding enc = read_store_encoding(ctx.fd);
  Shared sh{limits, ctx};
  HeapFunnel funnel;
  auto truncated = [&](std::string text) {
    note(std::move(text));
    run.stopped_early = true;
  };

  if (enc.crypt_method == 2) {
    // Cyclic: the allocated blocks, walked and decoded one by one.
    WorkerResult out;
    bool walk_failed = false;
    WalkSkips skips;
    std::optional<std::uint64_t> cancelled_at;
    if (const auto roots = read_pst_roots(ctx.fd, size)) {
      const auto walked = walk_block_btree(ctx.fd, *roots, ctx.cancel, ctx.shared_bytes());
      skips = walked.skips;
      if (walked.cancelled) cancelled_at = walked.cancelled_at;
      std::vector<std::uint8_t> block, scratch;
      for (const BbtLeafEntry& e : walked.entries) {
        if (sh.full) break;
        if (ctx.cancelled()) {
          cancelled_at = e.ib;
          break;
        }
        if (e.cb == 0 || e.ib > size || size - e.ib < e.cb) continue;
        block.resize(e.cb);
        const auto got = read_at(ctx.fd, e.ib, block.data(), block.size());
        if (!got) return std::unexpected(got.error());
        block.resize(*got);
        if ((e.bid & 2) == 0) ndb::cyclic_decode(block, static_cast<std::uint32_t>(e.bid) & ~std::uint32_t{3});
        if (block.size() >= 12)
          for_each_byte(block, 0, block.size() - 11, kSig, [&](std::size_t p) {
            try_candidate(sh, block, e.ib, p, true, scratch, out);
            return !sh.full;
          });
        if (ctx.bytes_done) ctx.bytes_done->fetch_add(e.cb);
      }
    } else {
      walk_failed = true;
    }
    run.items = std::move(out.items);
    if (walk_failed)
      note("Cyclic store: the block B-tree could not be read, so NO blocks were decoded. This is not a finding of "
           "zero artifacts.");
    else if (skips.total() > 0)
      note(fmt::format("Cyclic store: block B-tree walk was PARTIAL - {} page(s) skipped ({} unreadable, {} "
                       "malformed). Blocks under those pages were never decoded or searched.",
                       skips.total(), skips.unreadable, skips.malformed));
    note("Store is cyclic-encrypted (bCryptMethod=2). Cyclic is keyed by each block's BID, so the raw stream cannot "
         "be searched without block boundaries - this carve walked the block B-tree and decoded each allocated block "
         "instead. COVERAGE IS NARROWER THAN A RAW SCAN: the B-tree lists only ALLOCATED blocks, and a deleted "
         "message's blocks are freed and removed from it, so precisely the material this method exists to recover "
         "is out of reach on a cyclic store. Treat these results as a floor, not a sweep.");
    if (sh.full) note(fmt::format("Heap-on-Node carve TRUNCATED at the {} item cap.", limits.max_items));
    if (out.funnel.signature > 0)
      note(fmt::format("Heap-on-Node candidate funnel over decoded blocks: {} signature byte(s); {} valid client "
                       "signature; {} passed HNHDR; {} parsed a page map; {} produced an item.",
                       out.funnel.signature, out.funnel.client, out.funnel.hnhdr, out.funnel.page_map,
                       out.funnel.items));
    if (cancelled_at)
      note(fmt::format("Heap-on-Node carve STOPPED EARLY at byte {} of {}: the run was cancelled - the blocks from "
                       "there on were NOT decoded or searched.",
                       *cancelled_at, size));
    run.stopped_early = true;
    return finish();
  }

  sh.permute = enc.crypt_method == 1;
  if (sh.permute) {
    std::uint8_t b[4] = {kSig, kClients[0], kClients[1], kClients[2]};
    ndb::permute_encode(b);
    sh.sig = b[0];
    std::copy(b + 1, b + 4, sh.clients);
  }
  // As many workers as the process may run on at once (its affinity).
  if (parallelism == 0) parallelism = static_cast<unsigned>(std::min<std::uint64_t>(platform::usable_cores(), 16));
  const auto chunks = split_scan_chunks(size, parallelism);
  std::vector<WorkerResult> results(chunks.size());
  sh.items = &run.items;
  {
    const auto scan = [&](std::size_t i) {
      try {
        scan_chunk(sh, chunks[i].first, chunks[i].second, results[i]);
      } catch (...) {
        results[i] = WorkerResult{};
        results[i].died = true;
      }
    };
    // One chunk (a file under 32 MiB) is scanned on the calling thread: a
    // worker of its own would only add its start and its stack.
    if (chunks.size() == 1) {
      scan(0);
    } else {
      std::vector<std::thread> workers;
      workers.reserve(chunks.size());
      for (std::size_t i = 0; i < chunks.size(); ++i) workers.emplace_back(scan, i);
      for (std::thread& t : workers) t.join();
    }
  }
  std::size_t died = 0;
  std::optional<std::uint64_t> cancelled_at, cut_at;
  sh.items = nullptr;
  // In file order, as the workers' chunks lie.
  checkpoints::sort_item_list(run.items, [&](std::uint32_t i, std::uint32_t j) {
    return run.items[i].source_offset < run.items[j].source_offset;
  });
  for (WorkerResult& r : results) {
    funnel.add(r.funnel);
    died += r.died;
    if (r.cancelled_at) cancelled_at = std::min(cancelled_at.value_or(UINT64_MAX), *r.cancelled_at);
    if (r.cut_at) cut_at = std::min(cut_at.value_or(UINT64_MAX), *r.cut_at);
  }
  if (sh.full || (limits.max_items != 0 && run.items.size() >= limits.max_items))
    truncated(fmt::format("Heap-on-Node carve TRUNCATED at the {} item cap. More heaps were present than were "
                          "reported; the results below are not the complete set. Re-run with a higher max_items to "
                          "see the rest.",
                          limits.max_items));
  if (funnel.signature > 0)
    note(fmt::format("Heap-on-Node candidate funnel over {} bytes: {} raw signature byte(s); {} ({:.4f}%) had a valid "
                     "client signature; {} passed the HNHDR check; {} parsed a page map; {} produced an item. The "
                     "structural checks are what keep a one-byte signature from flooding the results.",
                     size, funnel.signature, funnel.client,
                     100.0 * static_cast<double>(funnel.client) / static_cast<double>(funnel.signature), funnel.hnhdr,
                     funnel.page_map, funnel.items));
  if (sh.permute)
    note("Store is permute-encrypted (bCryptMethod=1). Permute is a fixed byte-substitution, so this carve searched "
         "for the ENCODED Heap-on-Node signature and decoded each candidate before parsing it - encrypted block "
         "bodies were fully visible to this scan.");
  if (enc.crypt_method && *enc.crypt_method > 2)
    truncated("The header declares a block-encoding method this build does not recognise, so encrypted block bodies "
              "could not be decoded. Only unencrypted regions could yield. Absence of results here is NOT evidence "
              "of absence.");
  if (enc.four_k) truncated(compressed_blocks_note("Heap-on-Node carve"));
  if (died > 0)
    truncated(fmt::format("Heap-on-Node carve INCOMPLETE: {} of {} scan worker(s) died, so part of the file was never "
                          "examined. Results below are partial.",
                          died, chunks.size()));
  if (cancelled_at)
    truncated(fmt::format("Heap-on-Node carve STOPPED EARLY at byte {} of {}: the run was cancelled - from there on "
                          "the file was NOT fully examined.",
                          *cancelled_at, size));
  if (cut_at)
    truncated(fmt::format("Heap-on-Node carve STOPPED EARLY at byte {} of {}: the file ended before the size it had "
                          "when the run started - the rest was NOT examined.",
                          *cut_at, size));
  return finish();
}

}  // namespace halvoren::recovery_methods
