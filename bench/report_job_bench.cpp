// The whole-archive report job on writer-built archives of 1,000 and 10,000
// messages, each with and without a 16 KB attachment: the job's time,
// pages/s and MB/s of PDF written, its peak RSS (each run in a child
// process of its own; the limit is 256 MB), against pst_walk (the reader
// alone, every message and attachment) and readpst -e -o on the same file.
//
//   report_job_bench OUT-FOLDER [largest]      largest: 10000 unless given
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/open_evidence.hpp"
#include "bench/peak_memory.hpp"
#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "pst/writer/fixture.hpp"
#include "src/features/report/core/report_job.hpp"
#include "src/report/report_sections.hpp"
#include "src/shell/job_board.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void build_archive(const fs::path& path, std::uint64_t n, bool attachments) {
  writer::FixtureStore fx;
  const auto inbox = fx.folder("Inbox");
  const std::vector<std::uint8_t> blob(16 * 1024, 0x5A);
  for (std::uint64_t i = 0; i < n; ++i) {
    writer::MessageSpec m{.subject = "Benchmark message " + std::to_string(i),
                          .body_text = "Quarterly figures attached. Please review before Friday.\n"
                                       "Regards,\nThe finance team"};
    m.recipients = {{"Bob Example", "bob@example.com", 1}};
    if (attachments) m.attachments.push_back({"figures-" + std::to_string(i) + ".bin", blob, {}, nullptr});
    fx.message(inbox, m);
  }
  fx.save(path);
}

// Gives the wall time of one external program, process start included. A program that cannot be
// run or exits non-zero yields -1, so a failed run cannot pass for a fast one.
double run_seconds(const fs::path& program, std::vector<std::string> args) {
  const auto t = Clock::now();
  auto r = platform::run_process({program, std::move(args), std::nullopt, false, false, std::nullopt, {}, {}});
  if (!r || r->exit_code != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT-FOLDER [largest]\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  const std::uint64_t largest = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
  fs::create_directories(dir);
  // Looked for beside the benchmark's own executable, as argv[0] names it. When it is not there,
  // the walk column shows -1.00.
  const fs::path pst_walk = fs::absolute(fs::path(argv[0])).parent_path() / "pst_walk";
  const auto readpst = platform::system_tool_path("readpst");
  std::printf("%-22s %9s %8s %9s %8s %9s %9s %9s\n", "archive", "report s", "pages/s", "PDF MB/s", "RSS MB",
              "walk s", "readpst s", "rep/rpst");
  bool all_ok = true;
  // With the default this gives four rows: 1,000 and 10,000 messages, plain and then with
  // attachments. Each pass deletes its own archive and report before the next begins.
  for (const std::uint64_t n : {std::uint64_t{1000}, largest}) {
    for (const bool att : {false, true}) {
      const std::string name = std::to_string(n) + (att ? "-attachments" : "-plain");
      const fs::path pst = dir / (name + ".pst");
      const fs::path pdf = dir / (name + ".pdf");
      // Built before the child starts, so generating the archive is no part of the report's
      // figures.
      build_archive(pst, n, att);
      const auto child = bench::run_in_child([&] {
        // Declared ahead of the context, which holds a pointer to it: locals are destroyed in
        // reverse order, so the board outlives the context.
        shell::JobBoard jobs;
        evidence::EvidenceContext context;
        context.set_job_board(&jobs);
        if (!bench::open_until_source(context, pst)) return false;
        // source_opener() returns a callable that is invoked at once. Its result is tested before
        // the double dereference that passes the source to the job.
        auto source = context.source_opener()();
        if (!source) return false;
        report_feature::ReportRequest r;
        r.scope = report_feature::ReportScope::WholeArchive;
        r.evidence = pst;
        r.output = pdf;
        // Starts false and turns true only on a Finished event that was not cancelled, so a job
        // that fails, is cancelled or ends without that event makes the child report failure.
        bool ok = false;
        report_feature::run_report_job(
            **source, r,
            [&](report_feature::ReportJobEvent e) {
              if (e.kind == report_feature::ReportJobEvent::Kind::Finished) ok = !e.cancelled;
              if (e.kind == report_feature::ReportJobEvent::Kind::Failed)
                std::fprintf(stderr, "%s: %s\n", pst.string().c_str(), e.text.c_str());
            },
            platform::CancelFlag(), [] { return Clock::now(); }, report::default_report_sections());
        return ok;
      });
      std::error_code ec;
      const double mb = static_cast<double>(fs::file_size(pdf, ec)) / 1e6;
      // 1,000 messages count as 1,001 pages. Messages that run over several pages are not counted
      // in full, which makes pages/s a lower bound.
      const double pages = static_cast<double>(n + 1);  // at least the front page and one per message
      const double walk_s = fs::exists(pst_walk) ? run_seconds(pst_walk, {pst.string()}) : -1;
      double readpst_s = -1;
      if (readpst) {
        const fs::path out = dir / (name + "-readpst");
        fs::create_directories(out);
        // The time is taken inside run_seconds, so deleting the extracted files afterwards does
        // not count against readpst.
        readpst_s = run_seconds(*readpst, {"-e", "-q", "-o", out.string(), pst.string()});
        fs::remove_all(out, ec);
      }
      all_ok = all_ok && child.ok;
      // The last ratio is report time over readpst time: 6 s against 4 s prints 1.50, and above 1
      // the report is the slower. It prints 0.00 when readpst is absent or failed, which also
      // keeps -1 out of the division.
      std::printf("%-22s %9.2f %8.0f %9.1f %8.1f %9.2f %9.2f %9.2f%s\n", name.c_str(), child.seconds,
                  pages / child.seconds, mb / child.seconds, child.peak_mb, walk_s, readpst_s,
                  readpst_s > 0 ? child.seconds / readpst_s : 0.0, child.ok ? "" : "  FAILED");
      if (child.peak_mb > 256) std::printf("  peak RSS above the 256 MB limit\n");
      fs::remove(pdf, ec);
      // The job's attachment folder sits beside the PDF and takes its stem, for example
      // "1000-plain attachments". The error_code overloads keep a missing file or folder from
      // ending the benchmark.
      fs::remove_all(dir / (name + " attachments"), ec);
      fs::remove(pst, ec);
    }
  }
  return all_ok ? 0 : 1;
}
