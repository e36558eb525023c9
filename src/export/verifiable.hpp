#pragma once
// The verifiable container of an MBOX export, made on the export's job: the
// mbox's SHA-256 time-stamped by the authority named in settings.ini (only
// the digest leaves the machine), the TSA_TIMESTAMP line, the custody sink
// flushed, every segment of the evidence's custody log copied to a private
// staging folder and that copy packed with the mbox and the token, signed,
// with the custody key's fingerprint and chain head in its manifest; then
// the BUILD_VERIFIABLE_CONTAINER line. The segments that keep growing while
// the container is built are never read by the builder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/integrity/tsa.hpp"
#include "lib/uicore/local_text.hpp"

namespace halvoren::evidence {
class CustodySink;
}

namespace halvoren::exports {

struct ContainerInput {
  std::string session_id;
  std::filesystem::path evidence_path;
  std::optional<std::string> evidence_sha256;  // the custody log's key
  evidence::CustodySink* custody = nullptr;
  std::uint64_t generation = 0;
  std::string tsa_url;  // empty: no time stamp
  integrity::TsaOptions tsa_options;
};

struct ContainerOutcome {
  std::optional<std::filesystem::path> container;  // written
  std::optional<std::filesystem::path> token;      // saved beside the mbox
  uicore::LocalText line;                          // the result line's text, or its tail
  bool replaces_line = false;                      // else appended to the export's line
  // Why the time stamp is missing, when it is (also at the end of `line`).
  std::optional<uicore::LocalText> timestamp_hint;
};

ContainerOutcome build_verifiable_export(const ContainerInput& in, const std::filesystem::path& mbox,
                                         const std::string& mbox_sha256);

}  // namespace halvoren::exports
