/*
 * Turns a map of MAPI properties into rows of id, name, type label and printable value, and offers
 * the filter, copy and line-count helpers that work on such text. mapi_property_rows walks the
 * map, picks a name from the fixed tag table, the named-property records or the bare id, then
 * hands the value to fill_value, which chooses a formatter by type. Filtering takes two steps:
 * filter_key prepares the typed text once, and property_row_matches tests a row against that key.
 * The only state is the constant tag table; the rest works on its arguments.
 */
#include "src/features/mapi_explorer/core/property_rows.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/uicore/translate.hpp"
#include "src/evidence/model/prop_text.hpp"
#include "src/mail_headers/text.hpp"

namespace halvoren::mapi_explorer {

// The entries must stay in ascending id order, because mapi_property_rows finds a tag by binary
// search. An entry added out of place can make itself or its neighbours impossible to find. The
// table is built on the first call and the same object is returned afterwards.
const std::vector<KnownTag>& known_property_tags() {
  static const std::vector<KnownTag> kTags = {
      {0x0017, "PR_IMPORTANCE"}, {0x001A, "PR_MESSAGE_CLASS"}, {0x0023, "PR_ORIGINATOR_DELIVERY_REPORT_REQUESTED"},
      {0x0026, "PR_PRIORITY"}, {0x002B, "PR_RECIPIENT_REASSIGNMENT_PROHIBITED"}, {0x002E, "PR_ORIGINAL_SENSITIVITY"},
      {0x0036, "PR_SENSITIVITY"}, {0x0037, "PR_SUBJECT"}, {0x0039, "PR_CLIENT_SUBMIT_TIME"}, {0x003B, "PR_SENT_REPRESENTING_SEARCH_KEY"},
      {0x003D, "PR_SUBJECT_PREFIX"}, {0x003F, "PR_RECEIVED_BY_ENTRYID"}, {0x0040, "PR_RECEIVED_BY_NAME"},
      {0x0041, "PR_SENT_REPRESENTING_ENTRYID"}, {0x0042, "PR_SENT_REPRESENTING_NAME"},
      {0x0043, "PR_RCVD_REPRESENTING_ENTRYID"}, {0x0044, "PR_RCVD_REPRESENTING_NAME"},
      {0x004F, "PR_REPLY_RECIPIENT_ENTRIES"}, {0x0050, "PR_REPLY_RECIPIENT_NAMES"},
      {0x0051, "PR_RECEIVED_BY_SEARCH_KEY"}, {0x0052, "PR_RCVD_REPRESENTING_SEARCH_KEY"},
      {0x0053, "PR_READ_RECEIPT_SEARCH_KEY"},
      {0x0064, "PR_SENT_REPRESENTING_ADDRTYPE"}, {0x0065, "PR_SENT_REPRESENTING_EMAIL_ADDRESS"},
      {0x0070, "PR_CONVERSATION_TOPIC"}, {0x0071, "PR_CONVERSATION_INDEX"}, {0x0075, "PR_RECEIVED_BY_ADDRTYPE"},
      {0x0076, "PR_RECEIVED_BY_EMAIL_ADDRESS"}, {0x0077, "PR_RCVD_REPRESENTING_ADDRTYPE"},
      {0x0078, "PR_RCVD_REPRESENTING_EMAIL_ADDRESS"}, {0x007D, "PR_TRANSPORT_MESSAGE_HEADERS"},
      {0x007F, "PR_TNEF_CORRELATION_KEY"}, {0x0C15, "PR_RECIPIENT_TYPE"}, {0x0C19, "PR_SENDER_ENTRYID"},
      {0x0C1A, "PR_SENDER_NAME"}, {0x0C1D, "PR_SENDER_SEARCH_KEY"}, {0x0C1E, "PR_SENDER_ADDRTYPE"},
      {0x0C1F, "PR_SENDER_EMAIL_ADDRESS"}, {0x0E01, "PR_DELETE_AFTER_SUBMIT"}, {0x0E02, "PR_DISPLAY_BCC"},
      {0x0E03, "PR_DISPLAY_CC"}, {0x0E04, "PR_DISPLAY_TO"}, {0x0E06, "PR_MESSAGE_DELIVERY_TIME"},
      {0x0E07, "PR_MESSAGE_FLAGS"}, {0x0E08, "PR_MESSAGE_SIZE"}, {0x0E0A, "PR_SENTMAIL_ENTRYID"},
      {0x0E12, "PR_MESSAGE_RECIPIENTS"}, {0x0E13, "PR_MESSAGE_ATTACHMENTS"}, {0x0E17, "PR_MSG_STATUS"},
      {0x0E1B, "PR_HASATTACH"}, {0x0E1D, "PR_NORMALIZED_SUBJECT"}, {0x0E1F, "PR_RTF_IN_SYNC"},
      {0x0E20, "PR_ATTACH_SIZE"}, {0x0E21, "PR_ATTACH_NUM"}, {0x0E27, "PR_NT_SECURITY_DESCRIPTOR"},
      {0x0E28, "PR_PRIMARY_SEND_ACCOUNT"}, {0x0E29, "PR_NEXT_SEND_ACCT"}, {0x0E2B, "PR_TODO_ITEM_FLAGS"}, {0x0E2D, "PR_CCAddrTypes"},
      {0x0E62, "PR_PARENT_ENTRYID"}, {0x0FF4, "PR_ACCESS"}, {0x0FF6, "PR_INSTANCE_KEY"},
      {0x0FF7, "PR_ACCESS_LEVEL"}, {0x0FF9, "PR_RECORD_KEY"}, {0x0FFE, "PR_OBJECT_TYPE"}, {0x0FFF, "PR_ENTRYID"},
      {0x1000, "PR_BODY"}, {0x1009, "PR_RTF_COMPRESSED"}, {0x1013, "PR_BODY_HTML"}, {0x1014, "PR_BODY_CONTENT_LOCATION"},
      {0x1035, "PR_INTERNET_MESSAGE_ID"}, {0x1039, "PR_INTERNET_REFERENCES"}, {0x1042, "PR_IN_REPLY_TO_ID"},
      {0x1043, "PR_LIST_HELP"}, {0x1044, "PR_LIST_SUBSCRIBE"}, {0x1045, "PR_LIST_UNSUBSCRIBE"},
      {0x1046, "PR_ORIGINAL_MESSAGE_ID"}, {0x1080, "PR_ICON_INDEX"}, {0x1081, "PR_LAST_VERB_EXECUTED"},
      {0x1082, "PR_LAST_VERB_EXECUTION_TIME"}, {0x10F4, "PR_ATTR_HIDDEN"}, {0x10F5, "PR_ATTR_SYSTEM"},
      {0x10F6, "PR_ATTR_READONLY"}, {0x3001, "PR_DISPLAY_NAME"}, {0x3002, "PR_ADDRTYPE"},
      {0x3003, "PR_EMAIL_ADDRESS"}, {0x3004, "PR_COMMENT"}, {0x3007, "PR_CREATION_TIME"},
      {0x3008, "PR_LAST_MODIFICATION_TIME"}, {0x300B, "PR_SEARCH_KEY"}, {0x3013, "PR_CONVERSATION_ID"},
      {0x3701, "PR_ATTACH_DATA_OBJ"}, {0x3702, "PR_ATTACH_ENCODING"}, {0x3703, "PR_ATTACH_EXTENSION"},
      {0x3704, "PR_ATTACH_FILENAME"}, {0x3705, "PR_ATTACH_METHOD"}, {0x3707, "PR_ATTACH_LONG_FILENAME"},
      {0x370B, "PR_RENDERING_POSITION"}, {0x370E, "PR_ATTACH_MIME_TAG"}, {0x3712, "PR_ATTACH_CONTENT_ID"},
      {0x3713, "PR_ATTACH_CONTENT_LOCATION"}, {0x3FDE, "PR_INTERNET_CPID"}, {0x3FDF, "PR_AUTO_RESPONSE_SUPPRESS"},
      {0x3FF1, "PR_MESSAGE_LOCALE_ID"}, {0x3FF8, "PR_CREATOR_NAME"}, {0x3FF9, "PR_CREATOR_ENTRYID"},
      {0x3FFA, "PR_LAST_MODIFIER_NAME"}, {0x3FFB, "PR_LAST_MODIFIER_ENTRYID"}, {0x3FFD, "PR_MESSAGE_CODEPAGE"},
      {0x5D01, "PR_SENDER_SMTP_ADDRESS_X"}, {0x5D02, "PR_SENT_REPRESENTING_SMTP_ADDRESS"},
      {0x5D05, "PR_RECEIVED_BY_SMTP_ADDRESS"}, {0x5D06, "PR_RCVD_REPRESENTING_SMTP_ADDRESS"},
      {0x65E2, "PR_CHANGE_KEY"}, {0x65E3, "PR_PREDECESSOR_CHANGE_LIST"}, {0x6619, "PR_USER_ENTRYID"},
      {0x6740, "PR_SENT_MAIL_SVREID"}, {0x67F2, "PR_LTP_ROW_ID"}, {0x67F3, "PR_LTP_ROW_VER"},
      {0x7D01, "PR_PROCESSED"}};
  return kTags;
}

// The cast to unsigned makes the hex part show the stored bits instead of a minus sign: -1 gives
// "-1 (0xFFFFFFFF)".
std::string int32_text(std::int32_t v) { return fmt::format("{} (0x{:08X})", v, static_cast<std::uint32_t>(v)); }

namespace {

// Days since 1970-01-01 to a calendar date (any sign).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 from 1970-01-01 to 0000-03-01. With years starting in March the leap day falls
  // last, so the month lengths before it never shift.
  z += 719468;
  // An era is 400 years or 146097 days. The adjustment for negative z makes the division round
  // down, so -1 lands in era -1 and the day within the era stays in 0..146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Year within the era, 0..399. The corrections take out the leap days before dividing by 365;
  // the last one keeps day 146096 in year 399 instead of spilling into 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March as 0, using the 153 days that each five-month run from March holds.
  // For 1970-01-01 the day of the year is 306, so mp is 10, the day is 1 and the month is 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so they need one year added: 1969
  // becomes 1970 in the example above.
  y += m <= 2;
}

// Keeps the raw number in the message, so a time that cannot be shown as a date still reveals what
// was stored.
std::string fall_back(std::string_view key, std::int64_t v) {
  return uicore::translate_fill(key, {{"filetime", std::to_string(v)}});
}

}  // namespace

