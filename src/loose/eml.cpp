#include "src/loose/eml.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "lib/platform/utf.hpp"
#include "src/loose/encoded_words.hpp"
#include "src/loose/evidence_io.hpp"
#include "src/mail_headers/header_block.hpp"

namespace halvoren::loose {
namespace {

void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

template <class T>
struct GPtr {
  T* p = nullptr;
  explicit GPtr(T* q) : p(q) {}
  ~GPtr() {
    if (p) g_object_unref(p);
  }
  GPtr(const GPtr&) = delete;
  GPtr& operator=(const GPtr&) = delete;
};

std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string mime_type_of(GMimeObject* obj) {
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  if (!ct) return "text/plain";
  char* t = g_mime_content_type_get_mime_type(ct);
  std::string out = t ? lower_ascii(t) : std::string("text/plain");
  g_free(t);
  return out;
}

// The raw value of a header with its adjacent encoded words joined, when
// joining changed it (the parser's own decoded value holds otherwise).
std::optional<std::string> joined_raw_value(GMimeHeader* h) {
  const char* raw = g_mime_header_get_raw_value(h);
  if (!raw) return std::nullopt;
  std::string joined = join_adjacent_encoded_words(raw);
  if (joined == raw) return std::nullopt;
  return joined;
}

// The blanks (spaces and tabs) that end a header's unfolded raw value; none
// when the value holds nothing else.
std::string trailing_blanks(const char* raw) {
  std::string unfolded;
  for (const char* c = raw; c && *c; ++c)
    if (*c != '\r' && *c != '\n') unfolded.push_back(*c);
  const std::size_t end = unfolded.find_last_not_of(" \t");
  if (end == std::string::npos) return {};
  return unfolded.substr(end + 1);
}

// A header's decoded, unfolded value. The value is evidence text: the
// blanks that end it are kept as stored (the parser drops them), only the
// blanks after the colon go.
std::string decoded_value(GMimeHeader* h) {
  std::string out;
  if (auto joined = joined_raw_value(h)) {
    std::string unfolded;
    for (char c : *joined)
      if (c != '\r' && c != '\n') unfolded.push_back(c);
    char* t = g_mime_utils_header_decode_text(nullptr, unfolded.c_str());
    out = platform::sanitize_utf8(t ? t : "");
    g_free(t);
    out.erase(0, out.find_first_not_of(" \t"));
  } else {
    const char* v = g_mime_header_get_value(h);
    out = platform::sanitize_utf8(v ? v : "");
  }
  const std::string blanks = trailing_blanks(g_mime_header_get_raw_value(h));
  if (!out.empty() && !out.ends_with(blanks)) out += blanks;
  return out;
}

// A message's headers, each decoded once: the kept block and the fields
// read from it share the decoding.
class DecodedHeaders {
 public:
  explicit DecodedHeaders(GMimeObject* obj) : list_(g_mime_object_get_header_list(obj)) {
    const int n = list_ ? g_mime_header_list_get_count(list_) : 0;
    for (int i = 0; i < n; ++i)
      if (GMimeHeader* h = g_mime_header_list_get_header_at(list_, i)) values_.emplace_back(h, decoded_value(h));
  }
  // Every header in order, with its decoded value.
  const std::vector<std::pair<GMimeHeader*, std::string>>& all() const { return values_; }
  // The decoded value of the header GMime files first under `name`.
  std::optional<std::string> first(const char* name) const {
    GMimeHeader* h = list_ ? g_mime_header_list_get_header(list_, name) : nullptr;
    if (!h) return std::nullopt;
    for (const auto& [header, value] : values_)
      if (header == h) return value;
    return decoded_value(h);
  }

