// The folder export on a writer-built archive: attachments of 100 KB to
// 20 MB (log-uniform, streamed) until SIZE_MB, and one folder of N small
// messages. The archive is opened as the window opens it and exported by
// the export job on a job board, as MBOX, as a new PST, and as EML and MSG
// files. Printed: each rate in MB/s of archive read, against `cat` copying
// the archive into the same folder, the MBOX against readpst's own mbox
// output (and a whole EML export against readpst -e), and the peak resident memory of each export on its own (goal:
// at most 256 MB and flat whatever the size).
//
//   export_bench WORKDIR SIZE_MB [N] [--files M] [--only mbox|pst|files|none] [--no-listing] [--container]
//                [--random] [--helpers H] [--keep-pst FILE] [--archive FILE] [--keep-archive FILE]
//                [--process-runs R]
//   export_bench export-mbox ARCHIVE OUT.mbox [HELPERS]   (one whole process:
//                open the archive as the window does, export every folder as
//                MBOX, exit)
//
// N defaults to 20000. EML and MSG write one file per message: with
// --files M they stop (cancelled) after M messages, so a large N costs no
// more disk than M files; 0 leaves them out. --only runs one of the
// exports, for profiling it alone; --no-listing leaves out the listing of
// every row by itself. --container makes the MBOX export's verifiable
// container too (unstamped), checked by `unzip -t`. --random makes the
// attachment bytes pseudo-random, so they do not deflate and the container
// is as large as the export's base64 text. --helpers sets how many helpers
// the MBOX, PST and EML exports run beside their writer (by default as many
// as the process's cores allow beside it). --keep-pst moves the exported
// PST to FILE (to compare two builds' files byte for byte). --archive uses
// an archive written before (kept); --keep-archive keeps the one written
// here at FILE. --process-runs R times the MBOX export as a whole process
// (`export_bench export-mbox`, start to exit) alternated R times with
// `readpst -o` on the same archive: each side's min/median/max and the
// ratio of the medians.
//
// Every MBOX written (the export's and readpst's) is read back with
// Python's mailbox and email (bench/mbox_readback.py: message count,
// subjects, attachment names, sizes and SHA-256) and the bench fails when
// ours and readpst's differ. Each output is deleted as soon as it is
// measured, and everything under WORKDIR at the end.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <tuple>

#include <fstream>
#include <functional>
#include <vector>

#include "bench/generated_bytes.hpp"
#include "bench/peak_memory.hpp"
#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "pst/writer/image.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/export/folder_export.hpp"
#include "src/shell/job_board.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double peak_rss_mb() { return bench::peak_rss_mb(); }
static double rss_mb() { return bench::status_mb("VmRSS:"); }
// The peak is measured from here on (the kernel's high-water mark reset).
static void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

static double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
// The CPU time of every thread of the process so far (user and system).
static double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Bytes that do not deflate: xorshift64* output, eight bytes a step.
static writer::ByteSource random_bytes(std::uint64_t size, std::uint32_t seed) {
  auto at = std::make_shared<std::uint64_t>(0);
  auto state = std::make_shared<std::uint64_t>(0x9E3779B97F4A7C15ULL * (seed + 1ULL));
  return [=]() -> writer::IoResult<writer::Bytes> {
    const std::uint64_t n = std::min<std::uint64_t>(1u << 20, size - *at);
    writer::Bytes b(n);
    std::uint64_t x = *state;
    for (std::uint64_t i = 0; i < n; i += 8) {
      x ^= x >> 12;
      x ^= x << 25;
      x ^= x >> 27;
      const std::uint64_t v = x * 0x2545F4914F6CDD1DULL;
      std::memcpy(b.data() + i, &v, std::min<std::uint64_t>(8, n - i));
    }
    *state = x;
    *at += n;
    return b;
  };
}

static double run_seconds(const fs::path& program, std::vector<std::string> args) {
  const auto t = Clock::now();
  auto r = platform::run_process({program, std::move(args), std::nullopt, false, false, std::nullopt, {}, {}});
  if (!r || r->exit_code != 0) return -1;
  return seconds_since(t);
}

