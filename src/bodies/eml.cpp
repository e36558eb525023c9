#include "src/bodies/eml.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <immintrin.h>

#include "lib/platform/utf.hpp"
#include "lib/uicore/timezone.hpp"
#include "lib/uicore/utc_text.hpp"
#include "src/bodies/digest.hpp"
#include "src/bodies/message_body.hpp"
#include "src/bodies/text_util.hpp"

namespace halvoren::bodies {
namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::int64_t kFiletimeTicksPerSecond = 10000000;
constexpr std::int64_t kUnixEpochSeconds = uicore::kFiletimeUnixEpochSeconds;

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string without_cr_lf(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

std::string encoded_word(std::string_view value) {
  return "=?utf-8?B?" +
         base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size())) + "?=";
}

void write_header_field(std::string& out, std::string_view name, std::string_view value) {
  const std::string v = without_cr_lf(value);
  out += name;
  out += ": ";
  out += is_ascii(v) ? v : encoded_word(v);
  out += kCrlf;
}

// The From value as an address: a display name that is not plain ASCII
// words is written as an encoded word or a quoted string, so the address
// after it still parses (an encoded word may not contain the address).
std::string from_header_value(std::string_view from_raw) {
  const std::string from = without_cr_lf(from_raw);
  const std::size_t open = from.rfind(" <");
  if (from.empty() || from.back() != '>' || open == std::string::npos) {
    return is_ascii(from) ? from : encoded_word(from);
  }
  const std::string_view name = std::string_view(from).substr(0, open);
  const std::string_view address = std::string_view(from).substr(open + 1);  // "<...>"
  if (!is_ascii(address) || address.substr(1).find('<') != std::string_view::npos) {
    return is_ascii(from) ? from : encoded_word(from);
  }
  if (!is_ascii(name)) return encoded_word(name) + " " + std::string(address);
  const bool quoted = name.size() >= 2 && name.front() == '"' && name.back() == '"';
  if (!quoted && name.find_first_of("()<>[]:;@\\,.\"") != std::string_view::npos) {
    std::string q = "\"";
    for (char c : name) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    q += "\" ";
    q += address;
    return q;
  }
  return from;
}

// Field name of a header line, per RFC 5322 (printable ASCII but colon).
bool is_header_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] != ':') {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 33 || c > 126) return false;
    ++i;
  }
  return i > 0 && i < line.size();
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  return ascii_lower(s.substr(0, prefix.size())) == prefix;
}

// The stored transport headers as header lines. Their own MIME lines (with
// continuations) are left out. An empty line would end the header block of
// the written message and turn the rest of the stored headers into body
// text, so empty lines are dropped; a bare CR counts as a line end, as
// mail parsers read it; a line that is no header field is kept as a
// continuation so it cannot end the block either.
std::string copy_transport_headers(std::string_view stored) {
  std::string out;
  std::size_t end = stored.size();
  while (end > 0 && (stored[end - 1] == '\r' || stored[end - 1] == '\n')) --end;
  stored = stored.substr(0, end);
  if (stored.empty()) return out;
  bool skipping = false;
  std::size_t start = 0;
  while (start <= stored.size()) {
    std::size_t stop = start;
    while (stop < stored.size() && stored[stop] != '\n' && stored[stop] != '\r') ++stop;
    std::string_view piece = stored.substr(start, stop - start);
    // Next piece: after LF, CR LF, or a bare CR (CR runs before LF collapse).
    std::size_t next = stop;
    while (next < stored.size() && stored[next] == '\r') ++next;
    if (next < stored.size() && stored[next] == '\n') ++next;
    const bool last = stop >= stored.size();
    if (piece.empty()) {
      skipping = false;
    } else if (piece.front() == ' ' || piece.front() == '\t') {
      if (!skipping) {
        out += piece;
        out += kCrlf;
      }
    } else if (!is_header_line(piece)) {
      if (!skipping) {
        out += ' ';
        out += piece;
        out += kCrlf;
      }
    } else if (starts_with_ci(piece, "content-type:") || starts_with_ci(piece, "content-transfer-encoding:") ||
               starts_with_ci(piece, "content-disposition:") || starts_with_ci(piece, "mime-version:")) {
      skipping = true;
    } else {
      out += piece;
      out += kCrlf;
      skipping = false;
    }
    if (last) break;
    start = next;
  }
  return out;
}

