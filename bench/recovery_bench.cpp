// A deleted-item recovery run as the Data Recovery window starts it (the
// method table of this build, the intact items of the deleted-item folders,
// reading the evidence through duplicates of the opened descriptor): its
// time against a walk of every message of the same store and against
// `pffexport -m recovered`, each method's and the whole run's items and
// MB/s against `/usr/bin/cat` of the file, the heap-on-node carve with one worker
// against all, and the peak RSS (goal: at most 256 MB); then a second run
// that takes up the checkpoint the first saved, and its peak. Each archive
// is measured in a process of its own, each second run too.
//
//   recovery_bench [archive.pst ...]
//   recovery_bench --build MESSAGES BODY_BYTES  (a store built by the writer:
//                  MESSAGES in the Inbox, a quarter of them deleted, their
//                  blocks in the file but named by no B-tree or table; each
//                  method's items are counted against those deleted)
//   recovery_bench --methods archive.pst [RUNS]  (each carving method alone,
//                  RUNS times in this process, its best and worst time;
//                  RECOVERY_BENCH_DUMP=FILE writes the last run's items,
//                  one a line, for comparing two builds;
//                  RECOVERY_BENCH_ONLY=I times method I alone;
//                  RECOVERY_BENCH_NO_SHARED=1 lets each method read the
//                  file for itself, as it does past the shared size)
//   recovery_bench FILE ... also times the run as a whole process (start,
//                  open, run, exit) and its run alone, alternated RUNS times
//                  (default 5) with pffexport -m recovered: min/median/max
//                  and the ratios; and fails when pffexport recovers a
//                  subject ours does not (known-differences.tsv aside)
//   RECOVERY_BENCH_NO_PEER=1 leaves pffexport out
//   RECOVERY_BENCH_REPEAT=N runs the recovery N more times (for a profile)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <set>
#include <vector>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench/peak_memory.hpp"
#include "lib/platform/process.hpp"
#include "lib/platform/folders.hpp"
#include "pst/writer/image.hpp"
#include "pst/writer/pst_writer.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/features/recovery/core/recovery_feature.hpp"
#include "src/recovery/coordinator.hpp"
#include "src/recovery/texts.hpp"
#include "src/recovery_methods/heap_on_node.hpp"
#include "src/recovery_methods/methods.hpp"
#include "src/recovery_methods/tests/heap_peer.hpp"
#include "src/shell/job_board.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace halvoren;
using Clock = std::chrono::steady_clock;