 private:
  GMimeHeaderList* list_;
  std::vector<std::pair<GMimeHeader*, std::string>> values_;
};

// A parameter of a part's Content-Disposition or Content-Type, read again
// from the raw header when adjacent encoded words had to be joined in it.
std::optional<std::string> rejoined_parameter(GMimeObject* obj, const char* header, const char* param_name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(obj);
  GMimeHeader* h = list ? g_mime_header_list_get_header(list, header) : nullptr;
  auto joined = h ? joined_raw_value(h) : std::nullopt;
  if (!joined) return std::nullopt;
  const char* v = nullptr;
  std::optional<std::string> out;
  if (std::string_view(header) == "Content-Disposition") {
    GPtr<GMimeContentDisposition> d(g_mime_content_disposition_parse(nullptr, joined->c_str()));
    if (d.p) v = g_mime_content_disposition_get_parameter(d.p, param_name);
    if (v) out = platform::sanitize_utf8(v);
  } else {
    GPtr<GMimeContentType> t(g_mime_content_type_parse(nullptr, joined->c_str()));
    if (t.p) v = g_mime_content_type_get_parameter(t.p, param_name);
    if (v) out = platform::sanitize_utf8(v);
  }
  return out;
}

// Bytes of a part after its transfer decoding only.
std::optional<std::vector<std::uint8_t>> decoded_bytes(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return std::vector<std::uint8_t>{};
  GPtr<GMimeStream> mem(g_mime_stream_mem_new());
  if (g_mime_data_wrapper_write_to_stream(content, mem.p) < 0) return std::nullopt;
  GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.p));
  if (!arr) return std::vector<std::uint8_t>{};
  return std::vector<std::uint8_t>(arr->data, arr->data + arr->len);
}

// A part's body as text: transfer decoding and character set (GMime for text
// parts; other parts are taken as UTF-8 with replacement).
std::optional<std::string> decoded_text(GMimeObject* obj) {
  if (GMIME_IS_TEXT_PART(obj)) {
    if (!g_mime_part_get_content(GMIME_PART(obj))) return std::string();  // present but empty
    char* t = g_mime_text_part_get_text(GMIME_TEXT_PART(obj));
    if (!t) return std::nullopt;
    std::string out = platform::sanitize_utf8(t);
    g_free(t);
    return out;
  }
  if (GMIME_IS_MULTIPART(obj)) {
    // A multipart whose boundary never occurs: its text is the prologue.
    const char* pro = g_mime_multipart_get_prologue(GMIME_MULTIPART(obj));
    return platform::sanitize_utf8(pro ? pro : "");
  }
  if (GMIME_IS_PART(obj)) {
    auto b = decoded_bytes(GMIME_PART(obj));
    if (!b) return std::nullopt;
    return platform::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
  }
  return std::nullopt;
}

// The serialised bytes of an embedded message.
std::optional<std::vector<std::uint8_t>> message_bytes(GMimeMessagePart* mp) {
  GMimeMessage* inner = g_mime_message_part_get_message(mp);
  if (!inner) return std::nullopt;
  GPtr<GMimeStream> mem(g_mime_stream_mem_new());
  if (g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, mem.p) < 0) return std::nullopt;
  GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.p));
  if (!arr) return std::vector<std::uint8_t>{};
  return std::vector<std::uint8_t>(arr->data, arr->data + arr->len);
}

struct WalkState {
  std::optional<std::string> text_body;
  std::optional<std::string> html_body;
  std::vector<LooseAttachment> attachments;
  std::vector<LooseNote> notes;
  std::string_view raw;  // the bytes parsed, where closing boundaries are looked for
};

constexpr std::size_t kMaxDamageNotes = 64;

void add_note(WalkState& st, LooseNote note) {
  if (st.notes.size() < kMaxDamageNotes) st.notes.push_back(std::move(note));
}

// Whether the closing delimiter "--{boundary}--" of a multipart occurs at
// the start of a line.
bool has_closing_boundary(std::string_view raw, std::string_view boundary) {
  const std::string close = "--" + std::string(boundary) + "--";
  for (std::size_t at = raw.find(close); at != std::string_view::npos; at = raw.find(close, at + 1))
    if (at == 0 || raw[at - 1] == '\n') return true;
  return false;
}