bool headers_contain(std::string_view h, std::string_view name) {
  std::size_t start = 0;
  const std::string want = std::string(name) + ":";
  while (start < h.size()) {
    std::size_t nl = h.find('\n', start);
    std::string_view line = h.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() != ' ' && line.front() != '\t' && starts_with_ci(line, want)) return true;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second, weekday;
};

// Whole seconds since 1970 from a FILETIME, when at least 1 and within year
// 9999 (the shared UTC split of the UI foundation).
std::optional<Civil> civil_of_filetime(std::int64_t filetime) {
  const std::int64_t s = filetime / kFiletimeTicksPerSecond - kUnixEpochSeconds;
  if (s < 1 || static_cast<std::uint64_t>(s) >= uicore::kUtcTextEndSeconds) return std::nullopt;
  const uicore::CivilTime c = uicore::civil_from_unix(static_cast<std::uint64_t>(s));
  return Civil{c.year, c.month, c.day, c.hour, c.minute, c.second, static_cast<unsigned>((s / 86400 + 4) % 7)};
}

constexpr std::array<std::string_view, 7> kWeekdays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// RFC 2231 needs: a name that is not plain printable ASCII (or holds a
// backslash, which a quoted string would swallow) cannot be a quoted
// parameter value.
bool needs_extended_parameter(std::string_view name) {
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20 || c == 0x7F || c == '\\') return true;
  }
  return false;
}

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    const bool attr_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (attr_char) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// One parameter in RFC 2231 form: `; name*=utf-8''...`, split into numbered
// continuation lines when long so no header line passes 998 characters.
std::string extended_parameter(std::string_view param, std::string_view value) {
  constexpr std::size_t kSegment = 800;
  const std::string encoded = percent_encode(value);
  if (encoded.size() <= kSegment) return fmt::format("; {}*=utf-8''{}", param, encoded);
  std::string out;
  std::size_t pos = 0;
  for (int n = 0; pos < encoded.size(); ++n) {
    std::size_t len = std::min(kSegment, encoded.size() - pos);
    // Never split a %XX triple.
    if (pos + len < encoded.size()) {
      if (encoded[pos + len - 1] == '%') len -= 1;
      else if (len >= 2 && encoded[pos + len - 2] == '%') len -= 2;
    }
    out += fmt::format(";\r\n {}*{}*={}{}", param, n, n == 0 ? "utf-8''" : "", encoded.substr(pos, len));
    pos += len;
  }
  return out;
}

void write_qp_part(std::string& out, std::string_view content_type, std::string_view text) {
  write_header_field(out, "Content-Type", content_type);
  write_header_field(out, "Content-Transfer-Encoding", "quoted-printable");
  out += kCrlf;
  out += quoted_printable(text);
}

void write_alternative(std::string& out, const std::string& body_boundary, std::string_view t, std::string_view m) {
  out += "--" + body_boundary + "\r\n";
  write_qp_part(out, "text/plain; charset=utf-8", t);
  out += "--" + body_boundary + "\r\n";
  write_qp_part(out, "text/html; charset=utf-8", m);
}

