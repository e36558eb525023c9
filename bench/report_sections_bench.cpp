// A report with attachments over a writer-built archive of 2,000 messages,
// each with a 3-page PDF and a 640 x 480 photo (every 500th also a
// 24-megapixel one), read through the evidence source the window uses and
// written with the default sections. Prints exhibit MB/s against `cp` of
// the same files, imported pages/s, and the report's peak RSS (its own
// child process; limit 256 MB, the 1 GiB picture decode limit aside).
//
//   report_sections_bench OUT-FOLDER [messages]
#include <stb_image_write.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "bench/open_evidence.hpp"
#include "bench/peak_memory.hpp"
#include "lib/platform/process.hpp"
#include "pst/writer/fixture.hpp"
#include "src/report/report_sections.hpp"
#include "src/report/source_attachments.hpp"
#include "src/shell/job_board.hpp"

using namespace halvoren;
using namespace halvoren::report;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Output callback for the JPEG encoder, which may deliver the file in several pieces. Each piece
// is appended to the Bytes object passed as ctx, so the order of calls gives the order of the
// file.
void append_out(void* ctx, void* data, int size) {
  auto* out = static_cast<Bytes*>(ctx);
  out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

// Makes a JPEG from a computed pattern, so the same size and seed give the same pixels. The raw
// buffer takes three bytes per pixel, 72 MB for 6000 x 4000, and is freed on return.
Bytes photo(int w, int h, int seed) {
  Bytes px(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Rows are packed without padding, as the encoder call expects. At width 640, pixel x = 2, y
      // = 1 starts at (640 + 2) * 3 = 1926.
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 3];
      // The cast keeps the low eight bits, so the gradient repeats every 256 pixels: x = 300 with
      // seed 1 gives 301, stored as 45.
      p[0] = static_cast<std::uint8_t>(x + seed);
      p[1] = static_cast<std::uint8_t>(y * 2);
      p[2] = static_cast<std::uint8_t>((x ^ y) + seed);
    }
  Bytes out;
  stbi_write_jpg_to_func(append_out, &out, w, h, 3, px.data(), 85);
  return out;
}