// A base64 part's encoded text as it stands: the count of bytes outside the
// alphabet (white space aside), and whether its groups come out whole.
struct Base64Check {
  std::uint64_t stray = 0;
  bool whole = true;
};
std::optional<Base64Check> check_base64(GMimePart* part) {
  if (g_mime_part_get_content_encoding(part) != GMIME_CONTENT_ENCODING_BASE64) return std::nullopt;
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  GMimeStream* raw = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
  if (!raw) return std::nullopt;
  g_mime_stream_reset(raw);
  Base64Check c;
  std::uint64_t data = 0, pad = 0;
  bool after_pad = false;
  char buf[8192];
  for (;;) {
    const ssize_t n = g_mime_stream_read(raw, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const unsigned char ch = static_cast<unsigned char>(buf[i]);
      if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') continue;
      if (ch == '=') {
        ++pad;
        after_pad = true;
      } else if (std::isalnum(ch) || ch == '+' || ch == '/') {
        if (after_pad) c.whole = false;  // data after the padding
        ++data;
      } else {
        ++c.stray;
      }
    }
  }
  g_mime_stream_reset(raw);
  if ((data + pad) % 4 != 0 || pad > 2) c.whole = false;
  return c;
}

void add_attachment(GMimeObject* obj, std::string name, WalkState& st, bool cut) {
  LooseAttachment a;
  a.name = std::move(name);
  a.content_type = mime_type_of(obj);
  a.is_message = a.content_type == "message/rfc822";
  if (GMIME_IS_PART(obj)) {
    a.data = decoded_bytes(GMIME_PART(obj));
  } else if (GMIME_IS_MESSAGE_PART(obj)) {
    a.data = message_bytes(GMIME_MESSAGE_PART(obj));
  } else {
    // A multipart filed as an attachment: keep its serialised form.
    GPtr<GMimeStream> mem(g_mime_stream_mem_new());
    if (g_mime_object_write_to_stream(obj, nullptr, mem.p) >= 0) {
      GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.p));
      a.data = arr ? std::vector<std::uint8_t>(arr->data, arr->data + arr->len) : std::vector<std::uint8_t>{};
    }
  }
  a.size = a.data ? a.data->size() : 0;
  if (cut) {
    // The message ends inside this part: what was read is kept, said to be
    // incomplete, and not offered as the whole file.
    a.not_read = fmt::format("incomplete: {} bytes read, the message ends before its closing boundary", a.size);
    add_note(st, {LooseNoteKind::AttachmentIncomplete, {{"name", a.name}, {"bytes", std::to_string(a.size)}}});
  }
  st.attachments.push_back(std::move(a));
}

// The base64 check of a leaf part, its note under `name`.
void check_part_encoding(GMimeObject* obj, std::string_view name, WalkState& st) {
  if (!GMIME_IS_PART(obj)) return;
  const auto c = check_base64(GMIME_PART(obj));
  if (!c || (c->stray == 0 && c->whole)) return;
  add_note(st, {LooseNoteKind::BodyNotDecoded, {{"name", std::string(name)}, {"count", std::to_string(c->stray)}}});
}

std::optional<std::string> param(const char* v) {
  if (!v) return std::nullopt;
  return platform::sanitize_utf8(v);
}

bool is_blank_text(std::string_view t) {
  return t.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Whether a line is a header field ("Name: value", the name printable ASCII
// without a colon).
bool is_field_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] > 32 && line[i] < 127 && line[i] != ':') ++i;
  return i > 0 && i < line.size() && line[i] == ':';
}

// Where a MIME part begins in text outside a multipart's parts: the first
// block of header fields that names a Content-Type and ends in a blank
// line. Every line is looked at once.
std::optional<std::size_t> part_start_in(std::string_view text) {
  std::size_t line = 0;
  while (line < text.size()) {
    std::size_t eol = text.find('\n', line);
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view l = text.substr(line, eol - line);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!is_field_line(l)) {
      line = eol + 1;
      continue;
    }
    // A block of fields (with their continuation lines) from here.
    const std::size_t start = line;
    bool content_type = false;
    while (true) {
      std::string_view f = text.substr(line, eol - line);
      if (!f.empty() && f.back() == '\r') f.remove_suffix(1);
      if (f.empty()) {
        if (content_type) return start;
        break;
      }
      const bool continuation = f.front() == ' ' || f.front() == '\t';
      if (!continuation && !is_field_line(f)) break;
      if (!continuation && f.size() >= 13 && lower_ascii(std::string(f.substr(0, 13))) == "content-type:") content_type = true;
      line = eol + 1;
      eol = text.find('\n', line);
      if (eol == std::string_view::npos) return std::nullopt;
    }
    line = eol + 1;
  }
  return std::nullopt;
}

