// The review import on one archive through the product's own path, with the
// process's peak resident memory.
//
//   review_import ARCHIVE ROWS [WORKBOOK]
//       reads the archive's message summaries once (the floor: what any
//       matching must read), writes a reviewer's workbook of ROWS rows made
//       from those messages (every fourth row names an email the archive
//       lacks, every fourth is written loosely: a reply prefix, minutes
//       only, no sender; the rest exactly), then times each phase the window
//       runs: read (the workbook), rows (header, columns, rows to match),
//       gather (the job reading the archive's messages) and match (every
//       row decided). Prints seconds and VmHWM after each phase, the outcome
//       counts and the ratio of the job's reading to the floor. The workbook
//       is deleted at the end unless WORKBOOK was given.
//
// The archive: the writer-built one of bench/pst_write_bench (for example
// `pst_write_bench big.pst 2048 --keep`).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/peak_memory.hpp"
#include "src/evidence/context/sources.hpp"
#include "src/evidence/evidence_error.hpp"
#include "src/review_import/match_job.hpp"
#include "src/review_import/rows.hpp"
#include "src/review_import/sheet_time.hpp"
#include "src/review_import/tests/xlsx_builder.hpp"
#include "src/review_import/workbook.hpp"

using namespace halvoren;
using namespace halvoren::review_import;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string utc_text(std::int64_t unix, bool seconds) {
  const std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, seconds ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%d %H:%M", &tm);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ARCHIVE ROWS [WORKBOOK]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path archive = argv[1];
  const long want = std::strtol(argv[2], nullptr, 10);
  const std::filesystem::path book =
      argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::temp_directory_path() / "review_import_bench.xlsx";
  const platform::CancelFlag cancel;
  const auto quiet = [](std::string) {};

  // The floor: the summaries of every message, read once.
  auto t0 = Clock::now();
  auto source = evidence::open_store_file_source(archive);
  if (!source) return std::fprintf(stderr, "%s\n", evidence::evidence_error_text(source.error()).c_str()), 1;
  auto messages = read_source_messages(**source, 0, nullptr, cancel, quiet);
  if (!messages) return std::fprintf(stderr, "%s\n", messages.error().c_str()), 1;
  source->reset();
  const double floor_s = since(t0);
  std::printf("read summaries: %.2f s, %zu messages, %.0f messages/s; VmHWM %.0f MB\n", floor_s, messages->size(),
              static_cast<double>(messages->size()) / std::max(floor_s, 1e-9), bench::peak_rss_mb());
  std::vector<const ReviewMessage*> usable;
  for (const auto& m : *messages)
    if (!m.subject.empty() && (m.sent_secs || m.received_secs)) usable.push_back(&m);
  if (usable.empty()) return std::fprintf(stderr, "no message with a subject and a time\n"), 1;

  // The reviewer's workbook, written by a child process so that the
  // writer's own memory is not counted as the product's.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return std::perror("fork"), 1;
  if (child == 0) {
    std::vector<std::vector<std::string>> rows = {{"Item", "Subject", "From", "Date Sent"}};
    const std::size_t stride = std::max<std::size_t>(1, usable.size() / static_cast<std::size_t>(std::max(want, 1L)));
    for (long i = 0; i < want; ++i) {
      const ReviewMessage& m = *usable[(static_cast<std::size_t>(i) * stride) % usable.size()];
      const std::int64_t t = m.sent_secs ? m.sent_secs : m.received_secs;
      const std::string item = "R-" + std::to_string(i);
      if (i % 4 == 0)
        rows.push_back({item, "Absent email " + std::to_string(i), "Nobody", utc_text(946684800 + i * 61, true)});
      else if (i % 4 == 1)
        rows.push_back({item, "RE: " + m.subject, "", utc_text(t, false)});
      else
        rows.push_back({item, m.subject, m.sender_name, utc_text(t, true)});
    }
    review_import::testing::write_review_xlsx(book, rows);
    std::fflush(nullptr);
    _exit(0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::fprintf(stderr, "writing the workbook failed\n"), 1;
  usable.clear();
  messages->clear();
  messages->shrink_to_fit();

  // read: the workbook as the window's job reads it.
  auto t1 = Clock::now();
  auto wb = read_review_workbook(book);
  if (!wb) return std::fprintf(stderr, "%s\n", wb.error().c_str()), 1;
  const double read_s = since(t1);
  std::printf("read: %.2f s, %zu sheet rows (%ld KB file); VmHWM %.0f MB\n", read_s, wb->sheets.front().rows.size(),
              static_cast<long>(std::filesystem::file_size(book) / 1024), bench::peak_rss_mb());

  // rows: header row, columns, the rows to match.
  auto t2 = Clock::now();
  RowsInput in;
  in.sheet = &wb->sheets.front();
  in.date1904 = wb->date1904;
  in.header_row = find_header_row(*in.sheet);
  in.columns = detect_columns(*in.sheet, in.header_row);
  in.zone = resolve_sheet_zone("UTC");
  MatchJobRequest req;
  req.open_source = evidence::store_file_opener(archive);
  req.rows = build_review_rows(in);
  const double rows_s = since(t2);
  wb = std::unexpected(std::string());
  std::printf("rows: %.2f s, %zu rows to match; VmHWM %.0f MB\n", rows_s, req.rows.size(), bench::peak_rss_mb());

  // gather and match: the matching job as the window runs it; the job says
  // "Matching {p0} rows against {scanned} messages..." when gathering ends.
  auto t3 = Clock::now();
  std::optional<Clock::time_point> matching_from;
  double gather_peak = 0;
  auto done = run_match_job(req, cancel, [&](std::string text) {
    if (!matching_from && text.starts_with("Matching ")) {
      matching_from = Clock::now();
      gather_peak = bench::peak_rss_mb();
    }
  });
  if (!done) return std::fprintf(stderr, "%s\n", done.error().c_str()), 1;
  const auto t4 = Clock::now();
  if (!matching_from) matching_from = t4;
  const double gather_s = std::chrono::duration<double>(*matching_from - t3).count();
  const double match_s = std::chrono::duration<double>(t4 - *matching_from).count();
  std::size_t counts[3] = {0, 0, 0};
  for (const auto& r : done->matches) ++counts[static_cast<int>(r.outcome)];
  std::printf("gather: %.2f s, %llu messages read; VmHWM %.0f MB\n", gather_s,
              static_cast<unsigned long long>(done->scanned), gather_peak);
  std::printf("match: %.2f s, %.0f rows/s; confident %zu, ambiguous %zu, unmatched %zu; VmHWM %.0f MB\n", match_s,
              static_cast<double>(req.rows.size()) / std::max(match_s, 1e-9), counts[0], counts[1], counts[2],
              bench::peak_rss_mb());
  std::printf("ratio gather / read floor: %.2f; whole job / read floor: %.2f\n", gather_s / std::max(floor_s, 1e-9),
              (gather_s + match_s) / std::max(floor_s, 1e-9));
  std::printf("peak RSS (VmHWM): %.0f MB (limit 256)\n", bench::peak_rss_mb());
  if (argc <= 3) std::filesystem::remove(book);
  return 0;
}