// Formats a count of 100 ns ticks since 1601-01-01 UTC as an ISO 8601 time with milliseconds.
// 116444736000000000 gives 1970-01-01T00:00:00.000Z. Zero, negative and too large values give a
// bracketed message instead of a date.
std::string filetime_text(std::int64_t v) {
  if (v <= 0) return fall_back(uicore::translatable("(zero filetime: {filetime})"), v);
  // Seconds from 1970, signed: a time between 1601 and 1970 is a date too.
  const std::int64_t s = v / 10'000'000 - 11'644'473'600LL;
  // The limit is 10000-01-01T00:00:00Z. Anything beyond it stops here; the exact limit passes and
  // is caught by the year check below, because the format has room for four digits only.
  if (s > 253'402'300'800LL) return fall_back(uicore::translatable("(out-of-range filetime: {filetime})"), v);
  // Rounds towards the earlier day for times before 1970, so the seconds left over are never
  // negative. For s = -1 this gives day -1 and second 86399, which is 1969-12-31T23:59:59.
  const std::int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  const std::int64_t secs = s - days * 86400;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  if (y < 1 || y > 9999) return fall_back(uicore::translatable("(unparseable filetime: {filetime})"), v);
  // v is positive here, so the remainder is too. Ticks below a millisecond are cut off, not
  // rounded.
  const std::int64_t ms = (v % 10'000'000) / 10'000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y, m, d, secs / 3600, (secs / 60) % 60, secs % 60, ms);
}

// Prints the size, then offset, hex and ASCII columns for at most 256 bytes, which bounds the text
// built for a large value. With 300 bytes it prints 16 rows and then "... (44 more bytes
// truncated)".
std::string hex_dump(const std::vector<std::uint8_t>& b) {
  if (b.empty()) return "(empty)";
  std::string out = fmt::format("{} bytes\n", b.size());
  const std::size_t n = std::min<std::size_t>(b.size(), 256);
  for (std::size_t line = 0; line < n; line += 16) {
    out += fmt::format("{:08X}  ", line);
    const std::size_t end = std::min(n, line + 16);
    // A short last row is filled with blanks as wide as a hex pair, so its ASCII column lines up
    // with the rows above. For 20 bytes the second row has 4 pairs and 12 blanks.
    for (std::size_t i = line; i < line + 16; ++i) out += i < end ? fmt::format("{:02X} ", b[i]) : std::string("   ");
    out += ' ';
    // Bytes outside printable ASCII become a dot, so control bytes and line breaks in the data
    // cannot disturb the layout.
    for (std::size_t i = line; i < end; ++i) out += b[i] >= 0x20 && b[i] <= 0x7E ? static_cast<char>(b[i]) : '.';
    out += '\n';
  }
  if (b.size() > 256) out += fmt::format("... ({} more bytes truncated)\n", b.size() - 256);
  return out;
}

namespace {

std::string guid_text(const ltp::Guid& g) {
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", g.data1, g.data2,
                     g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                     g.data4[7]);
}

// The first three fields are read as little-endian and the last eight bytes are taken in order, so
// leading bytes 28 03 02 00 become 00020328 in guid_text. The loop ORs into data1 and so needs it
// to start at zero.
ltp::Guid guid_of(const mapi::StoredGuid& b) {
  ltp::Guid g;
  for (int i = 0; i < 4; ++i) g.data1 |= static_cast<std::uint32_t>(b[i]) << (8 * i);
  g.data2 = static_cast<std::uint16_t>(b[4] | (b[5] << 8));
  g.data3 = static_cast<std::uint16_t>(b[6] | (b[7] << 8));
  for (int i = 0; i < 8; ++i) g.data4[i] = b[8 + i];
  return g;
}

// A value that has no text form becomes an empty string, so callers need not handle the missing
// case.
std::string text_of(const ltp::PropertyValue& v, std::optional<std::uint32_t> codepage) {
  return browser::prop_value_text(v, codepage).value_or("");
}

// Each value of a multi-valued property on a line of its own.
template <class T, class F>
std::string lines_of(const ltp::PropertyValue& v, F one) {
  // A value that does not hold a vector of T gives an empty string, while an empty vector gives "0
  // values". The count comes first and each element follows after a line break.
  const auto* all = v.get<std::vector<T>>();
  if (!all) return {};
  std::string out = fmt::format("{} values", all->size());
  for (const T& x : *all) out += "\n" + one(x);
  return out;
}

// Sets the type label and value text together. The single-value cases dereference get without a
// check, so the C++ type asked for must be the one stored for that property type; keep both in
// step when adding a case.
void fill_value(PropertyRow& r, const ltp::PropertyValue& v, std::optional<std::uint32_t> codepage) {
  using T = ltp::PropertyType;
  // Wraps one UTF-16 element as a property value, so that elements of a list go through the same
  // text conversion as a single Unicode string. No code page is needed for UTF-16.
  auto u16 = [](const std::u16string& s) { return text_of(ltp::PropertyValue::unicode(s), std::nullopt); };
  switch (v.type()) {
    case T::Integer32:
      r.type_name = "Int32";
      r.value_text = int32_text(*v.get<std::int32_t>());
      return;
    case T::Boolean:
      r.type_name = "Bool";
      r.value_text = *v.get<bool>() ? "true" : "false";
      return;
    case T::String8:
      r.type_name = "String8";
      // 8-bit strings are the case that depends on the caller's code page, here and in the
      // multiple form below.
      r.value_text = text_of(v, codepage);
      return;
    case T::Unicode:
      r.type_name = "String";
      r.value_text = text_of(v, std::nullopt);
      return;
    case T::Time:
      r.type_name = "Time (FILETIME)";
      r.value_text = filetime_text(*v.get<std::int64_t>());
      return;
    case T::Binary:
      r.type_name = "Binary";
      r.value_text = hex_dump(*v.get<ltp::Bytes>());
      return;
    case T::Integer16:
      r.type_name = "Int16";
      r.value_text = fmt::format("{} (0x{:04X})", *v.get<std::int16_t>(), static_cast<std::uint16_t>(*v.get<std::int16_t>()));
      return;
    // Currency is shown as its raw 64-bit integer, with no decimal scaling, so it shares the Int64
    // format.
    case T::Integer64:
    case T::Currency:
      r.type_name = v.type() == T::Integer64 ? "Int64" : "Currency";
      r.value_text = fmt::format("{} (0x{:016X})", *v.get<std::int64_t>(), static_cast<std::uint64_t>(*v.get<std::int64_t>()));
      return;
    case T::Floating32:
      r.type_name = "Float";
      r.value_text = fmt::format("{}", *v.get<float>());
      return;
    case T::Floating64:
    // An OLE date is printed as the stored number, not converted to a calendar date.
    case T::FloatingTime:
      r.type_name = v.type() == T::Floating64 ? "Double" : "Time (OLE date)";
      r.value_text = fmt::format("{}", *v.get<double>());
      return;
    case T::ErrorCode:
      r.type_name = "Error";
      r.value_text = fmt::format("0x{:08X}", *v.get<std::uint32_t>());
      return;
    case T::Guid:
      r.type_name = "GUID";
      r.value_text = guid_text(*v.get<ltp::Guid>());
      return;
    case T::Object:
      r.type_name = "Object";
      // Only the reference is described; the object's content is not read here.
      r.value_text = fmt::format("node 0x{:08X}, {} bytes", v.get<ltp::ObjectRef>()->node_id, v.get<ltp::ObjectRef>()->size);
      return;
    case T::MultipleInteger16:
      r.type_name = "Int16 (multiple)";
      r.value_text = lines_of<std::int16_t>(v, [](std::int16_t x) { return std::to_string(x); });
      return;
    case T::MultipleInteger32:
      r.type_name = "Int32 (multiple)";
      r.value_text = lines_of<std::int32_t>(v, int32_text);
      return;
    case T::MultipleInteger64:
    case T::MultipleCurrency:
      r.type_name = v.type() == T::MultipleInteger64 ? "Int64 (multiple)" : "Currency (multiple)";
      r.value_text = lines_of<std::int64_t>(v, [](std::int64_t x) { return std::to_string(x); });
      return;
    case T::MultipleTime:
      r.type_name = "Time (multiple)";
      r.value_text = lines_of<std::int64_t>(v, filetime_text);
      return;
    case T::MultipleFloating32:
      r.type_name = "Float (multiple)";
      r.value_text = lines_of<float>(v, [](float x) { return fmt::format("{}", x); });
      return;
    case T::MultipleFloating64:
    case T::MultipleFloatingTime:
      r.type_name = "Double (multiple)";
      r.value_text = lines_of<double>(v, [](double x) { return fmt::format("{}", x); });
      return;
    case T::MultipleString8:
      r.type_name = "String8 (multiple)";
      r.value_text = lines_of<ltp::Bytes>(
          v, [&](const ltp::Bytes& b) { return text_of(ltp::PropertyValue::string8(b), codepage); });
      return;
    case T::MultipleUnicode:
      r.type_name = "String (multiple)";
      r.value_text = lines_of<std::u16string>(v, u16);
      return;
    case T::MultipleBinary:
      r.type_name = "Binary (multiple)";
      r.value_text = lines_of<ltp::Bytes>(v, hex_dump);
      return;
    case T::MultipleGuid:
      r.type_name = "GUID (multiple)";
      r.value_text = lines_of<ltp::Guid>(v, guid_text);
      return;
    // Types without a case above end here too, so a new property type shows as "Null" until it
    // gets its own case.
    default:
      r.type_name = "Null";
      r.value_text = "(no value)";
      return;
  }
}

}  // namespace