// The text before the first boundary (the preamble) and after the closing
// boundary (the epilogue) of a multipart is not one of its parts. When it
// holds more than white space it is noted, and a MIME part in it (say, an
// attachment pushed there by a damaged boundary line) is offered as that
// part, marked as recovered from there.
void note_text_outside_parts(GMimeMultipart* mp, const char* boundary, WalkState& st) {
  const std::string b = platform::sanitize_utf8(boundary ? boundary : "");
  for (const bool preamble : {true, false}) {
    const char* t = preamble ? g_mime_multipart_get_prologue(mp) : g_mime_multipart_get_epilogue(mp);
    if (!t || is_blank_text(t)) continue;
    const std::string_view text(t);
    add_note(st, {preamble ? LooseNoteKind::TextBeforeFirstBoundary : LooseNoteKind::TextAfterClosingBoundary,
                  {{"boundary", b}, {"bytes", std::to_string(text.size())}}});
    const auto start = part_start_in(text);
    if (!start) continue;
    const std::string_view part_text = text.substr(*start);
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(part_text.data(), part_text.size()));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
    GPtr<GMimeObject> part(g_mime_parser_construct_part(parser.p, nullptr));
    if (!part.p) continue;
    std::optional<std::string> name;
    if (GMimeContentDisposition* d = g_mime_object_get_content_disposition(part.p))
      name = param(g_mime_content_disposition_get_parameter(d, "filename"));
    if (!name)
      if (GMimeContentType* ct = g_mime_object_get_content_type(part.p))
        name = param(g_mime_content_type_get_parameter(ct, "name"));
    add_attachment(part.p, name.value_or("(unnamed)"), st, false);
    st.attachments.back().recovered_from = b;
    st.attachments.back().recovered_from_preamble = preamble;
  }
}

constexpr int kMaxMimeDepth = 128;

// Disposition "attachment", or any disposition with a file name.
bool is_attachment_part(GMimeObject* obj) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(obj);
  if (!d) return false;
  const char* k = g_mime_content_disposition_get_disposition(d);
  if (k && lower_ascii(k) == "attachment") return true;
  return g_mime_content_disposition_get_parameter(d, "filename") != nullptr;
}

