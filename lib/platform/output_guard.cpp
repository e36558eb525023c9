#include "lib/platform/output_guard.hpp"

#include <system_error>

namespace halvoren::platform {
namespace fs = std::filesystem;

namespace {
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path r = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : r;
}

bool inside(const fs::path& child, const fs::path& folder) {
  auto c = child.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++c) {
    if (f->empty() && std::next(f) == folder.end()) break;  // trailing separator
    if (c == child.end() || *c != *f) return false;
  }
  return true;
}
}  // namespace

std::expected<void, std::string> check_output_path(const fs::path& output,
                                                   const EvidenceUnderExamination& evidence) {
  const fs::path out = resolved(output);
  const auto is_file = [&](const fs::path& file) {
    std::error_code ec;
    return !file.empty() && (out == resolved(file) || fs::equivalent(output, file, ec));
  };
  if (is_file(evidence.evidence_file)) return std::unexpected(std::string(kEvidenceOutputRefused));
  for (const auto& file : evidence.other_evidence_files)
    if (is_file(file)) return std::unexpected(std::string(kEvidenceOutputRefused));
  for (const auto& folder : evidence.email_folders) {
    if (folder.empty()) continue;
    if (inside(out, resolved(folder))) return std::unexpected(std::string(kEvidenceOutputRefused));
  }
  return {};
}

}  // namespace halvoren::platform
