#include "src/recovery_methods/compressed_rtf_carve.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstring>

#include "lib/codepage/codepage.hpp"
#include "lib/platform/utf.hpp"
#include "lib/text_search/multi_pattern.hpp"
#include "pst/ndb/crc.hpp"
#include "pst/ndb/layout.hpp"
#include "src/bodies/compressed_rtf.hpp"
#include "src/bodies/rtf_text.hpp"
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

std::string encoded(std::string_view magic) {
  std::vector<std::uint8_t> b(magic.begin(), magic.end());
  ndb::permute_encode(b);
  return std::string(b.begin(), b.end());
}

}  // namespace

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
  std::vector<std::string> needles{"LZFu", "MELA"};
  if (permute) {
    needles.push_back(encoded("LZFu"));
    needles.push_back(encoded("MELA"));
  }
  const text_search::MultiPatternAutomaton automaton(needles);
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
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min(size, kRtfWindow + 3)));
  std::uint64_t base = 0, held = 0;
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
        const std::string_view view(reinterpret_cast<const char*>(buf.data()) + from, upto - from);
        hit = automaton.first_match(view);
        if (hit) hit->start += from;
        if (hit || base + held >= window_end) break;
      }
      const auto got = read_at(ctx.fd, pos, buf.data(), static_cast<std::size_t>(window_end - pos));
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
    const auto decoded = bodies::decompress_rtf(stream);
    if (!decoded) {
      pos = h + 1;
      continue;
    }
    const RtfPreview pv = rtf_preview(*decoded);
    RecoveredItem item;
    item.method = kMethod;
    item.kind = RecoveredKind::Email;
    item.source_offset = stream_start;
    item.source_size = stream_len;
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
    if (ctx.feed) recovery::push_recovery_discovery(*ctx.feed, item);
    run.items.push_back(std::move(item));
    // Past the stream only when it is sound whole: a damaged one may claim
    // bytes that hold other streams.
    pos = bodies::decompress_rtf_checked(stream) ? stream_start + stream_len : h + 1;
  }
  advance_mark(cut_at ? std::min(*cut_at, size) : size);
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