namespace {

using halvoren::bench::peak_rss_mb;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The processor time of every thread of this process so far.
double process_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The wall time of a shell command, or -1 when it fails.
double command_ms(const std::string& cmd) {
  const auto t = Clock::now();
  if (std::system(cmd.c_str()) != 0) return -1;
  return ms_since(t);
}

// The subject of the writer-built store's deleted message `m`.
std::string gone_subject(long m) { return fmt::format("Gone {}", m); }

int measure_in_child(const fs::path& file, long deleted = 0, const char* mode = "--one");

// The store opened as the window opens it (with `settled`, its index and
// hash done too).
bool open_store(evidence::EvidenceContext& context, shell::JobBoard& jobs, const fs::path& path, bool settled = true) {
  context.set_job_board(&jobs);
  context.open(path);
  browser::OpenEvidence& ev = context.store();
  browser::wait_for_open(ev, nullptr);
  while (settled && (ev.index_rx || ev.hash_rx)) {
    context.update_store();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!ev.file) std::printf("%s: not opened\n", path.string().c_str());
  return ev.file != nullptr;
}

// A run as the Data Recovery window starts it on the open store.
recovery::RunInput run_input(evidence::EvidenceContext& context, const fs::path& path, bool reuse,
                             platform::CancelFlag& cancel) {
  browser::OpenEvidence& ev = context.store();
  const bool newer = ev.state == browser::PstOpenState::ModernOstOpen;
  recovery::RunInput run;
  const auto file = ev.file;
  run.open_handle = [file]() -> std::expected<int, std::string> {
    auto fd = file->duplicate();
    if (!fd) return std::unexpected(evidence::evidence_error_text(fd.error()));
    return *fd;
  };
  run.source_path = path.string();
  run.full_rescan = !reuse;  // no checkpoint of an earlier run, unless reused
  run.methods = recovery_methods::carving_methods();
  run.progress = std::make_shared<recovery::RecoveryProgress>();
  run.feed = std::make_shared<recovery::RecoveryFeed>();
  run.cancel = &cancel;
  const auto opener = context.source_opener();
  run.intact = [file, opener, newer, &cancel] {
    return recovery_feature::intact_items_for(file, opener, newer, &cancel);
  };
  return run;
}

// recovery_bench --process FILE SUBJECTS: one whole process as an examiner's
// run is (open the store, run the recovery, exit), timed by its parent; it
// prints the run's own time and writes every item's subject to SUBJECTS,
// one a line.
int run_as_process(const fs::path& path, const fs::path& subjects) {
  shell::JobBoard jobs;
  evidence::EvidenceContext context;
  // The run starts once the store is open, its index and hash still
  // running beside it, as a run started at once in the window.
  if (!open_store(context, jobs, path, false)) return 1;
  platform::CancelFlag cancel;
  recovery::RunInput run = run_input(context, path, false, cancel);
  const auto t = Clock::now();
  auto result = recovery::run_recovery(run);
  const double run_ms = ms_since(t);
  if (!result) return 1;
  std::ofstream out(subjects, std::ios::binary);
  for (const auto& item : result->items)
    if (item.fields.subject) {
      std::string v(*item.fields.subject);
      std::replace(v.begin(), v.end(), '\n', ' ');
      out << v << '\n';
    }
  std::printf("run_ms=%.3f items=%zu\n", run_ms, result->items.size());
  return out ? 0 : 1;
}

// `reuse`: the run takes up the checkpoint an earlier run of this program
// saved (every method finished, so its items are read back, not carved).
int measure(const fs::path& path, long deleted, bool reuse = false) {
  shell::JobBoard jobs;
  evidence::EvidenceContext context;
  if (!open_store(context, jobs, path)) return 1;
  std::printf("%s (%llu bytes)\n", path.string().c_str(), static_cast<unsigned long long>(fs::file_size(path)));

  // The plain walk of every message, for comparison.
  double walk_ms = -1;
  std::uint64_t walked = 0;
  if (auto opener = reuse ? evidence::SourceOpener() : context.source_opener()) {
    const auto t = Clock::now();
    if (auto source = opener(); source && *source) {
      walked = evidence::walk_messages(**source, {}, platform::CancelFlag()).messages;
      walk_ms = ms_since(t);
    }
  }

  // What the opened store and the walk hold before the run starts.
  std::printf("  peak RSS before the run: %.1f MB\n", peak_rss_mb());
  platform::CancelFlag cancel;
  recovery::RunInput run = run_input(context, path, reuse, cancel);
  const auto t = Clock::now();
  const double cpu_before = process_cpu_ms();
  auto result = recovery::run_recovery(run);
  const double run_ms = ms_since(t);
  const double run_cpu_ms = process_cpu_ms() - cpu_before;
  // RECOVERY_BENCH_REPEAT=N: N more runs after the one measured, for a
  // profile of many runs in one process.
  if (const char* more = std::getenv("RECOVERY_BENCH_REPEAT"))
    for (long k = std::atol(more); k > 0 && result; --k) {
      run.progress = std::make_shared<recovery::RecoveryProgress>();
      run.feed = std::make_shared<recovery::RecoveryFeed>();
      (void)recovery::run_recovery(run);
    }
  if (!result) {
    std::printf("  run failed: %s\n", result.error().c_str());
    return 1;
  }
  const std::uint64_t notes = recovery::diagnostic_count(*result);
  std::printf("  recovery run%s: %zu items (%llu diagnostics), %.1f ms, peak RSS so far %.1f MB\n",
              reuse ? " reusing the saved checkpoint" : "", result->items.size(),
              static_cast<unsigned long long>(notes), run_ms, peak_rss_mb());
  std::printf("  processor time of the run (every thread): %.1f ms\n", run_cpu_ms);
  if (reuse) return peak_rss_mb() <= 256 ? 0 : 2;
  if (walk_ms >= 0)
    std::printf("  walk of every message: %llu messages, %.1f ms (run / walk %.2f)\n",
                static_cast<unsigned long long>(walked), walk_ms, walk_ms > 0 ? run_ms / walk_ms : 0.0);
  const double size_mb = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
  const double cat_ms = command_ms("/usr/bin/cat '" + path.string() + "' > /dev/null");
  const double cat_mbs = cat_ms > 0 ? size_mb / (cat_ms / 1000) : 0;
  std::printf("  /usr/bin/cat: %.1f ms (%.0f MB/s)\n", cat_ms, cat_mbs);
  // Ground truth: the deleted messages of a writer-built store each method
  // brought back, by subject.
  std::vector<std::set<std::string>> truth(recovery::kMethodCount);
  std::set<std::string> truth_run;  // by any method
  const auto table = recovery_methods::carving_methods();
  if (deleted > 0)
    for (const auto& item : result->items)
      if (item.fields.subject && item.fields.subject->starts_with("Gone ")) {
        truth_run.emplace(*item.fields.subject);
        for (std::size_t i = 0; i < recovery::kMethodCount; ++i)
          if (i < table.size() && table[i].method == item.method) truth[i].emplace(*item.fields.subject);
      }
  const double run_mbs = run_ms > 0 ? size_mb / (run_ms / 1000) : 0;
  std::printf("  %-26s %6zu items, %8.1f ms, %7.0f MB/s (cat / run %.2f)\n", "whole run", result->items.size(), run_ms,
              run_mbs, run_mbs > 0 ? cat_mbs / run_mbs : 0.0);
  if (deleted > 0)
    std::printf("  %-26s %6zu of %ld deleted messages (%.1f%%)\n", "", truth_run.size(), deleted,
                100.0 * static_cast<double>(truth_run.size()) / static_cast<double>(deleted));
  for (std::size_t i = 0; i < recovery::kMethodCount; ++i) {
    const auto& mp = run.progress->methods[i];
    const double ms = static_cast<double>(mp.elapsed_ms.load());
    const double mbs = ms > 0 ? static_cast<double>(mp.bytes_scanned.load()) / (1024.0 * 1024.0) / (ms / 1000) : 0;
    std::printf("  %-26s %6llu items, %8.1f ms, %7.0f MB/s (cat / method %.2f)\n",
                std::string(recovery::method_name(i)).c_str(), static_cast<unsigned long long>(mp.item_count.load()),
                ms, mbs, mbs > 0 ? cat_mbs / mbs : 0.0);
    if (deleted > 0)
      std::printf("  %-26s %6zu of %ld deleted messages (%.1f%%)\n", "", truth[i].size(), deleted,
                  100.0 * static_cast<double>(truth[i].size()) / static_cast<double>(deleted));
  }
  // RECOVERY_BENCH_NO_PEER leaves the peer out (its run on a large store
  // takes far longer than ours).
  if (std::getenv("RECOVERY_BENCH_NO_PEER")) {
    std::printf("  pffexport -m recovered: left out (RECOVERY_BENCH_NO_PEER)\n");
  } else {
    const auto scratch = platform::make_private_temp_dir("recovery-bench-pff");
    if (scratch) {
      const double pff_ms = command_ms("pffexport -q -m recovered -t '" + (*scratch / "out").string() + "' '" +
                                       path.string() + "' > /dev/null 2>&1");
      fs::remove_all(*scratch);
      if (pff_ms >= 0)
        std::printf("  pffexport -m recovered: %.1f ms (run / pffexport %.2f)\n", pff_ms, run_ms / pff_ms);
      else
        std::printf("  pffexport -m recovered: did not run\n");
    }
  }
  // The run's own peak is the figure against the limit; the heap-on-node
  // carve is timed alone in a process of its own, so the run's freed items
  // (kept by the allocator) and the second carve's never add up.
  const double run_peak = peak_rss_mb();
  constexpr double kPeakLimitMb = 256;
  std::printf("  peak RSS through the run: %.1f MB (%.2f of the %.0f MB limit)\n", run_peak, run_peak / kPeakLimitMb,
              kPeakLimitMb);
  std::fflush(stdout);
  const int heap_rc = measure_in_child(path, 0, "--heap");
  return run_peak <= kPeakLimitMb && heap_rc == 0 ? 0 : 2;
}

// The heap-on-node carve alone, with one worker and with all.
int measure_heap(const fs::path& path) {
  double heap_ms[2] = {0, 0};
  std::size_t items[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    recovery::MethodContext ctx;
    ctx.fd = fd;
    ctx.file_size = fs::file_size(path);
    const auto t1 = Clock::now();
    auto r = recovery_methods::carve_heap_on_node(recovery::limits_for(1), ctx, k == 0 ? 1 : 0);
    heap_ms[k] = ms_since(t1);
    items[k] = r ? r->items.size() : 0;
    ::close(fd);
  }
  std::printf("  heap-on-node carve: one worker %.1f ms, all %.1f ms (one / all %.2f), %zu and %zu items, peak RSS "
              "%.1f MB\n",
              heap_ms[0], heap_ms[1], heap_ms[1] > 0 ? heap_ms[0] / heap_ms[1] : 0.0, items[0], items[1],
              peak_rss_mb());
  return 0;
}

// Each carving method alone on `path`, `runs` times: the best and worst
// wall time and the items of the last run.
int measure_methods(const fs::path& path, int runs) {
  const auto table = recovery_methods::carving_methods();
  const char* dump_path = std::getenv("RECOVERY_BENCH_DUMP");
  std::FILE* dump = dump_path ? std::fopen(dump_path, "w") : nullptr;
  const char* only = std::getenv("RECOVERY_BENCH_ONLY");  // one method's index
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (!table[i].run || (only && std::to_string(i) != only)) continue;
    double best = 1e18, worst = 0;
    std::size_t items = 0;
    for (int k = 0; k < runs; ++k) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return 1;
      recovery::MethodContext ctx;
      ctx.fd = fd;
      ctx.file_size = fs::file_size(path);
      const auto t = Clock::now();
      // As in a run: a small file read once (here for this method alone).
      recovery::SharedFileBytes shared(fd, ctx.file_size);
      if (ctx.file_size <= recovery::kSharedReadMax && !std::getenv("RECOVERY_BENCH_NO_SHARED")) ctx.shared = &shared;
      auto r = table[i].run(recovery::limits_for(i), ctx);
      const double ms = ms_since(t);
      ::close(fd);
      if (std::getenv("RECOVERY_BENCH_EACH")) std::printf("    run %d: %.1f ms\n", k + 1, ms);
      best = std::min(best, ms);
      worst = std::max(worst, ms);
      items = r ? r->items.size() : 0;
      if (k + 1 == runs && r && dump) {
        for (const auto& it : r->items) {
          const auto& f = it.fields;
          std::string line = fmt::format("{}\t{}\t{}\t{}\t{}\t{}", i, it.source_offset, it.source_size,
                                         static_cast<int>(it.kind), static_cast<int>(it.confidence), it.note.view());
          for (const auto* t : {&f.subject, &f.from_display, &f.from_smtp, &f.to_display, &f.message_id,
                                &f.headers_blob, &f.body_preview, &f.original_message_id})
            line += "\t" + (t->has_value() ? std::string(t->view()) : std::string("(none)"));
          for (const auto& a : f.attachment_filenames) line += "\t" + a;
          for (char& c : line)
            if (c == '\n') c = ' ';
          std::fprintf(dump, "%s\n", line.c_str());
        }
      }
    }
    std::printf("  %-26s %6zu items, %.1f-%.1f ms over %d runs\n", std::string(recovery::method_name(i)).c_str(), items,
                best, worst, runs);
  }
  if (dump) std::fclose(dump);
  std::printf("  peak RSS %.1f MB\n", peak_rss_mb());
  return 0;
}