// The part header of one attachment, up to the empty line before its
// base64 lines.
void write_attachment_head(std::string& out, const std::string& boundary, std::string_view file_name) {
  out += "--" + boundary + "\r\n";
  std::string safe;
  for (char c : file_name) {
    if (c != '"' && c != '\r' && c != '\n') safe += c;
  }
  const std::string_view media = attachment_media_type(file_name);
  if (needs_extended_parameter(safe)) {
    out += fmt::format("Content-Type: {}{}\r\n", media, extended_parameter("name", safe));
    write_header_field(out, "Content-Transfer-Encoding", "base64");
    out += fmt::format("Content-Disposition: attachment{}\r\n", extended_parameter("filename", safe));
  } else {
    write_header_field(out, "Content-Type", fmt::format("{}; name=\"{}\"", media, safe));
    write_header_field(out, "Content-Transfer-Encoding", "base64");
    write_header_field(out, "Content-Disposition", fmt::format("attachment; filename=\"{}\"", safe));
  }
  out += kCrlf;
}

// Base64 in lines of 76 characters (57 bytes), each ended by CR LF,
// written straight into the end of `out`.
constexpr std::size_t kBase64LineBytes = 57;
constexpr std::size_t kBase64LineChars = 76;

// 24 bytes to 32 base64 characters in one step: each lane takes 12 bytes
// (read 16 from where they start, so a step reads 4 bytes past its 24),
// spreads each 3 bytes to four 6-bit values and maps them to the alphabet
// by their range (A-Z, a-z, 0-9, '+', '/').
__attribute__((target("avx2"))) inline __m256i base64_step_avx2(const std::uint8_t* src) {
  const __m256i in = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 12)), 1);
  const __m256i spread = _mm256_shuffle_epi8(
      in, _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1, 10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1,
                          2, 0, 1));
  const __m256i t0 = _mm256_and_si256(spread, _mm256_set1_epi32(0x0fc0fc00));
  const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
  const __m256i t2 = _mm256_and_si256(spread, _mm256_set1_epi32(0x003f03f0));
  const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
  const __m256i values = _mm256_or_si256(t1, t3);
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                                           -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
  range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
  return _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
}

// `lines` whole lines of 57 bytes, each then CR LF: steps at bytes 0, 24
// and 33 (the last one writes again the four characters of bytes 33-35,
// the same ones). That third step reads 4 bytes past the line, so the last
// line ends with its 9 bytes through the table instead: no read passes the
// bytes given.
__attribute__((target("avx2"))) char* base64_lines_avx2(char* dst, const std::uint8_t* src, std::size_t lines) {
  for (std::size_t l = 0; l < lines; ++l, src += kBase64LineBytes) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), base64_step_avx2(src));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), base64_step_avx2(src + 24));
    if (l + 1 < lines) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 44), base64_step_avx2(src + 33));
      dst += kBase64LineChars;
    } else {
      dst = base64_encode_into(dst + 64, std::span(src + 48, kBase64LineBytes - 48));
    }
    *dst++ = '\r';
    *dst++ = '\n';
  }
  return dst;
}
void append_base64_lines(std::string& out, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  const std::size_t whole = bytes.size() / kBase64LineBytes, rest = bytes.size() % kBase64LineBytes;
  const std::size_t add = whole * (kBase64LineChars + 2) + (rest == 0 ? 0 : base64_size(rest) + 2);
  const std::size_t at = out.size();
  if (out.capacity() < at + add) out.reserve(std::max(at + add, 2 * out.capacity()));
  // Written in place: a resize would first fill with zeros what the lines
  // then overwrite (as many bytes again as the base64 text).
  out.resize_and_overwrite(at + add, [&](char* base, std::size_t n) {
    char* dst = base + at;
    const std::uint8_t* src = bytes.data();
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
      dst = base64_lines_avx2(dst, src, whole);
      src += whole * kBase64LineBytes;
    } else {
      for (std::size_t l = 0; l < whole; ++l, src += kBase64LineBytes) {
        dst = base64_encode_into(dst, std::span(src, kBase64LineBytes));
        *dst++ = '\r';
        *dst++ = '\n';
      }
    }
    if (rest != 0) {
      dst = base64_encode_into(dst, std::span(src, rest));
      *dst++ = '\r';
      *dst++ = '\n';
    }
    return n;
  });
}

