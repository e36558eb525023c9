#pragma once
// Why a loose message (an .msg or .eml file, an OLM member) could not be
// read: a kind and its values. The readers return errors in this form; the
// text is made in the examiner's language where it is drawn
// (loose_error_text).
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/uicore/translate.hpp"
#include "src/evidence/evidence_error.hpp"

namespace halvoren::loose {

enum class LooseErrorKind : std::uint8_t {
  ReaderFailed,     // text: the reader's own message as it gave it (GMime's, a read or OLM member error)
  NotCompoundFile,  // reason: why the bytes are no compound file (libgsf's own words)
  DamagedMsg,       // what: the English phrase of what could not be read (compound_file_fault_text)
  NotOutlookMessage,  // (none): a compound file that holds no message (a Word document)
};

struct LooseError {
  LooseErrorKind kind = LooseErrorKind::ReaderFailed;
  uicore::Placeholders values;
  bool operator==(const LooseError&) const = default;
};

LooseError loose_error(LooseErrorKind kind, uicore::Placeholders values = {});
// ReaderFailed with the reader's message.
LooseError loose_reader_failed(std::string text);
// The value named `name`, or empty.
std::string loose_error_value(const LooseError& e, std::string_view name);
// The same error as the evidence context keeps it.
evidence::EvidenceError loose_evidence_error(const LooseError& e);
// The text shown for the error, in the current interface language:
// "damaged MSG: {what}", "not a compound file: {reason}", or the reader's
// own message.
std::string loose_error_text(const LooseError& e);
// The same in English whatever the interface language: for logs and the
// listings stored with the evidence.
std::string loose_error_english(const LooseError& e);

}  // namespace halvoren::loose