// The archive opened as the window opens it (its evidence hash started).
// A file that is not there, or an open that failed, ends the wait at once
// with the reason.
static bool open_archive(evidence::EvidenceContext& context, shell::JobBoard& board, const fs::path& archive) {
  if (std::error_code ec; !fs::is_regular_file(archive, ec)) {
    std::fprintf(stderr, "%s: no such archive\n", archive.c_str());
    return false;
  }
  context.set_job_board(&board);
  context.open(archive);
  for (int i = 0; i < 600000 && !context.kind() && !context.store().error; ++i) {
    context.update_store();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!context.kind())
    std::fprintf(stderr, "the archive did not open%s%s\n", context.store().error ? ": " : "",
                 context.store().error_text().value_or("").c_str());
  return context.kind().has_value();
}

// Every folder of the open archive, exported as the export page starts it.
static std::optional<std::pair<exports::ExportJob, exports::ExportContext>> whole_archive_job(
    evidence::EvidenceContext& context, const fs::path& archive) {
  auto source = context.source_opener()();
  if (!source) return std::nullopt;
  exports::ExportJob job;
  for (std::size_t i = 0; i < (*source)->folders().size(); ++i) job.folder_keys.push_back(i);
  source->reset();
  job.uncounted_count = job.folder_keys.size();
  exports::ExportContext ctx;
  ctx.opener = context.source_opener();
  ctx.generation = context.generation();
  ctx.evidence_path = archive;
  ctx.session_id = "0123456789abcdef";
  ctx.under_examination.evidence_file = archive;
  return std::pair{std::move(job), std::move(ctx)};
}

// One export on the board, its events drained until it ends; `progress`
// sees each progress event (and may cancel the job).
static std::optional<exports::ExportDone> run_export(shell::JobBoard& board, const exports::ExportContext& ctx,
                                                     const exports::ExportJob& job,
                                                     const std::function<void(const exports::ExportProgress&,
                                                                              platform::CancelFlag&)>& progress) {
  auto j = exports::start_folder_export(shell::JobPlace{&board, ctx.generation, "export"}, ctx, job);
  for (;;) {
    auto r = j.events.try_recv();
    if (r.closed()) return std::nullopt;
    if (!r.has_value()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (std::holds_alternative<platform::JobFailed>(*r.value)) return std::nullopt;
    auto& e = std::get<exports::ExportEvent>(*r.value);
    if (auto* p = std::get_if<exports::ExportProgress>(&e)) {
      if (progress) progress(*p, j.cancel);
      continue;
    }
    return std::move(std::get<exports::ExportDone>(e));
  }
}

// export_bench export-mbox ARCHIVE OUT: the MBOX export as one whole
// process, timed by its parent from start to exit as readpst is.
static int export_mbox_process(const fs::path& archive, const fs::path& out, std::optional<unsigned> helpers) {
  shell::JobBoard board;
  evidence::EvidenceContext context;
  if (!open_archive(context, board, archive)) return 1;
  auto made = whole_archive_job(context, archive);
  if (!made) return 1;
  made->first.format = exports::ExportFormat::Mbox;
  made->first.destination = out;
  if (helpers) made->second.helpers = *helpers;
  auto done = run_export(board, made->second, made->first, {});
  board.wait_all(std::chrono::milliseconds(600000));
  if (!done || !done->summary) {
    std::fprintf(stderr, "export: %s\n", done ? done->status_line.text().c_str() : "failed");
    return 1;
  }
  return 0;
}

// The MBOX written by the export read back with Python beside readpst's
// (bench/mbox_readback.py); true when both hold the same messages.
static bool mbox_read_back_matches(const fs::path& ours, const fs::path& readpst_out) {
  const fs::path script = fs::path(HALVOREN_SOURCE_DIR) / "bench" / "mbox_readback.py";
  auto r = platform::run_process({"/usr/bin/python3", {script.string(), ours.string(), readpst_out.string()},
                                  std::nullopt, true, false, std::nullopt, {}, {}});
  if (r) std::printf("%s", r->stdout_text.c_str());
  if (!r || r->exit_code != 0) std::printf("MBOX read back: FAILED against readpst -o\n");
  return r && r->exit_code == 0;
}

struct Spread {
  double min = 0, median = 0, max = 0;
};
static Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  const std::size_t n = v.size();
  return {v.front(), n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.back()};
}

