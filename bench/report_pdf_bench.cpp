// Writes PDF reports of text in four scripts (Latin, Cyrillic, Chinese,
// Arabic), one full page per message, and prints pages/s, MB/s against `dd`
// writing as many bytes into the same folder, and the peak RSS of runs of
// 500 and of the full page count (each in its own child process, so the
// figures are the writer's own; streaming keeps them flat).
//
//   report_pdf_bench OUT-FOLDER [pages]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/peak_memory.hpp"
#include "lib/platform/process.hpp"
#include "src/report/report_message.hpp"
#include "src/report/report_pdf.hpp"

using namespace halvoren::report;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
// Hands out one reused ReportMessage again and again, so the source's own memory does not grow
// with the page count. The returned pointer refers to that single object, and the following call
// to next() changes it.
class Pages : public ReportMessageSource {
 public:
  explicit Pages(std::uint64_t n) : n_(n) {}
  // Reports no total, so the count is not known up front and the front page has to leave room for
  // it.
  std::optional<std::uint64_t> total() const override { return std::nullopt; }
  const ReportMessage* next() override {
    // node_id doubles as the counter of messages handed out. From a zero start, n_ = 3 gives ids
    // 1, 2 and 3, then null.
    if (m_.node_id >= n_) return nullptr;
    ++m_.node_id;
    return &m_;
  }

 private:
  std::uint64_t n_;
  ReportMessage m_;
};

// The message section picks a line with i % 4, so the number of entries here and that divisor must
// change together.
const char* kLines[] = {
    "Received: from mail.example.com by mx.example.org with ESMTPS; the quick brown fox jumps",
    "Съешь же ещё этих мягких французских булок, да выпей чаю — доказательство сообщения",
    "电子邮件证据的完整性由哈希值保证，本报告列出每封邮件的发件人和收件人以及附件",
    "مرحبا بالعالم هذه رسالة بريد إلكتروني محفوظة كدليل في التحقيق الجنائي الرقمي",
};

// Supplies a minimal front page and a message section that fills its page with text, in place of
// the default sections, so the run mostly measures text drawing and page output.
ReportSections sections() {
  ReportSections s;
  s.front = [](ReportCanvas& c, const ReportContext&, std::optional<std::uint64_t>,
               ReportExhibits*) -> std::optional<DeferredPlace> {
    draw_heading(c, "BENCHMARK");
    set_fill_colour(c, 0.45f, 0.45f, 0.45f);
    draw_text(c, "Messages in report:", 9, ReportFont::Regular, kLabelX, c.y);
    // Reserved while c.y is still on the label's line; moving c.y down first would separate the
    // number from its label. The returned place lets the writer fill in the count later.
    auto p = reserve_deferred_place(c);
    c.y -= 5;
    return p;
  };
  s.message = [](ReportCanvas& c, std::uint64_t n, std::optional<std::uint64_t>, const ReportMessage&, bool,
                 ReportExhibits*) {
    draw_heading(c, "MESSAGE " + std::to_string(n));
    // Draws as long as another 5.8 units fit above the bottom limit. Were the limit 20, a c.y of
    // 26 would still draw (20.2) and 25 would stop (19.2). The loop ends because draw_paragraph
    // lowers c.y.
    for (int i = 0; c.y - 5.8f >= kBottomLimit; ++i)
      draw_paragraph(c, kLines[i % 4]);
  };
  return s;
}

struct Run {
  double seconds = 0;
  double peak_mb = 0;
  std::uintmax_t bytes = 0;
  bool ok = false;
};

// Writes one report in a child process and gathers its figures. The file size is read by the
// parent from the finished file; main checks ok before it uses bytes.
Run run_child(const fs::path& out, std::uint64_t pages) {
  const auto child = halvoren::bench::run_in_child([&] {
    Pages src(pages);
    auto w = write_report_pdf(src, out, ReportContext{}, sections());
    if (!w) std::fprintf(stderr, "report failed: %s\n", w.error().c_str());
    return w.has_value();
  });
  Run r;
  r.seconds = child.seconds;
  r.peak_mb = child.peak_mb;
  r.ok = child.ok;
  std::error_code ec;
  r.bytes = fs::file_size(out, ec);
  return r;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT-FOLDER [pages]\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  const std::uint64_t pages = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 5000;
  // The short run is the baseline for memory: a ratio near 1.00 between the two peaks means that
  // memory does not grow with the page count.
  Run small = run_child(dir / "bench-500.pdf", 500);
  Run big = run_child(dir / "bench-full.pdf", pages);
  if (!small.ok || !big.ok) return 1;

  // dd writing the same number of bytes into the same folder.
  halvoren::platform::ProcessSpec dd;
  dd.program = "/usr/bin/dd";
  // Rounds up so that dd never writes less than the report: 1,000,000 bytes become 976 + 1 = 977
  // blocks of 1,024 bytes. The excess is at most one block.
  const std::uintmax_t kib = big.bytes / 1024 + 1;
  // conv=fsync makes dd flush its data before it exits, so the measured time includes the write to
  // the device and not just the copy into the page cache.
  dd.args = {"if=/dev/zero", "of=" + (dir / "bench-dd.bin").string(), "bs=1024", "count=" + std::to_string(kib),
             "conv=fsync"};
  auto t0 = Clock::now();
  auto ddr = halvoren::platform::run_process(dd);
  const double dd_s = std::chrono::duration<double>(Clock::now() - t0).count();
  fs::remove(dir / "bench-dd.bin");

  const double mb = big.bytes / 1e6;
  std::printf("pages:            %llu (+ front page)\n", static_cast<unsigned long long>(pages));
  std::printf("file:             %.1f MB\n", mb);
  std::printf("time:             %.2f s\n", big.seconds);
  std::printf("pages/s:          %.0f\n", pages / big.seconds);
  std::printf("MB/s:             %.1f\n", mb / big.seconds);
  // Both rates use the report's size, so the ratio comes down to dd_s / big.seconds: 0.1 s for dd
  // against 2 s for the report prints 0.050. If dd fails, only this line is left out.
  if (ddr && ddr->success())
    std::printf("dd MB/s:          %.1f (report / dd = %.3f)\n", mb / dd_s, (mb / big.seconds) / (mb / dd_s));
  std::printf("peak RSS, 500:    %.1f MB\n", small.peak_mb);
  std::printf("peak RSS, %llu:  %.1f MB (ratio %.2f; limit 256 MB)\n", static_cast<unsigned long long>(pages),
              big.peak_mb, big.peak_mb / small.peak_mb);
  return 0;
}
