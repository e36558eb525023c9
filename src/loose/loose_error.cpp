#include "src/loose/loose_error.hpp"

namespace halvoren::loose {

LooseError loose_error(LooseErrorKind kind, uicore::Placeholders values) { return LooseError{kind, std::move(values)}; }

LooseError loose_reader_failed(std::string text) {
  return loose_error(LooseErrorKind::ReaderFailed, {{"text", std::move(text)}});
}

std::string loose_error_value(const LooseError& e, std::string_view name) {
  return evidence::placeholder_value(e.values, name);
}

evidence::EvidenceError loose_evidence_error(const LooseError& e) {
  using evidence::EvidenceErrorKind;
  switch (e.kind) {
    case LooseErrorKind::NotCompoundFile: return evidence::evidence_error(EvidenceErrorKind::NotCompoundFile, e.values);
    case LooseErrorKind::DamagedMsg: return evidence::evidence_error(EvidenceErrorKind::DamagedMsg, e.values);
    case LooseErrorKind::NotOutlookMessage: return evidence::evidence_error(EvidenceErrorKind::NotOutlookMessage);
    case LooseErrorKind::ReaderFailed: break;
  }
  return evidence::evidence_error(EvidenceErrorKind::ReaderFailed, e.values);
}

std::string loose_error_text(const LooseError& e) { return evidence::evidence_error_text(loose_evidence_error(e)); }

std::string loose_error_english(const LooseError& e) {
  switch (e.kind) {
    case LooseErrorKind::NotCompoundFile: return "not a compound file: " + loose_error_value(e, "reason");
    case LooseErrorKind::DamagedMsg: return "damaged MSG: " + uicore::fill_placeholders(loose_error_value(e, "what"), e.values);
    case LooseErrorKind::NotOutlookMessage: return "This compound file is not an Outlook message.";
    case LooseErrorKind::ReaderFailed: break;
  }
  return loose_error_value(e, "text");
}

}  // namespace halvoren::loose