// Everything before the first attachment part (all of a message without
// attachments but the end).
std::string eml_head(const MessageFields& f, bool with_attachments) {
  std::string out;
  out.reserve(8192);
  out += copy_transport_headers(f.transport_headers);
  const std::string h = platform::sanitize_utf8(out);
  if (!headers_contain(h, "from") && !f.from.empty()) {
    out += "From: ";
    out += from_header_value(f.from);
    out += kCrlf;
  }
  if (!headers_contain(h, "to") && !f.to.empty()) write_header_field(out, "To", f.to);
  if (!headers_contain(h, "cc") && !f.cc.empty()) write_header_field(out, "Cc", f.cc);
  if (!headers_contain(h, "subject")) write_header_field(out, "Subject", f.subject);
  if (!headers_contain(h, "date") && f.date > 0) write_header_field(out, "Date", rfc2822_date(f.date));
  if (!headers_contain(h, "message-id") && !f.message_id.empty()) write_header_field(out, "Message-ID", f.message_id);
  if (!headers_contain(h, "mime-version")) write_header_field(out, "MIME-Version", "1.0");
  write_header_field(out, kExporterHeader, kExporterValue);

  const std::string mixed = mime_boundary("mixed");
  const std::string body = mime_boundary("body");
  const bool has_t = !f.body_text.empty();
  const bool has_m = !f.body_html.empty();
  const bool write_type = !headers_contain(h, "content-type");
  const auto write_body = [&](bool typed) {
    if (has_t && has_m) {
      if (typed) write_header_field(out, "Content-Type", "multipart/alternative; boundary=\"" + body + "\"");
      out += kCrlf;
      write_alternative(out, body, f.body_text, f.body_html);
      out += "--" + body + "--\r\n";
    } else if (has_m) {
      write_qp_part(out, "text/html; charset=utf-8", f.body_html);
    } else {
      write_qp_part(out, "text/plain; charset=utf-8", f.body_text);
    }
  };
  if (!with_attachments) {
    write_body(write_type);
  } else {
    if (write_type) write_header_field(out, "Content-Type", "multipart/mixed; boundary=\"" + mixed + "\"");
    out += kCrlf;
    out += "--" + mixed + "\r\n";
    write_body(true);
  }
  return out;
}

}  // namespace

namespace {

// Two base64 characters for each 12-bit value, so three bytes take two
// lookups and two 16-bit stores.
struct Base64Pairs {
  std::array<char, 2 * 4096> pairs{};
  constexpr Base64Pairs() {
    constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t v = 0; v < 4096; ++v) {
      pairs[2 * v] = kAlphabet[v >> 6];
      pairs[2 * v + 1] = kAlphabet[v & 63];
    }
  }
};
constexpr Base64Pairs kBase64Pairs;

}  // namespace

std::size_t base64_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

char* base64_encode_into(char* dst, std::span<const std::uint8_t> bytes) {
  const char* pairs = kBase64Pairs.pairs.data();
  const std::uint8_t* s = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 3; n -= 3, s += 3, dst += 4) {
    const std::uint32_t v = std::uint32_t(s[0]) << 16 | std::uint32_t(s[1]) << 8 | s[2];
    std::memcpy(dst, pairs + 2 * (v >> 12), 2);
    std::memcpy(dst + 2, pairs + 2 * (v & 0xFFF), 2);
  }
  if (n == 1) {
    const std::uint32_t v = std::uint32_t(s[0]) << 16;
    std::memcpy(dst, pairs + 2 * (v >> 12), 2);
    dst[2] = '=';
    dst[3] = '=';
    dst += 4;
  } else if (n == 2) {
    const std::uint32_t v = std::uint32_t(s[0]) << 16 | std::uint32_t(s[1]) << 8;
    std::memcpy(dst, pairs + 2 * (v >> 12), 2);
    std::memcpy(dst + 2, pairs + 2 * (v & 0xFFF), 2);
    dst[3] = '=';
    dst += 4;
  }
  return dst;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out(base64_size(bytes.size()), '\0');
  base64_encode_into(out.data(), bytes);
  return out;
}

