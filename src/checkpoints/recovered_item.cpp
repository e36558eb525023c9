/*
 * Stores recovered items as JSON, reads them back, and turns their raw text into something fit to
 * show. Enum values travel as names looked up in tables by position, and reading reports bad input
 * by throwing json::ReadFailure. For display, the headline and label functions try one field after
 * another, tidy each, and fall back to a text made from the item's size or offset. The shared text
 * blocks behind RecoveredText are allocated and freed here, with an atomic holder count deciding
 * when.
 */
#include "src/checkpoints/recovered_item.hpp"

#include <array>
#include <limits>
#include <new>
#include <ostream>
#include <fmt/format.h>

#include "lib/codepage/codepage.hpp"
#include "lib/platform/utf.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::checkpoints {
namespace {

// Position i names the enumerator with value i, and the same holds for the two tables below.
// Writing indexes by the enum and reading casts the index back, so a table and its enum must
// change together. Saved records contain these strings: renaming one makes older records fail to
// read.
constexpr std::array<std::string_view, 7> kMethodNames{
    "UnallocatedSpaceScrape", "HeapOnNodeCarving",  "CompressedRtfCarving",
    "BTreeZombieHunt",        "AllocationMapDiff",  "DeletedItemsFolder",
    "RecoverableItemsDumpster"};
constexpr std::array<std::string_view, 6> kKindNames{
    "Email", "Attachment", "CalendarItem", "Contact", "OrphanProperty", "Diagnostic"};
constexpr std::array<std::string_view, 3> kConfidenceNames{"Low", "Medium", "High"};

// One code point at s[i]; an invalid byte gives U+FFFD and is passed over.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  char32_t cp = 0;
  std::size_t n = json::utf8_decode(s, i, cp);
  // An undecodable byte still moves i forward by one; without that the caller's loop would not
  // end.
  i += n == 0 ? 1 : n;
  return n == 0 ? 0xFFFD : cp;
}

// Used for trimming the ends only, so a no-break space (0xA0) between two words survives.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Accepts a plain string or an object with one null member, so "Contact" and {"Contact": null}
// both give index 3 of kKindNames. Any other shape or an unknown name throws, with `what` naming
// the enum in the message.
template <class E, std::size_t N>
E read_variant(const json::Value& v, const std::array<std::string_view, N>& names,
               const char* what) {
  const std::string* name = nullptr;
  if (v.kind == json::Kind::String) {
    name = &v.text;
  } else if (v.kind == json::Kind::Object && v.members.size() == 1 &&
             v.members[0].second.is_null()) {
    name = &v.members[0].first;
  } else {
    throw json::ReadFailure{{fmt::format("expected a {} variant name", what)}};
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == *name) return static_cast<E>(i);
  }
  throw json::ReadFailure{{fmt::format("unknown {} variant `{}`", what, *name)}};
}

// A missing field and a null both read as none. A JSON string is copied straight into its block
// without a std::string in between.
RecoveredText opt_string(const json::Fields& f, std::string_view name) {
  const json::Value* v = f.get(name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->kind != json::Kind::String) return json::ok_or_throw(json::to_string(*v));
  return RecoveredText(v->text);
}

std::optional<std::int64_t> opt_i64(const json::Fields& f, std::string_view name) {
  const json::Value* v = f.get(name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return json::ok_or_throw(json::to_i64(*v));
}

}  // namespace

// One allocation holds the header and, right after it, the bytes, without a terminating zero. The
// count starts at 1 for this object. Empty text still gets a block, so it counts as present,
// unlike none. The length field has 32 bits, hence the cut at 4294967295 bytes.
RecoveredText::RecoveredText(std::string_view text) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) text = text.substr(0, std::numeric_limits<std::uint32_t>::max());
  void* raw = ::operator new(sizeof(Block) + text.size());
  block_ = new (raw) Block{{1}, static_cast<std::uint32_t>(text.size())};
  std::copy(text.begin(), text.end(), reinterpret_cast<char*>(block_ + 1));
}

// The temporary takes over the null pointer in the swap, so its destructor frees nothing and the
// new block keeps its count of 1.
RecoveredText::RecoveredText(const std::optional<std::string>& text) {
  if (text) RecoveredText(std::string_view(*text)).swap(*this);
}