// Builds a label from the property set and the name or number within it. The first record with
// this id wins, and an id without a record falls back to its hex form.
std::string named_property_label(const mapi::NamedPropertyNames& names, std::uint16_t id) {
  for (const mapi::NamedPropertyRecord& rec : names.records) {
    if (rec.prop_id != id) continue;
    std::string set;
    // The index comes from the record, so it is checked against the GUID list before use. When it
    // is absent or too large, the well_known number decides the set.
    if (rec.guid_index && *rec.guid_index < names.guids.size()) set = guid_text(guid_of(names.guids[*rec.guid_index]));
    else if (rec.well_known == 1) set = "PS_MAPI";
    else if (rec.well_known == 2) set = "PS_PUBLIC_STRINGS";
    else set = "(no property set)";
    // A string-named record whose name is missing shows its lid as the place of the name, so the
    // row still has a label to tell it apart.
    if (rec.is_string) return set + " \"" + rec.name.value_or(fmt::format("name at 0x{:X}", rec.lid)) + "\"";
    return fmt::format("{} 0x{:04X}", set, rec.lid);
  }
  return id_text(id);
}

// Returns one row per property, in the order of the map. names may be null; ids from 0x8000 up
// then show as plain hex.
std::vector<PropertyRow> mapi_property_rows(const ltp::PropertyMap& props, std::optional<std::uint32_t> codepage,
                                            const mapi::NamedPropertyNames* names) {
  const auto& known = known_property_tags();
  std::vector<PropertyRow> rows;
  rows.reserve(props.size());
  for (const auto& [id, v] : props) {  // ascending id
    PropertyRow r;
    r.property_id = id;
    // The search returns the first entry not below id, which may be a different tag: 0x0038 is not
    // in the table and lands on 0x0039. The equality test below rejects such a neighbour.
    const auto tag = std::lower_bound(known.begin(), known.end(), id,
                                      [](const KnownTag& t, std::uint16_t want) { return t.id < want; });
    if (tag != known.end() && tag->id == id) r.tag_name = std::string(tag->name);
    else if (id >= 0x8000 && names) r.tag_name = named_property_label(*names, id);
    else r.tag_name = id_text(id);
    fill_value(r, v, codepage);
    rows.push_back(std::move(r));
  }
  return rows;
}