std::string quoted_printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string encoded;
    std::size_t count = 0;
    for (char ch : line) {
      const auto c = static_cast<unsigned char>(ch);
      char item[3];
      std::size_t len = 1;
      if (c == '=' || (c < 0x20 && c != '\t') || c >= 0x7F) {
        item[0] = '=';
        item[1] = kHex[c >> 4];
        item[2] = kHex[c & 0x0F];
        len = 3;
      } else {
        item[0] = static_cast<char>(c);
      }
      if (count + len > 75) {
        encoded += "=\r\n";
        count = 0;
      }
      encoded.append(item, len);
      count += len;
    }
    if (!encoded.empty() && (encoded.back() == ' ' || encoded.back() == '\t')) {
      const char last = encoded.back();
      encoded.pop_back();
      encoded += last == ' ' ? "=20" : "=09";
    }
    out += encoded;
    out += kCrlf;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  while (out.size() >= 4 && out.ends_with("\r\n\r\n")) out.resize(out.size() - 2);
  return out;
}

namespace {
std::string boundary_of(std::string_view tag) {
  const std::string seed = "halvoren-pst-" + std::string(tag) + "-boundary-marker";
  return "----=" + std::string(tag) + "_" + sha256_hex(seed).substr(0, 16);
}
}  // namespace

std::string mime_boundary(std::string_view tag) {
  // The two the writers ask for on every message, hashed once.
  static const std::string kMixed = boundary_of("mixed"), kBody = boundary_of("body");
  if (tag == "mixed") return kMixed;
  if (tag == "body") return kBody;
  return boundary_of(tag);
}

std::string_view attachment_media_type(std::string_view file_name) {
  const std::string lower = ascii_lower(file_name);
  const std::size_t dot = lower.rfind('.');
  const std::string ext = dot == std::string::npos ? lower : lower.substr(dot + 1);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
      {"pdf", "application/pdf"},
      {"txt", "text/plain"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"csv", "text/csv"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"zip", "application/zip"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"msg", "application/vnd.ms-outlook"},
      {"eml", "message/rfc822"},
  }};
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::string rfc2822_date(std::int64_t filetime) {
  const auto c = civil_of_filetime(filetime);
  if (!c) return std::string();
  return fmt::format("{}, {} {} {:04} {:02}:{:02}:{:02} +0000", kWeekdays[c->weekday], c->day, kMonths[c->month - 1],
                     c->year, c->hour, c->minute, c->second);
}

std::string utc_date_text(std::int64_t filetime) {
  const auto c = civil_of_filetime(filetime);
  if (!c) return std::string();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c->year, c->month, c->day, c->hour, c->minute, c->second);
}

