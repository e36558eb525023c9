#pragma once
// The evidence layer's file and error types, as the store core has always
// named them: the opened file (`EvidenceFile`) and errors as a kind with its
// values (`EvidenceError`) live in src/evidence, shared by every kind of
// evidence.
#include "src/evidence/evidence_error.hpp"
#include "src/evidence/evidence_file.hpp"

namespace halvoren::browser {

using evidence::EvidenceError;
using evidence::EvidenceErrorKind;
using evidence::EvidenceFile;
using evidence::FileIdentity;
using evidence::evidence_error;
using evidence::evidence_error_text;
using evidence::evidence_error_value;
using evidence::file_identity;

}  // namespace halvoren::browser