int main(int argc, char** argv) {
  if ((argc == 4 || argc == 5) && std::string_view(argv[1]) == "export-mbox")
    return export_mbox_process(argv[2], argv[3],
                               argc == 5 ? std::optional(static_cast<unsigned>(std::atoi(argv[4]))) : std::nullopt);
  if (argc < 3) {
    std::fprintf(stderr, "usage: export_bench WORKDIR SIZE_MB [N]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const std::uint64_t size_mb = std::strtoull(argv[2], nullptr, 10);
  const std::uint64_t small = argc > 3 && argv[3][0] != '-' ? std::strtoull(argv[3], nullptr, 10) : 20000;
  std::optional<std::uint64_t> files_limit;
  std::optional<unsigned> helpers;  // the export's helpers beside its writer (default: the cores allow)
  fs::path keep_pst;  // where the exported PST is moved instead of deleted (to compare builds byte for byte)
  fs::path given_archive, keep_archive;
  int process_runs = 0;
  std::string_view only;
  bool no_listing = false, container = false, random = false;
  for (int i = 3; i < argc; ++i) {
    no_listing = no_listing || std::string_view(argv[i]) == "--no-listing";
    container = container || std::string_view(argv[i]) == "--container";
    random = random || std::string_view(argv[i]) == "--random";
  }
  for (int i = 3; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--files") files_limit = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::string_view(argv[i]) == "--only") only = argv[i + 1];
    if (std::string_view(argv[i]) == "--helpers") helpers = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    if (std::string_view(argv[i]) == "--keep-pst") keep_pst = argv[i + 1];
    if (std::string_view(argv[i]) == "--archive") given_archive = argv[i + 1];
    if (std::string_view(argv[i]) == "--keep-archive") keep_archive = argv[i + 1];
    if (std::string_view(argv[i]) == "--process-runs") process_runs = std::atoi(argv[i + 1]);
  }
  const auto wanted = [&](std::string_view what) { return only.empty() || only == what; };
  fs::create_directories(dir);
  const fs::path archive = given_archive.empty() ? dir / "export_bench_source.pst" : given_archive;
  const fs::path mbox = dir / "export_bench.mbox";
  const fs::path pst = dir / "export_bench.pst";
  const auto clean = [&] {
    std::error_code ec;
    for (const fs::path& p : {mbox, pst, exports::container_path(mbox), fs::path(mbox.string() + ".report.txt"),
                              fs::path(pst.string() + ".report.txt"), dir / "export_bench_cat.bin"})
      fs::remove(p, ec);
    if (given_archive.empty()) fs::remove(archive, ec);
    fs::remove_all(dir / "export_bench_readpst", ec);
    fs::remove_all(dir / "export_bench_eml", ec);
    fs::remove_all(dir / "export_bench_msg", ec);
  };
  clean();

  // The archive, written by the writer alone: the PST export's own rate
  // without the reading (against bench/pst_write_bench's).
  const auto write_start = Clock::now();
  if (given_archive.empty()) {
    writer::PstWriter w(archive);
    auto files = w.add_folder({.display_name = "Attachments"});
    auto many = w.add_folder({.display_name = "Many"});
    if (!files || !many) return 1;
    std::uint64_t total = 0;
    std::uint32_t seed = 1;
    std::uint64_t state = 12345;
    while (total < size_mb * 1000000) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      const double u = static_cast<double>(state >> 11) / 9007199254740992.0;
      const auto size = static_cast<std::uint64_t>(std::exp(std::log(100e3) + u * (std::log(20e6) - std::log(100e3))));
      writer::MessageSpec m{.subject = "Attachment " + std::to_string(seed), .sender_name = "Ann",
                            .sender_email = "ann@example.org", .display_to = "Bob", .body_text = "See attached."};
      m.attachments.push_back({"file" + std::to_string(seed) + ".bin", {},
                               random ? random_bytes(size, seed) : bench::generated_bytes(size, seed), nullptr});
      if (auto r = w.add_message(*files, m); !r) {
        std::fprintf(stderr, "write: %s\n", r.error().message().c_str());
        return 1;
      }
      total += size;
      ++seed;
    }
    for (std::uint64_t i = 0; i < small; ++i) {
      writer::MessageSpec m{.subject = "Note " + std::to_string(i), .sender_name = "Carl",
                            .sender_email = "carl@example.org", .display_to = "Dan",
                            .body_text = "From here on, a short note " + std::to_string(i)};
      if (auto r = w.add_message(*many, m); !r) return 1;
    }
    if (auto r = writer::commit_pst_file(std::move(w).take_writer_parts()); !r) {
      std::fprintf(stderr, "commit: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  const double write_s = seconds_since(write_start);
  std::error_code archive_ec;
  const double archive_mb = static_cast<double>(fs::file_size(archive, archive_ec)) / 1e6;
  if (archive_ec) return std::fprintf(stderr, "%s: %s\n", archive.c_str(), archive_ec.message().c_str()), 1;
  if (given_archive.empty())
    std::printf("archive: %.1f MB (%s attachment bytes), %llu small messages, written in %.2f s (%.1f MB/s); "
                "peak RSS after writing it %.1f MB\n",
                archive_mb, random ? "pseudo-random" : "patterned", static_cast<unsigned long long>(small), write_s,
                archive_mb / write_s, peak_rss_mb());
  else
    std::printf("archive: %s, %.1f MB (given)\n", archive.c_str(), archive_mb);
  if (!keep_archive.empty() && given_archive.empty()) {
    std::error_code ec;
    fs::copy_file(archive, keep_archive, fs::copy_options::overwrite_existing, ec);
    std::printf("archive kept as %s%s\n", keep_archive.c_str(), ec ? " (FAILED)" : "");
  }

  // The archive's bytes on their way to the disk (the writer's page cache)
  // are not the export's: the open starts from a fresh peak.
  reset_peak();
  shell::JobBoard board;
  evidence::EvidenceContext context;
  if (!open_archive(context, board, archive)) return 1;
  auto made = whole_archive_job(context, archive);
  if (!made) return 1;
  std::printf("archive open: RSS %.1f MB (peak while opening %.1f MB)\n", rss_mb(), peak_rss_mb());
  auto& [job, ctx] = *made;
  if (helpers) ctx.helpers = *helpers;

  struct Measured {
    double seconds = -1;
    double cpu = 0;  // the CPU time of all its threads
    double peak_mb = 0;
    double peak_written_mb = 0;  // once every message is written (before a PST or MBOX is committed)
    std::uint64_t messages = 0;  // written (MBOX, PST: the summary's; EML, MSG: the files)
    fs::path output;             // MBOX, PST: the summary's
    bool cancelled = false;
  };
  // One export on the board; with `stop_after` it is cancelled once that
  // many messages are done.
  const auto run = [&](exports::ExportFormat format, const fs::path& out,
                       std::optional<std::uint64_t> stop_after = std::nullopt) -> Measured {
    job.format = format;
    job.destination = out;
    Measured m;
    reset_peak();
    const auto t = Clock::now();
    const double cpu_at_start = cpu_seconds();
    auto done = run_export(board, ctx, job, [&](const exports::ExportProgress& p, platform::CancelFlag& cancel) {
      if (stop_after && p.done >= *stop_after) cancel.cancel();
      if (p.total > 0 && p.done == p.total) m.peak_written_mb = peak_rss_mb();
    });
    if (!done) return m;
    const exports::ExportDone& d = *done;
    m.seconds = seconds_since(t);
    m.cpu = cpu_seconds() - cpu_at_start;
    m.peak_mb = peak_rss_mb();
    m.cancelled = d.cancelled;
    if (d.summary) {
      m.messages = d.summary->messages;
      m.output = d.summary->output_path;
    } else if (d.files_written > 0) {
      m.messages = d.files_written;
    } else {
      std::fprintf(stderr, "export: %s\n", d.status_line.text().c_str());
      m.seconds = -1;
    }
    return m;
  };
  const auto remove_outputs = [&](const fs::path& out) {
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::remove(fs::path(out.string() + ".report.txt"), ec);
    fs::remove(fs::path(out.string() + ".unexported.csv"), ec);
  };
  const auto print = [&](const char* what, const Measured& m, double cat_rate) {
    if (m.seconds <= 0) {
      std::printf("%s export: FAILED\n", what);
      return;
    }
    std::printf("%s export: %llu messages%s in %.2f s (CPU %.2f s), peak RSS %.1f MB (goal <= 256 MB; %.1f MB until "
                "the last message was written)",
                what, static_cast<unsigned long long>(m.messages), m.cancelled ? " (then cancelled)" : "", m.seconds,
                m.cpu, m.peak_mb, m.peak_written_mb);
    if (!m.cancelled)
      std::printf(", %.1f MB/s, %.2f of cat", archive_mb / m.seconds,
                  cat_rate > 0 ? archive_mb / m.seconds / cat_rate : 0.0);
    std::printf("\n");
  };

  // What listing every row costs by itself (the store's share of each
  // export's peak): a source of its own, every folder's rows read in batches.
  if (!no_listing) {
    reset_peak();
    const auto t = Clock::now();
    auto listing = context.source_opener()();
    std::uint64_t rows = 0;
    if (listing)
      for (std::size_t f = 0; f < (*listing)->folders().size(); ++f) {
        auto batches = (*listing)->rows(f);
        for (;;) {
          auto b = batches->next(2000);
          rows += b.rows.size();
          if (b.done || b.not_read) break;
        }
      }
    std::printf("listing %llu rows alone: %.1f s, peak RSS %.1f MB\n", static_cast<unsigned long long>(rows),
                seconds_since(t), peak_rss_mb());
  }

  const double cat_s = run_seconds("/usr/bin/sh", {"-c", "cat '" + archive.string() + "' > '" +
                                                             (dir / "export_bench_cat.bin").string() + "' && sync"});
  {
    std::error_code ec;
    fs::remove(dir / "export_bench_cat.bin", ec);
  }
  const double cat_rate = cat_s > 0 ? archive_mb / cat_s : 0;
  std::printf("cat into the same folder: %.1f MB/s\n", cat_rate);

  Measured mbox_m;
  if (wanted("mbox")) {
    job.verifiable_container = container;
    mbox_m = run(exports::ExportFormat::Mbox, mbox);
    job.verifiable_container = false;
    print(container ? "MBOX (with its container)" : "MBOX", mbox_m, cat_rate);
    if (std::error_code ec; !mbox_m.output.empty() && fs::exists(mbox_m.output, ec))
      std::printf("mbox %s: %llu bytes\n", mbox_m.output.filename().c_str(),
                  static_cast<unsigned long long>(fs::file_size(mbox_m.output, ec)));
    const fs::path zip = exports::container_path(mbox);
    if (std::error_code ec; container && fs::exists(zip, ec)) {
      const std::uint64_t zip_bytes = fs::file_size(zip, ec);
      const double unzip_s = run_seconds("/usr/bin/sh", {"-c", "/usr/bin/unzip -tq '" + zip.string() + "' > /dev/null"});
      std::printf("container: %llu bytes (%.1f MB, %.2f GiB), unzip -t %s (%.1f s)\n",
                  static_cast<unsigned long long>(zip_bytes), static_cast<double>(zip_bytes) / 1e6,
                  static_cast<double>(zip_bytes) / (1ULL << 30), unzip_s > 0 ? "passes" : "FAILS", unzip_s);
      mbox_m.seconds = unzip_s > 0 ? mbox_m.seconds : -1;
    } else if (container) {
      std::printf("container: NOT WRITTEN\n");
      mbox_m.seconds = -1;
    }
    std::error_code ec;
    fs::remove(zip, ec);
  }
  double readpst_s = -1;
  bool read_back_ok = true;
  const auto readpst_tool = platform::system_tool_path("readpst");
  const fs::path readpst_dir = dir / "export_bench_readpst";
  if (readpst_tool && wanted("mbox")) {
    fs::create_directories(readpst_dir);
    readpst_s = run_seconds(*readpst_tool, {"-q", "-o", readpst_dir.string(), archive.string()});
    if (mbox_m.seconds > 0 && readpst_s > 0) read_back_ok = mbox_read_back_matches(mbox_m.output.empty() ? mbox : mbox_m.output, readpst_dir);
    fs::remove_all(readpst_dir);
  }
  if (wanted("mbox")) remove_outputs(mbox);
  if (mbox_m.seconds > 0 && readpst_s > 0)
    std::printf("MBOX export against readpst -o on the same archive: %.2fx its speed (readpst %.2f s)\n",
                readpst_s / mbox_m.seconds, readpst_s);

  // The MBOX export as a whole process against readpst -o, alternated.
  if (process_runs > 0 && readpst_tool) {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    std::vector<double> ours, peer;
    for (int k = 0; k < process_runs && !ec; ++k) {
      const bool last = k + 1 == process_runs;
      const double o = run_seconds(self, {"export-mbox", archive.string(), mbox.string()});
      if (!last || o <= 0) remove_outputs(mbox);
      fs::create_directories(readpst_dir);
      const double r = run_seconds(*readpst_tool, {"-q", "-o", readpst_dir.string(), archive.string()});
      if (!last || r <= 0) fs::remove_all(readpst_dir);
      std::printf("process run %d: ours %.2f s, readpst -o %.2f s\n", k + 1, o, r);
      if (o <= 0 || r <= 0) {
        read_back_ok = false;
        break;
      }
      ours.push_back(o);
      peer.push_back(r);
      if (last) read_back_ok = mbox_read_back_matches(mbox, readpst_dir) && read_back_ok;
    }
    remove_outputs(mbox);
    fs::remove_all(readpst_dir, ec);
    if (!ours.empty()) {
      const Spread a = spread(ours), b = spread(peer);
      std::printf("MBOX export as a whole process, %zu runs alternated with readpst -o: ours %.2f / %.2f / %.2f s, "
                  "readpst %.2f / %.2f / %.2f s (min / median / max); %.2fx readpst's speed, median against median\n",
                  ours.size(), a.min, a.median, a.max, b.min, b.median, b.max, b.median / a.median);
    }
  }

  Measured pst_m;
  if (wanted("pst")) {
    pst_m = run(exports::ExportFormat::Pst, pst);
    print("PST", pst_m, cat_rate);
  }
  // The exported PST read back by readpst: every message in its one folder.
  // Its attachments (all ".bin") are discarded (-a), so the read-back does
  // not write the attachment bytes a third time beside the source and the
  // export.
  if (auto tool = platform::system_tool_path("readpst"); tool && pst_m.seconds > 0) {
    fs::create_directories(dir / "export_bench_readpst");
    auto r = platform::run_process({*tool, {"-a", ".none", "-o", (dir / "export_bench_readpst").string(), pst.string()},
                                    std::nullopt, true, false, std::nullopt, {}, {}});
    std::uint64_t items = 0;
    if (r && r->exit_code == 0) {
      const std::string& out = r->stdout_text;
      for (std::size_t at = out.find(" items done"); at != std::string::npos; at = out.find(" items done", at + 1)) {
        std::size_t from = out.rfind(' ', at - 1);
        // Per folder; the store's top folder counts its sub-folders as
        // items too, so the export's one folder is the largest count.
        items = std::max<std::uint64_t>(items, std::strtoull(out.c_str() + from + 1, nullptr, 10));
      }
    }
    std::printf("readpst reads %llu messages from the exported PST's folder (expected %llu)\n",
                static_cast<unsigned long long>(items), static_cast<unsigned long long>(pst_m.messages));
    fs::remove_all(dir / "export_bench_readpst");
  }
  if (std::error_code ec; !keep_pst.empty() && pst_m.seconds > 0) {
    fs::rename(pst, keep_pst, ec);
    if (ec) fs::copy_file(pst, keep_pst, fs::copy_options::overwrite_existing, ec);
    std::printf("exported PST kept as %s%s\n", keep_pst.c_str(), ec ? " (FAILED)" : "");
  }
  remove_outputs(pst);

  bool files_ok = true;
  if ((!files_limit || *files_limit > 0) && wanted("files")) {
    for (const auto& [format, name, folder] :
         {std::tuple{exports::ExportFormat::Eml, "EML", dir / "export_bench_eml"},
          std::tuple{exports::ExportFormat::Msg, "MSG", dir / "export_bench_msg"}}) {
      const Measured m = run(format, folder, files_limit);
      print(name, m, cat_rate);
      files_ok = files_ok && m.seconds > 0;
      remove_outputs(folder);
      // readpst -e writes every message as an .eml file of its own: the
      // peer of a whole EML export (not of one stopped by --files).
      if (format == exports::ExportFormat::Eml && !files_limit && m.seconds > 0)
        if (auto tool = platform::system_tool_path("readpst")) {
          fs::create_directories(dir / "export_bench_readpst");
          const double s = run_seconds(*tool, {"-q", "-e", "-o", (dir / "export_bench_readpst").string(), archive.string()});
          fs::remove_all(dir / "export_bench_readpst");
          if (s > 0)
            std::printf("EML export against readpst -e on the same archive: %.2fx its speed (readpst %.1f s)\n",
                        s / m.seconds, s);
        }
    }
  }
  {
    const auto t = Clock::now();
    const std::size_t max = writer::max_folder_messages();
    std::printf("one PST folder holds at most %zu messages (found in %.2f s)\n", max, seconds_since(t));
  }
  board.wait_all(std::chrono::milliseconds(60000));
  clean();
  return (!wanted("mbox") || mbox_m.seconds > 0) && (!wanted("pst") || pst_m.seconds > 0) && files_ok && read_back_ok
             ? 0
             : 1;
}