ExportMessage gather_export_message(const MessagePropertySource& props) {
  ExportMessage m;
  const auto text_or_empty = [&](std::uint16_t id) {
    const std::string* t = props.text(id);
    return t ? *t : std::string();
  };
  m.subject = text_or_empty(prop::kSubject);
  if (!m.subject.empty() && m.subject.front() == '\x01') {
    // The stored prefix marker: U+0001 and the character after it.
    std::size_t i = 1;
    if (i < m.subject.size()) utf8_next(m.subject, i);
    m.subject.erase(0, i);
  }
  std::string name;
  if (const std::string* t = props.text(prop::kSenderName)) {
    name = *t;
  } else if (const std::string* t2 = props.text(prop::kSentRepresentingName)) {
    name = *t2;
  }
  const auto first_text = [&](std::uint16_t a, std::uint16_t b) -> std::string {
    if (const std::string* t = props.text(a)) return *t;
    if (const std::string* t = props.text(b)) return *t;
    return std::string();
  };
  std::string address = first_text(prop::kSenderSmtpAddress, prop::kSentRepresentingSmtpAddress);
  if (address.find('@') == std::string::npos) {
    address = first_text(prop::kSenderEmailAddress, prop::kSentRepresentingEmailAddress);
    if (address.find('@') == std::string::npos) address.clear();
  }
  m.from_address = address;
  if (!name.empty() && !address.empty()) {
    m.from = name + " <" + address + ">";
  } else if (!name.empty()) {
    m.from = name;
  } else {
    m.from = address;
  }
  m.to = text_or_empty(prop::kDisplayTo);
  m.cc = text_or_empty(prop::kDisplayCc);
  m.message_id = text_or_empty(prop::kInternetMessageId);
  m.transport_headers = text_or_empty(prop::kTransportMessageHeaders);
  const MessageProperty* delivery = props.find(prop::kMessageDeliveryTime);
  m.delivery_time = delivery != nullptr && delivery->kind == MessagePropertyKind::Time ? delivery->integer : 0;
  m.body_html = message_html_body(props);
  m.body_text = text_or_empty(prop::kBody);
  if (m.body_text.empty() && m.body_html.empty()) {
    if (auto rtf = rtf_body_text(props)) m.body_text = rtf->text;
  }
  return m;
}

MessageFields message_fields(const ExportMessage& m, std::span<const ExportAttachment> attachments) {
  MessageFields f;
  f.subject = m.subject;
  f.from = m.from;
  f.to = m.to;
  f.cc = m.cc;
  f.transport_headers = m.transport_headers;
  f.body_text = m.body_text;
  f.body_html = m.body_html;
  f.attachments = attachments;
  f.message_id = m.message_id;
  f.date = m.delivery_time;
  return f;
}