void RecoveredText::release() noexcept {
  // fetch_sub returns the count before the decrement: with two holders the first release sees 2
  // and leaves the block, the second sees 1 and frees it. The acquire-release order makes the
  // other holders' use of the block happen before it is freed.
  if (block_ && block_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // The block was placed in raw memory from operator new, so it is destroyed and released in two
    // matching steps.
    block_->~Block();
    ::operator delete(block_);
  }
  block_ = nullptr;
}

// The quotes keep a present but empty text apart from none.
std::ostream& operator<<(std::ostream& out, const RecoveredText& text) {
  if (!text) return out << "(none)";
  return out << '"' << text.view() << '"';
}

std::string_view variant_name(RecoveryMethod v) { return kMethodNames[static_cast<int>(v)]; }
std::string_view variant_name(RecoveredKind v) { return kKindNames[static_cast<int>(v)]; }
std::string_view variant_name(Confidence v) { return kConfidenceNames[static_cast<int>(v)]; }

// Works in two passes: the loop filters code points into `out`, then the ends are trimmed. "a\t
// b\r\n\r\nc" becomes "a b", one LF and "c".
std::string tidy_recovered_text(std::string_view text) {
  std::u32string out;
  // Dropped characters leave this flag alone, so two blanks with a removed control between them
  // still give one space.
  bool blank_written = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_code_point(text, i);
    // Covers invalid bytes as well as a U+FFFD that was already in the text.
    if (c == 0xFFFD) continue;
    bool blank = c == U' ' || c == U'\t';
    if (!blank && (c <= 0x1F || (c >= 0x7F && c <= 0x9F))) {
      if (c == U'\r' || c == U'\n') {
        // The empty check guards back(). A break written at the very start is trimmed off later.
        if (out.empty() || out.back() != U'\n') out.push_back(U'\n');
        blank_written = false;
      }
      continue;
    }
    if (blank) {
      if (!blank_written) {
        out.push_back(U' ');
        blank_written = true;
      }
      continue;
    }
    out.push_back(c);
    blank_written = false;
  }
  // Text of white space alone leaves b equal to e, and the result is empty; callers take that as a
  // sign to try the next field.
  std::size_t b = 0, e = out.size();
  while (b < e && is_white_space(out[b])) ++b;
  while (e > b && is_white_space(out[e - 1])) --e;
  std::string result;
  for (std::size_t k = b; k < e; ++k) platform::append_utf8(result, out[k]);
  return result;
}

// Wording for display, separate from the names in the JSON: CalendarItem is labelled "Calendar"
// here but saved as "CalendarItem".
std::string_view recovered_kind_label(RecoveredKind k) {
  switch (k) {
    case RecoveredKind::Email: return uicore::translatable("Email");
    case RecoveredKind::Attachment: return uicore::translatable("Attachment");
    case RecoveredKind::CalendarItem: return uicore::translatable("Calendar");
    case RecoveredKind::Contact: return uicore::translatable("Contact");
    case RecoveredKind::OrphanProperty: return uicore::translatable("Orphan property");
    case RecoveredKind::Diagnostic: return uicore::translatable("Diagnostic");
  }
  return "";
}

std::string recovered_item_headline(const RecoveredItem& item) {
  const RecoveredFields& f = item.fields;
  const RecoveredText* order[] = {&f.subject,    &f.from_smtp,    &f.from_display,
                                               &f.to_display, &f.message_id, &f.body_preview};
  // Cuts by code point, not by byte, so a multi-byte character is not split.
  auto first72 = [](const std::string& t) {
    std::u32string u = platform::utf8_to_utf32(t);
    if (u.size() > 72) u.resize(72);
    return platform::utf32_to_utf8(u);
  };
  for (const auto* field : order) {
    if (!*field) continue;
    // Comparing addresses picks out the subject, the one field that may carry a prefix marker to
    // remove first.
    std::string t = field == &f.subject ? recovered_subject_text(field->view()) : tidy_recovered_text(field->view());
    if (!t.empty()) return first72(t);
  }
  // Only the first name is tried, even when it tidies to nothing and others follow.
  if (!f.attachment_filenames.empty()) {
    std::string t = tidy_recovered_text(f.attachment_filenames.front());
    if (!t.empty()) return first72(t);
  }
  return fmt::format("({} fragment, {} bytes)", recovered_kind_label(item.kind), item.source_size);
}

// The marker has to go before tidying, which drops control characters and could leave a marker
// containing one unrecognisable.
std::string recovered_subject_text(std::string_view subject) {
  return tidy_recovered_text(codepage::clean_subject(std::string(subject)));
}

