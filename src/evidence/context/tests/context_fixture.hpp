#pragma once
// What the evidence context's tests share: running its per-frame steps until
// the open and the listing ended, and the peer's SHA-256 of a file.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::evidence::testing_support {

// The per-frame steps, as the window runs them, until nothing is read any
// more (at most about a minute).
inline void settle(EvidenceContext& c) {
  for (int i = 0; i < 60000; ++i) {
    const bool store = c.update_store();
    const bool loose = c.update_loose();
    const auto& ev = c.store();
    if (!store && !loose && !ev.open_rx && !ev.hash_rx && !ev.index_rx && !ev.view.loading) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A file opened and listed as the window opens it, on a board of its own.
struct SettledEvidence {
  shell::JobBoard board;
  EvidenceContext context;
  explicit SettledEvidence(const std::filesystem::path& p) {
    context.set_job_board(&board);
    context.open(p);
    settle(context);
  }
  // A source of its own; none when the file is not readable.
  std::unique_ptr<EvidenceSource> source() {
    if (!context.source_opener()) return nullptr;
    auto s = context.source_opener()();
    return s ? std::move(*s) : nullptr;
  }
};

// sha256sum's digest of the file (none when the tool is missing).
inline std::optional<std::string> sha256_of(const std::filesystem::path& p) {
  auto tool = platform::system_tool_path("sha256sum");
  if (!tool) return std::nullopt;
  auto r = platform::run_process({*tool, {p.string()}, std::nullopt, true, true, std::chrono::milliseconds(60000), {}, {}});
  if (!r || !r->success() || r->stdout_text.size() < 64) return std::nullopt;
  return r->stdout_text.substr(0, 64);
}

}  // namespace halvoren::evidence::testing_support