// Prepares the typed filter for property_row_matches. Text of blanks alone becomes an empty key,
// which matches all rows.
std::string filter_key(std::string_view filter) { return mail_headers::lower_ascii(mail_headers::trim(filter)); }

std::string id_text(std::uint16_t id) { return fmt::format("0x{:04X}", id); }

// The key must come from filter_key, since the row's text is lowered before the search and a key
// with capitals would not be found. The id is tried in decimal and in lower-case hex, so both "55"
// and "0x0037" find property 0x0037.
bool property_row_matches(std::string_view key, const PropertyRow& row) {
  if (key.empty()) return true;
  auto has = [&](std::string_view s) { return s.find(key) != std::string_view::npos; };
  return has(std::to_string(row.property_id)) || has(fmt::format("0x{:04x}", row.property_id)) ||
         has(mail_headers::lower_ascii(row.tag_name)) || has(mail_headers::lower_ascii(row.type_name)) ||
         has(mail_headers::lower_ascii(row.value_text));
}

// Joins the rows as tab-separated columns with no line break after the last row. Values go in
// unchanged, so a hex dump spreads over several lines. The pointers must not be null.
std::string copy_all_text(const std::vector<const PropertyRow*>& rows) {
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out += '\n';
    out += fmt::format("{}\t{}\t{}\t{}", id_text(rows[i]->property_id), rows[i]->tag_name, rows[i]->type_name,
                       rows[i]->value_text);
  }
  return out;
}

// A final line break ends the last line and does not start another: "a\nb" and "a\nb\n" both count
// 2. The hex dump of 20 bytes counts 3, the size line and two rows.
std::size_t line_count(std::string_view t) {
  if (t.empty()) return 0;
  std::size_t n = static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
  return t.back() == '\n' ? n : n + 1;
}

}  // namespace halvoren::mapi_explorer