std::vector<std::uint8_t> write_eml(const MessageFields& f) {
  std::string out = eml_head(f, !f.attachments.empty());
  if (!f.attachments.empty()) {
    const std::string mixed = mime_boundary("mixed");
    for (const auto& a : f.attachments) {
      write_attachment_head(out, mixed, a.file_name);
      append_base64_lines(out, a.bytes);
    }
    out += "--" + mixed + "--\r\n";
  }
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

EmlStreamWriter::EmlStreamWriter(EmlSink sink)
    : sink_([sink = std::move(sink)](std::string& piece) { return sink(piece); }) {}

EmlStreamWriter::EmlStreamWriter(EmlBufferSink sink, TakesBuffers) : sink_(std::move(sink)) {}

EmlPullStream::EmlPullStream(ExportMessage message, std::vector<std::string> attachment_names, Opener open)
    : message_(std::move(message)),
      names_(std::move(attachment_names)),
      open_(std::move(open)),
      writer_([this](std::string_view piece) {
        pending_.append(piece);
        return std::expected<void, std::string>{};
      }) {}

std::expected<void, std::string> EmlPullStream::step() {
  if (!headed_) {
    headed_ = true;
    return writer_.head(message_fields(message_, {}), !names_.empty());
  }
  if (at_ < names_.size()) {
    if (!blocks_) {
      auto opened = open_(at_);
      if (!opened) return std::unexpected(opened.error());
      blocks_ = std::move(*opened);
      return writer_.begin_attachment(names_[at_]);
    }
    auto block = (*blocks_)();
    if (!block) return std::unexpected(block.error());
    if (!block->empty()) return writer_.bytes(*block);
    blocks_.reset();
    ++at_;
    return writer_.end_attachment();
  }
  done_ = true;
  return writer_.finish();
}

std::expected<std::vector<std::uint8_t>, std::string> EmlPullStream::next() {
  if (error_) return std::unexpected(*error_);
  pending_.clear();
  while (pending_.empty() && !done_) {
    if (auto r = step(); !r) {
      error_ = r.error();
      return std::unexpected(r.error());
    }
  }
  return std::vector<std::uint8_t>(pending_.begin(), pending_.end());
}

std::expected<void, std::string> EmlStreamWriter::flush_if_full() {
  // Pieces go out at about this size, so a large attachment is never held.
  constexpr std::size_t kFlushAt = 256 * 1024;
  if (out_.size() < kFlushAt) return {};
  auto r = sink_(out_);
  out_.clear();
  return r;
}

std::expected<void, std::string> EmlStreamWriter::head(const MessageFields& fields, bool with_attachments) {
  with_attachments_ = with_attachments;
  out_ = eml_head(fields, with_attachments);
  auto r = sink_(out_);
  out_.clear();
  return r;
}

std::expected<void, std::string> EmlStreamWriter::begin_attachment(std::string_view file_name) {
  write_attachment_head(out_, mime_boundary("mixed"), file_name);
  carry_.clear();
  return flush_if_full();
}

std::expected<void, std::string> EmlStreamWriter::bytes(std::span<const std::uint8_t> in) {
  if (!carry_.empty()) {
    const std::size_t take = std::min(kBase64LineBytes - carry_.size(), in.size());
    carry_.insert(carry_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
    in = in.subspan(take);
    if (carry_.size() < kBase64LineBytes) return {};
    append_base64_lines(out_, carry_);
    carry_.clear();
  }
  const std::size_t whole = in.size() / kBase64LineBytes * kBase64LineBytes;
  append_base64_lines(out_, in.first(whole));
  carry_.assign(in.begin() + static_cast<std::ptrdiff_t>(whole), in.end());
  return flush_if_full();
}

std::expected<void, std::string> EmlStreamWriter::end_attachment() {
  append_base64_lines(out_, carry_);
  carry_.clear();
  return flush_if_full();
}

std::expected<void, std::string> EmlStreamWriter::finish() {
  if (with_attachments_) out_ += "--" + mime_boundary("mixed") + "--\r\n";
  auto r = out_.empty() ? std::expected<void, std::string>{} : sink_(out_);
  out_.clear();
  return r;
}

namespace {
std::expected<void, std::string> write_streamed(EmlStreamWriter& w, const MessageFields& f,
                                                std::span<StreamedAttachment> attachments) {
  if (auto r = w.head(f, !attachments.empty()); !r) return r;
  for (StreamedAttachment& a : attachments) {
    if (auto r = w.begin_attachment(a.file_name); !r) return r;
    for (;;) {
      auto block = a.next();
      if (!block) return std::unexpected(block.error());
      if (block->empty()) break;
      if (auto r = w.bytes(*block); !r) return r;
    }
    if (auto r = w.end_attachment(); !r) return r;
  }
  return w.finish();
}
}  // namespace

std::expected<void, std::string> write_eml_streamed(const MessageFields& f,
                                                    std::span<StreamedAttachment> attachments,
                                                    const EmlSink& sink) {
  EmlStreamWriter w(sink);
  return write_streamed(w, f, attachments);
}

std::expected<void, std::string> write_eml_streamed_buffers(const MessageFields& f,
                                                            std::span<StreamedAttachment> attachments,
                                                            EmlBufferSink sink) {
  EmlStreamWriter w(std::move(sink), EmlStreamWriter::TakesBuffers{});
  return write_streamed(w, f, attachments);
}

EmlSerialization serialize_export_message(ExportMessage message, std::span<const ExportAttachment> attachments) {
  EmlSerialization s;
  s.eml = write_eml(message_fields(message, attachments));
  s.date_utc = utc_date_text(message.delivery_time);
  s.subject = std::move(message.subject);
  s.from = std::move(message.from);
  s.from_address = std::move(message.from_address);
  return s;
}

EmlSerialization message_to_eml(const MessagePropertySource& props, std::span<const ExportAttachment> attachments) {
  return serialize_export_message(gather_export_message(props), attachments);
}

}  // namespace halvoren::bodies
