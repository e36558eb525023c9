#pragma once
// What the attachments feature offers the other features, kept by the
// registry (keep<feature_links::ExtractionLinks>() by the attachments
// feature, find<…>() by the others): the bulk extraction of attachments
// and whether one is shown.
#include <filesystem>
#include <functional>
#include <string>

#include "src/attachments/extraction_request.hpp"

namespace halvoren::evidence {
class EvidenceContext;
class CustodySink;
}  // namespace halvoren::evidence
namespace halvoren::shell {
class JobBoard;
}

namespace halvoren::feature_links {

struct ExtractionLinks {
  // Starts the extraction of the open evidence's attachments into `dir` on
  // the board and opens its window; false when it cannot (`error`, when
  // given, says why).
  std::function<bool(shell::JobBoard& jobs, evidence::EvidenceContext& context, const std::filesystem::path& dir,
                     evidence::CustodySink* custody, std::string* error, attachments::ExtractionRequest request)>
      start;
  // An extraction is running or its window is still open.
  std::function<bool()> shown;
};

}  // namespace halvoren::feature_links
