#pragma once
// Why evidence, or a part of it, could not be opened or read: a kind and
// its values. The GUI-free layers keep errors in this form; the text is made
// in the examiner's language where it is drawn.
#include <cstdint>
#include <optional>
#include <string>

#include "lib/uicore/translate.hpp"

namespace halvoren::evidence {

enum class EvidenceErrorKind : std::uint8_t {
  UnsupportedType,      // ext (without the dot, empty when the name has none)
  EmptyFile,            // (none): the file holds 0 bytes
  CannotOpen,           // path, reason
  CannotOpenSeeReport,  // path (the unsupported-file report window has the rest)
  Locked,               // path
  FolderEnumFailed,     // reason
  SourceHashFailed,     // reason
  EvidenceChanged,      // path
  DialogFailed,         // reason
  ReaderFailed,         // text: a reader's own message, already in the examiner's language
  PstFileEnds,          // path, n (the file's size), structure (ndb_structure_name), offset
  NotAPstFile,          // path: the file does not begin with "!BDN"
  NotCompoundFile,      // reason: why an .msg's bytes are no compound file (libgsf's own words)
  DamagedMsg,           // what: the English phrase of what of a compound file could not be read
  // path, cause ("checksum": a header checksum does not match; "field": a
  // header field holds a value the format does not allow), field (the
  // header field's name), value (what it holds, as the reader shows it)
  DamagedHeader,
  NotOutlookMessage,    // (none): a compound file with no message class and no message streams
  // skipped: how many pages of the file's B-trees could not be read and were
  // stepped over when it was opened (what they listed is missing)
  IndexPagesSkipped,
};

struct EvidenceError {
  EvidenceErrorKind kind = EvidenceErrorKind::ReaderFailed;
  uicore::Placeholders values;
  bool operator==(const EvidenceError&) const = default;
};

EvidenceError evidence_error(EvidenceErrorKind kind, uicore::Placeholders values = {});
// The value named `name` of a kind's values, or empty.
std::string placeholder_value(const uicore::Placeholders& values, std::string_view name);
// The value named `name`, or empty.
std::string evidence_error_value(const EvidenceError& e, std::string_view name);
// The text shown for the error, in the current interface language.
std::string evidence_error_text(const EvidenceError& e);

}  // namespace halvoren::evidence
