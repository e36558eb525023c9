#pragma once
// The content-free body diagnostics report: which body properties are
// stored with which types and sizes, how the compressed RTF decoded and
// what the body choice produced. Never holds subject, addresses or body text.
#include <cstdint>
#include <string>
#include <string_view>

#include "src/bodies/message_body.hpp"
#include "src/bodies/properties.hpp"

namespace halvoren::reading_pane {

inline constexpr std::string_view kViewerVersion = "0.1.0";

std::string describe_body_property(const bodies::MessagePropertySource& props, std::uint16_t id,
                                   std::string_view name);
std::string body_diagnostics_report(const bodies::MessagePropertySource& props);
// The same with the RTF already read and the body already chosen for the
// same properties (read_rtf_body, choose_body).
struct BodyChoice;
std::string body_diagnostics_report(const bodies::MessagePropertySource& props, const bodies::RtfBodyRead& rtf,
                                    const BodyChoice& choice);
std::string open_failure_report(std::string_view error);

}  // namespace halvoren::reading_pane