struct Spread {
  double min = 0, median = 0, max = 0;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  const std::size_t n = v.size();
  return {v.front(), n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.back()};
}

// The run as a whole process (this program's --process: start, open, run,
// exit, timed from here) and its run alone (as it reports it), alternated
// RUNS times (default 5) with pffexport -m recovered, also a whole process;
// then every subject pffexport recovers must be among ours as often
// (src/recovery_methods/tests/known-differences.tsv names the known
// exceptions). 1 on a shortfall.
int compare_processes(const fs::path& file) {
  if (std::getenv("RECOVERY_BENCH_NO_PEER")) return 0;
  const char* runs_env = std::getenv("RUNS");
  const int runs = std::max(1, runs_env ? std::atoi(runs_env) : 5);
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  auto scratch = platform::make_private_temp_dir("recovery-bench-compare");
  if (ec || !scratch) return 1;
  const fs::path subjects = *scratch / "ours.txt", target = *scratch / "pff";
  std::vector<double> whole, run_only, peer;
  for (int k = 0; k < runs; ++k) {
    const auto t = Clock::now();
    auto r = platform::run_process(
        {.program = self, .args = {"--process", file.string(), subjects.string()}, .capture_stdout = true});
    const double ms = ms_since(t);
    if (!r || !r->success()) {
      std::printf("  whole process: did not run\n");
      fs::remove_all(*scratch, ec);
      return 1;
    }
    whole.push_back(ms);
    const std::size_t at = r->stdout_text.find("run_ms=");
    run_only.push_back(at == std::string::npos ? 0 : std::strtod(r->stdout_text.c_str() + at + 7, nullptr));
    for (const char* part : {".export", ".recovered", ".orphans"}) fs::remove_all(target.string() + part, ec);
    const double p = command_ms("pffexport -q -m recovered -t '" + target.string() + "' '" + file.string() +
                                "' > /dev/null 2>&1");
    if (p < 0) {
      std::printf("  pffexport -m recovered: did not run\n");
      fs::remove_all(*scratch, ec);
      return 0;
    }
    peer.push_back(p);
  }
  const Spread w = spread(whole), o = spread(run_only), q = spread(peer);
  std::printf("  %d runs alternated (min / median / max): ours as a whole process %.1f / %.1f / %.1f ms, its run alone "
              "%.1f / %.1f / %.1f ms; pffexport -m recovered %.1f / %.1f / %.1f ms\n",
              runs, w.min, w.median, w.max, o.min, o.median, o.max, q.min, q.median, q.max);
  std::printf("  ours / pffexport, median against median: whole process %.2f, run alone %.2f\n", w.median / q.median,
              o.median / q.median);
  // What pffexport recovers, against what we do.
  std::multiset<std::string> ours;
  {
    std::ifstream in(subjects, std::ios::binary);
    for (std::string line; std::getline(in, line);) ours.insert(line);
  }
  const auto theirs = recovery_methods::testing::pffexport_recovered_subjects(file, *scratch);
  fs::remove_all(*scratch, ec);
  if (!theirs) return 0;
  std::string rel = file.generic_string();
  if (const std::size_t at = rel.find("/samples/"); at != std::string::npos) rel = rel.substr(at + 9);
  const auto shortfalls = recovery_methods::testing::subject_shortfalls(rel, *theirs, ours);
  std::printf("  check: pffexport recovers %zu subjects, ours %zu items with a subject: %s\n", theirs->size(),
              ours.size(), shortfalls.empty() ? "every one of its subjects is among ours" : "SHORT");
  for (std::size_t i = 0; i < shortfalls.size() && i < 10; ++i) std::printf("    %s\n", shortfalls[i].c_str());
  return shortfalls.empty() ? 0 : 1;
}

