#pragma once
// The static content analysis of one attachment held in memory: what the
// bytes really are, disguise (an extension that contradicts the content, a
// file that is two formats at once, a bare executable), and the inspection
// that fits their kind. It says plainly what it could not examine.
#include <string>
#include <string_view>
#include <variant>

#include "src/office_threat/containers.hpp"

namespace halvoren::office_threat {

// Examined: the findings (possibly none). NotExamined: why, recorded by the
// caller as a skip and never as a clean result.
struct AnalysisOutcome {
  bool examined = false;
  Findings findings;
  std::string reason;  // when not examined
};

AnalysisOutcome analyse_attachment_bytes(std::string_view name, Bytes bytes);

// "4d 5a 90 00 ..." of the first (up to) 8 bytes.
std::string first_bytes_hex(Bytes bytes);

}  // namespace halvoren::office_threat