// `cut`: the message ends inside this part (it is the last part of a
// multipart whose closing boundary never comes). `alternative`: the part is
// one of a multipart/alternative's renderings, and the flag says whether one
// of them became the body.
void walk_mime_part(GMimeObject* obj, WalkState& st, int depth, bool cut = false, bool* alternative = nullptr) {
  std::optional<std::string> filename;
  std::string disposition;
  if (GMimeContentDisposition* d = g_mime_object_get_content_disposition(obj)) {
    if (const char* k = g_mime_content_disposition_get_disposition(d)) disposition = lower_ascii(k);
    filename = param(g_mime_content_disposition_get_parameter(d, "filename"));
    if (filename) {
      if (auto joined = rejoined_parameter(obj, "Content-Disposition", "filename")) filename = joined;
    }
  }
  std::optional<std::string> ct_name;
  if (GMimeContentType* ct = g_mime_object_get_content_type(obj)) ct_name = param(g_mime_content_type_get_parameter(ct, "name"));
  if (ct_name) {
    if (auto joined = rejoined_parameter(obj, "Content-Type", "name")) ct_name = joined;
  }

  auto attach = [&](std::string name) {
    check_part_encoding(obj, name, st);
    add_attachment(obj, std::move(name), st, cut);
  };
  if (disposition == "attachment") {
    attach(filename ? *filename : ct_name ? *ct_name : std::string("(unnamed)"));
    return;
  }
  if (filename) {
    attach(*filename);
    return;
  }
  if (GMIME_IS_MULTIPART(obj)) {
    if (depth >= kMaxMimeDepth) {
      // Deeper nesting is kept whole rather than walked.
      attach(ct_name ? *ct_name : std::string("(unnamed)"));
      return;
    }
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    int n = g_mime_multipart_get_count(mp);
    const char* boundary = g_mime_multipart_get_boundary(mp);
    bool open = false;
    if (boundary && n > 0 && !has_closing_boundary(st.raw, boundary)) {
      open = true;
      add_note(st, {LooseNoteKind::PartNotClosed, {{"boundary", platform::sanitize_utf8(boundary)}}});
    }
    bool gave_body = false;
    bool* renderings = mime_type_of(obj) == "multipart/alternative" ? &gave_body : nullptr;
    for (int i = 0; i < n; ++i)
      if (GMimeObject* sub = g_mime_multipart_get_part(mp, i))
        walk_mime_part(sub, st, depth + 1, open && i == n - 1, renderings);
    note_text_outside_parts(mp, boundary, st);
    return;
  }
  std::string type = mime_type_of(obj);
  if ((type == "text/plain" && !st.text_body) || (type == "text/html" && !st.html_body)) {
    check_part_encoding(obj, type == "text/plain" ? "text/plain" : "text/html", st);
    (type == "text/plain" ? st.text_body : st.html_body) = decoded_text(obj);
    if (alternative) *alternative = true;
    return;
  }
  // Another text rendering of the body in the alternative the body came from
  // (text/watch-html, text/enriched, a second plain text) is that body again,
  // not an attachment; it stays in the raw message.
  if (alternative && *alternative && type.starts_with("text/")) return;
  // Any other leaf (a later text part, an image named only in its
  // Content-Type, an application part without disposition, an embedded
  // message) is kept as an attachment so that no content is lost.
  attach(ct_name ? *ct_name : std::string("(unnamed)"));
}

// How often "multipart/" and "message/rfc822" occur in `hay`, in any case
// (each place where one begins counts), in one pass over it: both begin
// with "m".
std::size_t count_containers(std::string_view hay) {
  static constexpr std::string_view kNames[] = {"multipart/", "message/rfc822"};
  auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
  std::size_t n = 0;
  for (std::size_t i = 0; i < hay.size(); ++i) {
    if (lower(hay[i]) != 'm') continue;
    for (const std::string_view name : kNames) {
      if (hay.size() - i < name.size()) continue;
      std::size_t k = 1;
      while (k < name.size() && lower(hay[i + k]) == name[k]) ++k;
      if (k == name.size()) ++n;
    }
  }
  return n;
}

// GMime builds nested multiparts and embedded messages recursively; a file
// with thousands of nested containers is refused before it reaches it.
constexpr std::size_t kMaxContainers = 2000;

}  // namespace

namespace {

// A display name without its enclosing double quotes and, when it was
// quoted, with its quoted pairs (a backslash and the character after it)
// reduced to that character.
std::string unquote_display_name(std::string_view name) {
  name = trim_unicode(name);
  std::string_view inner = name;
  bool whole = false;
  if (name.size() >= 2 && name.front() == '"') {
    // One quoted string that is the whole name.
    std::size_t i = 1;
    for (; i < name.size(); ++i) {
      if (name[i] == '\\') ++i;
      else if (name[i] == '"') break;
    }
    if (i == name.size() - 1) {
      inner = name.substr(1, name.size() - 2);
      whole = true;
    }
  }
  if (!whole) {
    while (!inner.empty() && inner.front() == '"') inner.remove_prefix(1);
    while (!inner.empty() && inner.back() == '"' && !(inner.size() >= 2 && inner[inner.size() - 2] == '\\'))
      inner.remove_suffix(1);
  }
  // Only a quoted name has quoted pairs: a backslash elsewhere (a decoded
  // "DOMAIN\user") is text.
  if (name.find('"') == std::string_view::npos) return std::string(trim_unicode(inner));
  std::string out;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
    out.push_back(inner[i]);
  }
  return std::string(trim_unicode(out));
}

