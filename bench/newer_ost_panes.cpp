// The panes of a 4 KB-page OST that only the newer layout's own reader
// opens (a scratch copy of a sample whose message store node does not
// read), through the evidence context and that reader's source, as the
// panes' jobs read it: open to the folder tree, the rows of the largest
// folder (each sender read from its message), every message of that folder
// opened as the reading pane opens it, and the Diagnostics counts.
//
//   newer_ost_panes [file.ost ...]   (default: the two 4 KB samples under
//                                     ../shared/samples/ost/npm-pst-extractor)
//
// Targets: the largest folder's rows within 500 ms, a message within 50 ms
// on average, the counts within 1 s.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/ost_samples.hpp"

#include "lib/testing/testing.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/modern_ost/tests/damaged_store_node.hpp"
#include "src/shell/job_board.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

constexpr double kRowsLimitMs = 500, kMessageLimitMs = 50, kCountsLimitMs = 1000;

bool measure(halvoren::shell::JobBoard& jobs, const fs::path& sample, const fs::path& scratch) {
  auto damaged = halvoren::modern_ost::testing::damage_store_node(sample, scratch, sample.filename().string());
  if (!damaged) {
    std::printf("%s\n  the store node was not found\n", sample.string().c_str());
    return false;
  }
  const auto t0 = Clock::now();
  halvoren::evidence::EvidenceContext context;
  context.set_job_board(&jobs);
  context.open(damaged->path);
  auto& ev = context.store();
  if (!halvoren::browser::wait_for_open(ev, nullptr) || ev.state != halvoren::browser::PstOpenState::ModernOstOpen) {
    std::printf("%s\n  not opened by the newer layout's reader alone\n", sample.string().c_str());
    return false;
  }
  std::printf("%s\n  %zu folders; open to folder tree %.1f ms\n", sample.string().c_str(), ev.modern_ost_folders.size(),
              ms_since(t0));
  auto source = context.newer_ost_opener()();
  if (!source) return false;
  std::size_t largest = 0;
  for (std::size_t i = 0; i < ev.modern_ost_folders.size(); ++i)
    if (ev.modern_ost_folders[i].message_count > ev.modern_ost_folders[largest].message_count) largest = i;
  const auto tr = Clock::now();
  std::vector<halvoren::evidence::SourceRow> rows;
  for (auto r = (*source)->rows(largest);;) {
    auto b = r->next(1500);
    for (auto& row : b.rows) rows.push_back(std::move(row));
    if (b.done) break;
  }
  const double rows_ms = ms_since(tr);
  const auto tm = Clock::now();
  std::size_t opened = 0;
  for (const auto& row : rows) opened += (*source)->open_message(row.id).has_value();
  const double message_ms = rows.empty() ? 0 : ms_since(tm) / static_cast<double>(rows.size());
  const auto tc = Clock::now();
  auto counts = (*source)->node_counts();
  const double counts_ms = ms_since(tc);
  std::printf("  largest folder \"%s\": %zu rows in %.1f ms (%.2f of the %.0f ms limit)\n",
              ev.modern_ost_folders[largest].name.c_str(), rows.size(), rows_ms, rows_ms / kRowsLimitMs, kRowsLimitMs);
  std::printf("  %zu of %zu messages opened, %.2f ms each (%.2f of the %.0f ms limit)\n", opened, rows.size(), message_ms,
              message_ms / kMessageLimitMs, kMessageLimitMs);
  std::printf("  counts: %s in %.1f ms (%.2f of the %.0f ms limit)\n",
              counts ? (std::to_string(counts->normal_messages) + " messages").c_str() : "not read", counts_ms,
              counts_ms / kCountsLimitMs, kCountsLimitMs);
  return counts && rows_ms <= kRowsLimitMs && message_ms <= kMessageLimitMs && counts_ms <= kCountsLimitMs;
}

}  // namespace

int main(int argc, char** argv) {
  halvoren::shell::JobBoard jobs;
  const std::vector<fs::path> files = halvoren::bench::ost_files_to_measure(argc, argv);
  if (files.empty()) {
    std::printf("no OST sample found; name one\n");
    return 77;
  }
  halvoren::testing::TempDir scratch;
  bool met = true;
  for (const auto& f : files) met = measure(jobs, f, scratch.path()) && met;
  std::printf(met ? "all figures met\n" : "a figure was not met\n");
  return met ? 0 : 1;
}
