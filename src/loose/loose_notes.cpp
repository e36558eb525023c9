#include "src/loose/loose_notes.hpp"

#include "lib/uicore/translate.hpp"
#include "src/loose/email_list.hpp"

namespace halvoren::loose {
namespace {

// A ", "-separated list of English names, each in the interface language.
std::string translated_list(std::string_view names) {
  std::string out;
  while (!names.empty()) {
    const std::size_t comma = names.find(", ");
    if (!out.empty()) out += ", ";
    out += uicore::translate(names.substr(0, comma));
    names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 2);
  }
  return out;
}

}  // namespace

namespace {

// A note's sentence, through `fill` (translated, or English as written).
template <class Fill, class List>
std::string note_text(const LooseNote& note, const Fill& fill, const List& list) {
  switch (note.kind) {
    case LooseNoteKind::HeaderLineCut:
      return fill(uicore::translatable(
                      "The file ends inside a header line at byte {n}; the headers before it are shown and the body is missing."),
                  {{"n", loose_note_value(note, "byte")}});
    case LooseNoteKind::StreamsNotRead:
      return fill(uicore::translatable("{n} stream(s) could not be read: {names}"),
                  {{"n", loose_note_value(note, "count")}, {"names", loose_note_value(note, "names")}});
    case LooseNoteKind::StructuresNotRead:
      return fill(uicore::translatable(
                      "Compound-file structures could not be read whole: {names}; what they held is missing."),
                  {{"names", list(loose_note_value(note, "names"))}});
    case LooseNoteKind::AttachmentDataMissing:
      return fill(uicore::translatable("Attachment data could not be read: {name}: its data stream is missing."),
                  {{"name", loose_note_value(note, "name")}});
    case LooseNoteKind::AttachmentDataEmpty:
      return fill(uicore::translatable(
                      "Attachment data could not be read: {name}: its data stream holds 0 bytes while the message declares {n} bytes."),
                  {{"name", loose_note_value(note, "name")}, {"n", loose_note_value(note, "declared")}});
    case LooseNoteKind::PartNotClosed:
      return fill(uicore::translatable(
                      "A MIME part has no closing boundary \"{b}\": the message ends inside it, and what followed is missing."),
                  {{"b", loose_note_value(note, "boundary")}});
    case LooseNoteKind::AttachmentIncomplete:
      return fill(uicore::translatable(
                      "Attachment {name} is incomplete: {n} bytes read, the message ends before its closing boundary."),
                  {{"name", loose_note_value(note, "name")}, {"n", loose_note_value(note, "bytes")}});
    case LooseNoteKind::BodyNotDecoded:
      if (loose_note_value(note, "count") == "0")
        return fill(uicore::translatable("Part {name} does not decode cleanly: its base64 text ends inside a group."),
                    {{"name", loose_note_value(note, "name")}});
      return fill(uicore::translatable(
                      "Part {name} does not decode cleanly: {n} byte(s) outside the base64 alphabet were left out."),
                  {{"name", loose_note_value(note, "name")}, {"n", loose_note_value(note, "count")}});
    case LooseNoteKind::HeaderLineNotRead:
      return fill(uicore::translatable("A header line at byte {n} could not be read as a header; what it held is not shown as one."),
                  {{"n", loose_note_value(note, "byte")}});
    case LooseNoteKind::TextBeforeFirstBoundary:
      return fill(uicore::translatable(
                      "{n} bytes stand before the first boundary \"{b}\", outside the message's parts: they are shown in RAW only."),
                  {{"n", loose_note_value(note, "bytes")}, {"b", loose_note_value(note, "boundary")}});
    case LooseNoteKind::TextAfterClosingBoundary:
      return fill(uicore::translatable(
                      "{n} bytes stand after the closing boundary \"{b}\", outside the message's parts: they are shown in RAW only."),
                  {{"n", loose_note_value(note, "bytes")}, {"b", loose_note_value(note, "boundary")}});
  }
  return {};
}

}  // namespace

std::string loose_note_text(const LooseNote& note) {
  return note_text(note, [](std::string_view t, const uicore::Placeholders& v) { return uicore::translate_fill(t, v); },
                   [](std::string_view names) { return translated_list(names); });
}

std::string loose_note_english(const LooseNote& note) {
  return note_text(note,
                   [](std::string_view t, const uicore::Placeholders& v) { return uicore::fill_placeholders(t, v); },
                   [](std::string_view names) { return std::string(names); });
}

std::string loose_recovered_text(const LooseAttachment& a) {
  if (!a.recovered_from) return {};
  if (a.recovered_from_preamble)
    return uicore::translate_fill(
        "Recovered from the preamble of \"{b}\": it stands before the first boundary, outside the message's parts.",
        {{"b", *a.recovered_from}});
  return uicore::translate_fill(
      "Recovered from the epilogue of \"{b}\": it stands after the closing boundary, outside the message's parts.",
      {{"b", *a.recovered_from}});
}

std::string loose_not_read_text(const ParsedEmail& m) {
  std::string out;
  for (const auto& n : m.not_read) {
    if (!out.empty()) out += '\n';
    out += loose_note_text(n);
  }
  return out;
}

std::string format_senders(const ParsedEmail& m) {
  if (m.from_all.size() <= 1) return format_person(m.from_name, m.from_address);
  return format_senders(m.from_all);
}

std::string format_senders(const std::vector<AddressEntry>& people) {
  std::string out;
  for (const auto& p : people) {
    if (!out.empty()) out += ", ";
    out += format_person(p.name, p.address);
  }
  return out;
}

bool is_outside_parts_note(const LooseNote& note) {
  return note.kind == LooseNoteKind::TextBeforeFirstBoundary || note.kind == LooseNoteKind::TextAfterClosingBoundary;
}

bool is_decode_defect(const LooseNote& note) {
  switch (note.kind) {
    case LooseNoteKind::BodyNotDecoded:
    case LooseNoteKind::HeaderLineNotRead: return true;
    case LooseNoteKind::HeaderLineCut:
    case LooseNoteKind::StreamsNotRead:
    case LooseNoteKind::StructuresNotRead:
    case LooseNoteKind::AttachmentDataMissing:
    case LooseNoteKind::AttachmentDataEmpty:
    case LooseNoteKind::PartNotClosed:
    case LooseNoteKind::AttachmentIncomplete:
    case LooseNoteKind::TextBeforeFirstBoundary:
    case LooseNoteKind::TextAfterClosingBoundary: return false;
  }
  return false;
}

}  // namespace halvoren::loose