// An address without its comments ("pete(his account)@silly.test(host)"
// is "pete@silly.test"); quoted local parts are kept as written.
std::string without_comments(std::string_view address) {
  std::string out;
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < address.size(); ++i) {
    const char c = address[i];
    if (c == '\\' && (quoted || depth > 0) && i + 1 < address.size()) {
      if (depth == 0) out.append(address.substr(i, 2));
      ++i;
    } else if (c == '"' && depth == 0) {
      quoted = !quoted;
      out.push_back(c);
    } else if (!quoted && c == '(') {
      ++depth;
    } else if (!quoted && c == ')' && depth > 0) {
      --depth;
    } else if (depth == 0) {
      out.push_back(c);
    }
  }
  return std::string(trim_unicode(out));
}

}  // namespace

std::pair<std::string, std::string> split_name_address(std::string_view mailbox) {
  std::string_view t = trim_unicode(mailbox);
  if (t.empty()) return {};
  std::size_t lt = t.find('<');
  std::size_t gt = t.rfind('>');
  if (lt != std::string_view::npos && gt != std::string_view::npos && lt < gt) {
    return {unquote_display_name(t.substr(0, lt)), without_comments(t.substr(lt + 1, gt - lt - 1))};
  }
  if (t.find('@') != std::string_view::npos) {
    // "addr@host (Name)": the trailing comment is the display name.
    const std::size_t open = t.find('(');
    if (t.back() == ')' && open != std::string_view::npos && open > 0) {
      std::string_view address = trim_unicode(t.substr(0, open));
      if (address.find('@') != std::string_view::npos && address.find(' ') == std::string_view::npos)
        return {unquote_display_name(t.substr(open + 1, t.size() - open - 2)), std::string(address)};
    }
    return {"", std::string(t)};
  }
  return {unquote_display_name(t), ""};
}

std::vector<AddressEntry> split_recipient_list(std::string_view value) {
  std::vector<AddressEntry> out;
  std::string_view t = trim_unicode(value);
  if (t.empty()) return out;
  std::vector<std::string> items;
  std::string cur;
  bool quoted = false;
  bool escaped = false;
  int depth = 0;
  int comment = 0;
  for (char c : t) {
    if (escaped) {
      escaped = false;
    } else if (c == '\\' && (quoted || comment > 0)) {
      escaped = true;
    } else if (c == '"' && comment == 0) {
      quoted = !quoted;
    } else if (!quoted && c == '(') {
      ++comment;
    } else if (!quoted && c == ')') {
      comment = std::max(0, comment - 1);
    } else if (!quoted && comment > 0) {
    } else if (!quoted && c == '<') {
      ++depth;
    } else if (!quoted && c == '>') {
      depth = std::max(0, depth - 1);
    } else if (!quoted && depth == 0 && c == ',') {
      if (!trim_unicode(cur).empty()) items.push_back(cur);
      cur.clear();
      quoted = false;
      depth = 0;
      comment = 0;
      continue;
    }
    cur.push_back(c);
  }
  if (!trim_unicode(cur).empty()) items.push_back(cur);
  for (auto& item : items) {
    auto [name, address] = split_name_address(item);
    if (name.empty() && address.empty()) continue;
    out.push_back({std::move(name), std::move(address)});
  }
  return out;
}

// Where the complete headers end when the text ends inside its header
// block, without the line break that ends a header block; none otherwise.
static std::optional<std::size_t> header_cut_prefix(std::string_view text) {
  if (text.empty() || text.back() == '\n') return std::nullopt;
  // A blank line ends the header block: the cut lies in the body.
  std::size_t line = 0;
  std::size_t header_start = 0;  // where the header of the current line began
  while (line < text.size()) {
    const std::size_t eol = text.find('\n', line);
    if (eol == std::string_view::npos) break;  // the cut line
    std::string_view l = text.substr(line, eol - line);
    if (l.empty() || l == "\r") return std::nullopt;
    if (l.front() != ' ' && l.front() != '\t') header_start = line;
    line = eol + 1;
  }
  // The header the cut line belongs to is incomplete: it is left out.
  const bool continuation = line < text.size() && (text[line] == ' ' || text[line] == '\t');
  const std::size_t keep = continuation ? header_start : line;
  if (keep == 0) return std::nullopt;
  return keep;
}