// Writes a real PDF to path and returns its bytes. The file stays on disk, and the caller deletes
// it.
Bytes three_pages(const fs::path& path) {
  auto doc = pdf::PdfDocument::create(path, "Exhibit");
  (*doc)->begin_page();
  auto fonts = load_report_fonts(**doc);
  ReportCanvas c = new_report_canvas(std::move(*fonts), **doc, 0);
  for (int i = 1; i <= 3; ++i) {
    // The first page was already begun on the document, so only pages 2 and 3 are started here.
    // Each holds 40 lines, 6 units apart, from y = 260 down to 260 - 39 * 6 = 26.
    if (i > 1) new_page(c);
    for (int l = 0; l < 40; ++l)
      draw_text(c, "Exhibit page " + std::to_string(i) + " line " + std::to_string(l), 10, ReportFont::Regular, 20,
                260 - l * 6);
  }
  (void)(*doc)->finish();
  // Read back only after finish(), since the file is not complete before that.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Builds the archive in a child of its own, so the report's child starts
// small.
bool build_archive(const fs::path& pst, int messages) {
  // Only the success flag comes back from the child; the archive itself is passed on as the file
  // at pst.
  return bench::run_in_child([&] {
    const Bytes pdf = three_pages(pst.parent_path() / "exhibit.pdf");
    fs::remove(pst.parent_path() / "exhibit.pdf");
    const Bytes small = photo(640, 480, 1);
    const Bytes large = photo(6000, 4000, 2);
    writer::FixtureStore fx;
    const auto inbox = fx.folder("Inbox");
    for (int i = 0; i < messages; ++i) {
      writer::MessageSpec m{.subject = "Message " + std::to_string(i), .sender_email = "a@example.org",
                            .body_text = "Body of message " + std::to_string(i)};
      m.attachments = {{"pages.pdf", pdf, {}, nullptr}, {"photo.jpg", small, {}, nullptr}};
      // Index 0 matches too, so even a one-message archive gets a large photo. With 2,000 messages
      // the indices are 0, 500, 1000 and 1500, which makes 4,004 attachments in all.
      if (i % 500 == 0) m.attachments.push_back({"large.jpg", large, {}, nullptr});
      fx.message(inbox, m);
    }
    fx.save(pst);
    return true;
  }).ok;
}

// Collects the ids of all rows in every folder at construction, so total() is known before the
// first message. Listings are opened one message at a time in next(), which keeps only the current
// message in memory.
class Messages : public ReportMessageSource {
 public:
  explicit Messages(evidence::EvidenceSource& s) : s_(s) {
    for (std::size_t f = 0; f < s.folders().size(); ++f) {
      auto rows = s.rows(f);
      while (true) {
        auto b = rows->next(1000);
        for (const auto& r : b.rows) ids_.push_back(r.id);
        // Stopping on an empty batch as well as on done keeps the loop from spinning if a batch
        // brings no rows.
        if (b.done || b.rows.empty()) break;
      }
    }
  }
  std::optional<std::uint64_t> total() const override { return ids_.size(); }
  const ReportMessage* next() override {
    if (at_ >= ids_.size()) return nullptr;
    const std::uint64_t id = ids_[at_++];
    // Cleared before refilling, so nothing from the previous message carries over. The pointer
    // returned earlier now shows the new content.
    m_ = ReportMessage{};
    auto listing = s_.open_message_listing(id);
    // A message whose listing cannot be opened is passed over. at_ has already moved on, so the
    // recursive call tries the next id and ends at the end of the list.
    if (!listing) return next();
    // at_ was advanced above, so these numbers start at 1.
    m_.subject = "Message " + std::to_string(at_);
    m_.sender_email = "a@example.org";
    m_.attachments = source_report_attachments(&s_, id, *listing);
    return &m_;
  }

 private:
  evidence::EvidenceSource& s_;
  std::vector<std::uint64_t> ids_;
  std::size_t at_ = 0;
  ReportMessage m_;
};

// Opens the archive, collects the message ids and writes the report all in one child, so the peak
// covers reading as well as writing. source is declared before messages, which holds a reference
// into it, and so outlives it.
bench::ChildRun report_child(const fs::path& pst, const fs::path& out) {
  return bench::run_in_child([&] {
    shell::JobBoard board;
    evidence::EvidenceContext context;
    context.set_job_board(&board);
    if (!bench::open_until_source(context, pst)) return false;
    auto source = context.source_opener()();
    if (!source) return false;
    Messages messages(**source);
    ReportContext ctx;
    ctx.source_path = pst;
    ctx.include_attachments = true;
    auto w = write_report_pdf(messages, out, ctx, default_report_sections());
    if (!w) std::fprintf(stderr, "report failed: %s\n", w.error().c_str());
    return w.has_value();
  });
}

// Sums the regular files directly in dir, without descending into subfolders. manifest.csv is left
// out because it is not an exhibit. The files counter is added to and not reset, so the caller
// must start it at zero.
std::uintmax_t folder_bytes(const fs::path& dir, std::uintmax_t* files = nullptr) {
  std::uintmax_t n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename() != "manifest.csv") {
      n += e.file_size();
      if (files) ++*files;
    }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT-FOLDER [messages]\n", argv[0]);
    return 2;
  }
  // Works in a subfolder of its own because the whole folder is deleted at the start and at the
  // end; other files in OUT-FOLDER stay untouched.
  const fs::path dir = fs::path(argv[1]) / "report-sections-bench";
  const int count = argc > 2 ? std::atoi(argv[2]) : 2000;
  // Clears what an interrupted run left behind, so old exhibits cannot enter the byte and file
  // counts.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path pst = dir / "archive.pst";
  if (!build_archive(pst, count)) return 1;
  const bench::ChildRun run = report_child(pst, dir / "report.pdf");
  if (!run.ok) return 1;
  std::uintmax_t files = 0;
  const fs::path exhibits = dir / "report attachments";
  const std::uintmax_t bytes = folder_bytes(exhibits, &files);

  platform::ProcessSpec cp;
  cp.program = "/usr/bin/cp";
  // The copy goes inside the same folder, so the final remove_all takes it away too.
  cp.args = {"-r", exhibits.string(), (dir / "cp-copy").string()};
  const auto t0 = Clock::now();
  auto cpr = platform::run_process(cp);
  const double cp_s = std::chrono::duration<double>(Clock::now() - t0).count();

  auto pages = platform::run_process({"/usr/bin/qpdf", {"--show-npages", (dir / "report.pdf").string()}});
  // Shows 0 pages when qpdf cannot be run or fails; the other figures do not depend on it.
  const std::size_t report_pages = pages && pages->success() ? std::stoul(pages->stdout_text) : 0;
  // Counts the three pages of each message's PDF, so 2,000 messages give 6,000. Photos are not
  // included.
  const std::size_t imported = static_cast<std::size_t>(count) * 3;
  const double mb = bytes / 1e6;
  std::printf("messages:          %d (%llu exhibit files, %.1f MB)\n", count, static_cast<unsigned long long>(files), mb);
  std::printf("report:            %.2f s, %zu pages (%zu imported)\n", run.seconds, report_pages, imported);
  std::printf("exhibit MB/s:      %.1f\n", mb / run.seconds);
  if (cpr && cpr->success())
    std::printf("cp MB/s:           %.1f (report / cp = %.3f)\n", mb / cp_s, (mb / run.seconds) / (mb / cp_s));
  std::printf("imported pages/s:  %.0f\n", imported / run.seconds);
  std::printf("peak RSS:          %.1f MB (limit 256 MB; pictures up to 24 megapixels)\n", run.peak_mb);
  fs::remove_all(dir);
  // The memory limit decides the exit code: a peak of exactly 256.0 MB still passes.
  return run.peak_mb <= 256.0 ? 0 : 1;
}