std::string recovered_item_label(const RecoveredItem& item) {
  if (item.fields.subject) {
    auto t = recovered_subject_text(*item.fields.subject);
    if (!t.empty()) return t;
  }
  if (item.fields.message_id) {
    auto t = tidy_recovered_text(*item.fields.message_id);
    if (!t.empty()) return t;
  }
  // Eight digits is a minimum: offset 0x1000 shows as 0x00001000, and a larger offset simply gets
  // longer.
  return fmt::format("(no subject) @ 0x{:08x}", item.source_offset);
}

void write_recovered_item(json::Writer& w, const RecoveredItem& item) {
  const auto& f = item.fields;
  // Writes an absent text as null, so its key is still present in the record.
  const auto text = [&](const RecoveredText& t) { t ? w.string(t.view()) : w.null(); };
  w.begin_object();
  w.key("method").string(variant_name(item.method));
  w.key("source_offset").u64(item.source_offset);
  w.key("source_size").u64(item.source_size);
  w.key("kind").string(variant_name(item.kind));
  w.key("fields").begin_object();
  w.key("subject");
  text(f.subject);
  w.key("from_display");
  text(f.from_display);
  w.key("from_smtp");
  text(f.from_smtp);
  w.key("to_display");
  text(f.to_display);
  w.key("sent_filetime").optional_i64(f.sent_filetime);
  w.key("received_filetime").optional_i64(f.received_filetime);
  w.key("body_preview");
  text(f.body_preview);
  w.key("headers_blob");
  text(f.headers_blob);
  // Written even when empty, because read_recovered_item requires this field.
  w.key("attachment_filenames").begin_array();
  for (const auto& n : f.attachment_filenames) w.string(n);
  w.end_array();
  w.key("message_id");
  text(f.message_id);
  // Written only when there is one, so items without it read as before.
  if (f.original_message_id) {
    w.key("original_message_id");
    text(f.original_message_id);
  }
  w.end_object();
  w.key("confidence").string(variant_name(item.confidence));
  w.key("note");
  text(item.note);
  w.end_object();
}

// Enums, offset, size, `fields` and the attachment list must be present; the optional texts and
// times may be missing or null. A failure throws out of the function, so no partly filled item is
// returned.
RecoveredItem read_recovered_item(const json::Value& v) {
  using json::ok_or_throw;
  auto f = ok_or_throw(json::Fields::of(v, {"method", "source_offset", "source_size", "kind",
                                            "fields", "confidence", "note"}));
  RecoveredItem item;
  item.method = read_variant<RecoveryMethod>(*ok_or_throw(f.need("method")), kMethodNames,
                                             "RecoveryMethod");
  item.source_offset = ok_or_throw(json::to_u64(*ok_or_throw(f.need("source_offset"))));
  item.source_size = ok_or_throw(json::to_u64(*ok_or_throw(f.need("source_size"))));
  item.kind = read_variant<RecoveredKind>(*ok_or_throw(f.need("kind")), kKindNames,
                                          "RecoveredKind");
  auto ff = ok_or_throw(json::Fields::of(
      *ok_or_throw(f.need("fields")),
      {"subject", "from_display", "from_smtp", "to_display", "sent_filetime",
       "received_filetime", "body_preview", "headers_blob", "attachment_filenames",
       "message_id", "original_message_id"}));
  auto& fields = item.fields;
  fields.subject = opt_string(ff, "subject");
  fields.from_display = opt_string(ff, "from_display");
  fields.from_smtp = opt_string(ff, "from_smtp");
  fields.to_display = opt_string(ff, "to_display");
  fields.sent_filetime = opt_i64(ff, "sent_filetime");
  fields.received_filetime = opt_i64(ff, "received_filetime");
  fields.body_preview = opt_string(ff, "body_preview");
  fields.headers_blob = opt_string(ff, "headers_blob");
  for (const auto& n :
       *ok_or_throw(json::to_array(*ok_or_throw(ff.need("attachment_filenames"))))) {
    // One name that cannot be read as a string rejects the whole item.
    fields.attachment_filenames.push_back(ok_or_throw(json::to_string(n)));
  }
  fields.message_id = opt_string(ff, "message_id");
  // Absent from records written without one, which reads as none.
  fields.original_message_id = opt_string(ff, "original_message_id");
  item.confidence = read_variant<Confidence>(*ok_or_throw(f.need("confidence")),
                                             kConfidenceNames, "Confidence");
  item.note = opt_string(f, "note");
  return item;
}

}  // namespace halvoren::checkpoints
