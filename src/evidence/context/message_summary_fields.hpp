#pragma once
// The property fields of a MessageSummary, read by property id through the
// caller's own accessors (each source keeps its properties its own way).
#include <cstdint>
#include <functional>
#include <string>

#include "src/evidence/context/evidence_source.hpp"

namespace halvoren::evidence {

MessageSummary message_summary_fields(const std::function<std::string(std::uint16_t)>& text,
                                      const std::function<std::int64_t(std::uint16_t)>& time);

}  // namespace halvoren::evidence