// The byte offset of each line of the header block that the parser cannot
// read as a header: neither "Name:" (printable ASCII, no space, before the
// colon), a continuation, nor a leading "From " line; or one that holds a
// control byte other than tab. The block ends at the first empty line.
static std::vector<std::uint64_t> unreadable_header_lines(std::string_view text) {
  std::vector<std::uint64_t> out;
  std::size_t line = 0;
  while (line < text.size() && out.size() < kMaxDamageNotes) {
    const std::size_t eol = text.find('\n', line);
    std::string_view l = text.substr(line, eol == std::string_view::npos ? std::string_view::npos : eol - line);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty()) break;
    bool bad = std::any_of(l.begin(), l.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return (u < 0x20 && u != '\t') || u == 0x7f;
    });
    if (!bad && l.front() != ' ' && l.front() != '\t' && !(line == 0 && l.starts_with("From "))) {
      std::size_t i = 0;
      while (i < l.size() && l[i] > 0x20 && l[i] < 0x7f && l[i] != ':') ++i;
      bad = i >= l.size() || l[i] != ':';
    }
    if (bad) out.push_back(line);
    if (eol == std::string_view::npos) break;
    line = eol + 1;
  }
  return out;
}

// A NUL percent-encoded in an extended file-name parameter
// ("filename*=UTF-8''a%00b") would end the decoded name at "a": it is read
// as U+2400 (the symbol for NUL), so the rest of the name is kept and the
// NUL is seen. Only the values of name* and filename* parameters are
// touched; none when there is nothing to change.
static std::optional<std::string> with_marked_nul_parameters(std::string_view text) {
  if (text.find("%00") == std::string_view::npos) return std::nullopt;
  std::string out;
  bool changed = false;
  std::size_t line = 0;
  while (line < text.size()) {
    const std::size_t eol = std::min(text.find('\n', line), text.size());
    std::string_view l = text.substr(line, eol - line);
    std::string lower(l);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t from = std::string::npos;
    for (std::string_view key : {"filename*", "name*"}) {
      const std::size_t k = lower.find(key);
      if (k == std::string::npos) continue;
      const std::size_t eq = lower.find('=', k);
      if (eq != std::string::npos) from = std::min(from, eq);
    }
    std::string piece(l);
    if (from != std::string::npos) {
      for (std::size_t at = piece.find("%00", from); at != std::string::npos; at = piece.find("%00", at + 9)) {
        piece.replace(at, 3, "%E2%90%80");
        changed = true;
      }
    }
    out += piece;
    if (eol < text.size()) out += '\n';
    line = eol + 1;
  }
  if (!changed) return std::nullopt;
  return out;
}