// This program again on `file`, waited for: the figures of a process that
// measured only that file.
int measure_in_child(const fs::path& file, long deleted, const char* mode) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return 1;
  std::fflush(stdout);
  std::string exe = self.string(), arg0 = mode, arg1 = file.string(), arg2 = std::to_string(deleted);
  char* argv[] = {exe.data(), arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) return 1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return 1;
  std::fflush(stdout);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--one") return measure(argv[2], std::atol(argv[3]));
  if (argc == 4 && std::string(argv[1]) == "--reuse") return measure(argv[2], std::atol(argv[3]), true);
  if (argc == 4 && std::string(argv[1]) == "--heap") return measure_heap(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "--process") return run_as_process(argv[2], argv[3]);
  if (argc >= 3 && std::string(argv[1]) == "--methods")
    return measure_methods(argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 5);
  // The run's checkpoint and the custody files go to a folder of this
  // program's own, removed at the end, never to the user's.
  auto data = platform::make_private_temp_dir("recovery-bench-data");
  if (!data) return 1;
  ::setenv("LOCALAPPDATA", data->c_str(), 1);
  ::setenv("XDG_DATA_HOME", data->c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", data->c_str(), 1);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{*data};
  if (argc > 1 && std::string(argv[1]) != "--build") {
    int rc = 0;
    for (int i = 1; i < argc; ++i) {
      rc |= measure_in_child(argv[i]) | measure_in_child(argv[i], 0, "--reuse");
      rc |= compare_processes(argv[i]);
    }
    return rc;
  }
  long messages = 40000;
  std::size_t body_bytes = 2000;
  if (argc > 2) messages = std::max(0L, std::atol(argv[2]));
  if (argc > 3) body_bytes = static_cast<std::size_t>(std::strtoul(argv[3], nullptr, 10));
  auto dir = platform::make_private_temp_dir("recovery-bench");
  if (!dir) return 1;
  const fs::path p = *dir / "bench.pst";
  long deleted = 0;
  {
    const std::string body(body_bytes, 'b');
    // Streamed to the file by the writer itself (a fixture image would be
    // held in memory whole).
    writer::PstWriter w(p);
    auto fail = [](const writer::IoError& e) {
      std::printf("writer: %s\n", e.message().c_str());
      return 1;
    };
    // Folders of 40,000 messages: a contents table stays well inside its heap.
    writer::FolderId inbox = 0;
    for (long m = 0; m < messages; ++m) {
      if (m % 40000 == 0) {
        auto f = w.add_folder({fmt::format("Inbox {}", m / 40000)});
        if (!f) return fail(f.error());
        inbox = *f;
      }
      auto r = m % 4 == 3 ? w.add_deleted_message(inbox, {.subject = gone_subject(m), .sender_name = "A", .body_text = body})
                          : w.add_message(inbox, {.subject = fmt::format("Inbox {}", m), .sender_name = "B", .body_text = body});
      if (!r) return fail(r.error());
      deleted += m % 4 == 3;
    }
    if (auto r = writer::commit_pst_file(std::move(w).take_writer_parts()); !r) return fail(r.error());
  }
  std::printf("built %s: %ld deleted of %ld messages\n", p.string().c_str(), deleted, messages);
  std::fflush(stdout);
  int rc = measure_in_child(p, deleted);
  rc |= measure_in_child(p, deleted, "--reuse");
  if (!std::getenv("RECOVERY_BENCH_KEEP")) fs::remove_all(*dir);
  return rc;
}