std::expected<ParsedEmail, LooseError> parse_eml_bytes(std::span<const std::uint8_t> bytes,
                                                        std::optional<std::filesystem::path> source_path) {
  ensure_gmime();
  std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // A file cut inside its header block: the complete headers before the cut
  // are read, and the note says where the file ends.
  std::string cut_copy;
  std::optional<std::uint64_t> cut_at;
  if (auto keep = header_cut_prefix(view)) {
    cut_at = view.size();
    cut_copy.assign(view.substr(0, *keep));
    cut_copy += "\r\n";
    view = cut_copy;
  }
  std::string nul_marked;
  if (auto marked = with_marked_nul_parameters(view)) {
    nul_marked = std::move(*marked);
    view = nul_marked;
  }
  if (count_containers(view) > kMaxContainers)
    return std::unexpected(loose_reader_failed("GMime: too many nested MIME containers"));
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(view.data(), view.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
  g_mime_parser_set_format(parser.p, GMIME_FORMAT_MESSAGE);
  GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.p, nullptr));
  if (!message.p) return std::unexpected(loose_reader_failed("GMime: the bytes do not form a MIME message"));
  GMimeObject* mobj = GMIME_OBJECT(message.p);

  ParsedEmail m;
  m.source_format = LooseMessageKind::Eml;
  m.source_path = std::move(source_path);
  const DecodedHeaders headers(mobj);
  m.subject = headers.first("Subject").value_or("");
  m.from_all = split_recipient_list(headers.first("From").value_or(""));
  if (!m.from_all.empty()) {
    m.from_name = m.from_all.front().name;
    m.from_address = m.from_all.front().address;
  }
  m.to = split_recipient_list(headers.first("To").value_or(""));
  m.cc = split_recipient_list(headers.first("Cc").value_or(""));
  m.bcc = split_recipient_list(headers.first("Bcc").value_or(""));
  if (auto d = headers.first("Date")) {
    if (GDateTime* dt = g_mime_utils_header_decode_date(d->c_str())) {
      gint64 t = g_date_time_to_unix(dt);
      g_date_time_unref(dt);
      if (t > 0) m.date = m.received_time = unix_to_filetime(t);
    }
  }
  std::string raw;
  for (const auto& [h, value] : headers.all()) {
    const char* name = g_mime_header_get_name(h);
    raw += platform::sanitize_utf8(name ? name : "");
    raw += ": ";
    raw += value;
    raw += "\r\n";
  }
  m.raw_headers = raw;
  if (auto v = headers.first("Message-ID"); v && !v->empty()) m.message_id = v;
  if (auto v = headers.first("Return-Path"); v && !v->empty()) m.return_path = v;
  {
    const mail_headers::HeaderBlock block(raw);
    m.auth_verdicts = mail_headers::explain_authentication(block);
    auto origin = mail_headers::received_from_host(block);
    m.origin_ip = std::move(origin.ip);
    m.origin_host = std::move(origin.host);
    m.received_chain = mail_headers::received_hops(block);
  }

  WalkState st;
  st.raw = view;
  for (const std::uint64_t at : unreadable_header_lines(view))
    add_note(st, {LooseNoteKind::HeaderLineNotRead, {{"byte", std::to_string(at)}}});
  GMimeObject* root = g_mime_message_get_mime_part(message.p);
  const std::string root_type = root ? mime_type_of(root) : std::string("text/plain");
  if (cut_at) {
    // The body is missing: nothing of it is shown.
    root = nullptr;
    m.not_read.push_back({LooseNoteKind::HeaderLineCut, {{"byte", std::to_string(*cut_at)}}});
  }
  if (root) {
    walk_mime_part(root, st, 0);
    bool has_subparts = GMIME_IS_MULTIPART(root) && g_mime_multipart_get_count(GMIME_MULTIPART(root)) > 0;
    // A message whose only part is an attachment has no text body.
    if (!st.text_body && !st.html_body && !has_subparts && !is_attachment_part(root)) {
      if (auto t = decoded_text(root)) {
        if (mime_type_of(root) == "text/html") st.html_body = std::move(t);
        else st.text_body = std::move(t);
      }
    }
  }
  m.message_class = root_type;
  m.text_body = std::move(st.text_body);
  m.html_body = std::move(st.html_body);
  promote_html_text_body(m.text_body, m.html_body);
  m.attachments = std::move(st.attachments);
  sort_attachments_by_name(m.attachments);
  for (auto& n : st.notes) m.not_read.push_back(std::move(n));
  return m;
}

std::expected<ParsedEmail, LooseError> read_eml_file(const std::filesystem::path& path) {
  return read_and_parse<ParsedEmail>(path, [](const auto& b, const auto& p) { return parse_eml_bytes(b, p); });
}

std::vector<AddressEntry> header_block_senders(std::string_view headers) {
  if (headers.empty()) return {};
  ensure_gmime();
  // The block alone, ended by a blank line, read as a message's headers.
  std::string block(headers);
  if (!block.ends_with("\n")) block += "\r\n";
  block += "\r\n";
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(block.data(), block.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
  g_mime_parser_set_format(parser.p, GMIME_FORMAT_MESSAGE);
  GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.p, nullptr));
  if (!message.p) return {};
  return split_recipient_list(DecodedHeaders(GMIME_OBJECT(message.p)).first("From").value_or(""));
}

}  // namespace halvoren::loose
