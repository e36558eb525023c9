// The media index job as the gallery runs it (on a job board, through the
// evidence source), and the gallery's 256-pixel thumbnails:
//   - the real samples (items and items/s of each);
//   - a writer-built store of 20,000 messages with one or two small
//     pictures each (goal: at least 1,500 items/s);
//   - a writer-built store of 50 attachments of 8 MB (goal: at least
//     200 MB/s of attachment bytes hashed);
//   - the two in one store (an Inbox of the 20,000 messages and a folder of
//     the 50 large ones), as one walk;
//   - thumbnails of the samples' JPEGs and PNGs on one core (goal: at
//     least 150/s);
// with the peak resident memory (goal: at most 200 MB).
//
//   media_index_bench DIR [SAMPLES]   writes its two stores into DIR and
//                                     deletes them at the end; SAMPLES is
//                                     ../shared/samples by default
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench/peak_memory.hpp"
#include "lib/testing/testing.hpp"
#include "pst/writer/image.hpp"
#include "pst/writer/pst_writer.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "src/media/media_index_job.hpp"
#include "src/media/media_preview.hpp"
#include "src/shell/job_board.hpp"

namespace fs = std::filesystem;
using namespace halvoren;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

writer::ByteSource generated(std::uint64_t size, std::uint8_t seed) {
  auto at = std::make_shared<std::uint64_t>(0);
  return [=]() -> writer::IoResult<writer::Bytes> {
    const std::uint64_t n = std::min<std::uint64_t>(1u << 20, size - *at);
    writer::Bytes b(n);
    for (std::uint64_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((*at + i) * 131 + seed + ((*at + i) >> 9));
    if (*at == 0 && n >= 3) b[0] = 0xFF, b[1] = 0xD8, b[2] = 0xFF;
    *at += n;
    return b;
  };
}

bool commit(writer::PstWriter& w) {
  auto r = writer::commit_pst_file(std::move(w).take_writer_parts());
  if (!r) std::fprintf(stderr, "write: %s\n", r.error().message().c_str());
  return r.has_value();
}

struct Run {
  media::MediaIndex index;
  double seconds = 0;
  std::string status;
};

// Opens the evidence as the window does and runs the index job to its end;
// the evidence stays open in `context`.
Run index_of(const fs::path& path, shell::JobBoard& board, evidence::EvidenceContext& context) {
  context.set_job_board(&board);
  context.open(path);
  if (context.loose().pending_email_folder) loose::start_email_folder_scan(context.loose(), true);
  for (int i = 0; i < 600000; ++i) {
    const bool a = context.update_store(), b = context.update_loose();
    const auto& ev = context.store();
    if (!a && !b && !ev.open_rx && !ev.hash_rx && !ev.index_rx && !ev.view.loading) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  media::MediaIndexJob job;
  const auto t0 = Clock::now();
  job.start(context, &board, nullptr, {{}, false});
  while (job.indexing()) {
    job.update();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Run r;
  r.seconds = seconds_since(t0);
  r.status = job.status().text();
  if (job.index()) r.index = *job.index();
  return r;
}

Run index_of(const fs::path& path) {
  shell::JobBoard board;
  evidence::EvidenceContext context;
  return index_of(path, board, context);
}

std::uint64_t item_bytes(const media::MediaIndex& index) {
  std::uint64_t n = 0;
  for (const auto& i : index.items) n += i.bytes;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: media_index_bench DIR [SAMPLES]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const fs::path samples = argc > 2 ? fs::path(argv[2]) : halvoren::testing::samples_dir().value_or("");
  fs::create_directories(dir);
  halvoren::testing::ScopedEnv local("LOCALAPPDATA", (dir / "appdata").string());
  bool ok = true;

  // The sample pictures: the JPEGs and PNGs of every sample's index, read
  // back through the source as the gallery reads them.
  std::vector<std::vector<std::uint8_t>> pictures;
  auto jpeg_or_png = [](const std::vector<std::uint8_t>& b) {
    return (b.size() > 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) ||
           (b.size() > 8 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G');
  };
  std::printf("%-52s %8s %10s %10s\n", "evidence", "items", "items/s", "MB/s");
  for (const char* s : {"pst/aspose/Outlook.pst", "pst/npm-pst-extractor/enron.pst", "ost/aspose/SampleOstFile.ost",
                        "ost/npm-pst-extractor/mtnman1965@outlook.com.ost", "eml/hunnysoft"}) {
    const fs::path p = samples / s;
    if (samples.empty() || !fs::exists(p)) {
      std::printf("%-52s (absent)\n", s);
      continue;
    }
    shell::JobBoard board;
    evidence::EvidenceContext context;
    const Run r = index_of(p, board, context);
    std::printf("%-52s %8zu %10.0f %10.1f\n", s, r.index.items.size(), r.index.items.size() / r.seconds,
                item_bytes(r.index) / r.seconds / 1e6);
    media::SourceCache cache{context.source_opener(), nullptr, std::nullopt};
    for (const auto& item : r.index.items)
      if (item.kind == media::MediaKind::Image)
        if (auto b = media::load_media_bytes(item, cache); b && jpeg_or_png(*b)) pictures.push_back(std::move(*b));
  }
  if (pictures.empty()) {
    std::fprintf(stderr, "no sample pictures (samples absent): the small-picture store uses one made here\n");
    std::vector<std::uint8_t> p(1400, 0x11);
    p[0] = 0x89, p[1] = 'P', p[2] = 'N', p[3] = 'G';
    pictures.push_back(p);
  }

  // 20,000 messages with one or two small pictures each.
  std::vector<std::vector<std::uint8_t>> small;
  for (const auto& p : pictures)
    if (p.size() <= 64 * 1024) small.push_back(p);
  // An Inbox of `messages` messages with one or two small pictures each,
  // and a folder of `large` messages with one attachment of 8 MB each.
  auto write_store = [&](const fs::path& path, int messages, int large) {
    writer::PstWriter w(path);
    auto inbox = w.add_folder({"Inbox"});
    auto scans = w.add_folder({"Scans"});
    if (!inbox || !scans) return false;
    for (int i = 0; i < messages; ++i) {
      writer::MessageSpec m;
      m.subject = fmt::format("Pictures {}", i);
      m.sender_name = "Sender";
      m.body_text = "See attached.";
      m.attachments.push_back({fmt::format("p{}.png", i), small[i % small.size()], {}, nullptr});
      if (i % 2) m.attachments.push_back({fmt::format("q{}.png", i), small[(i / 2) % small.size()], {}, nullptr});
      if (!w.add_message(*inbox, m)) return false;
    }
    for (int i = 0; i < large; ++i) {
      writer::MessageSpec m;
      m.subject = fmt::format("Large {}", i);
      m.attachments = {{fmt::format("scan{}.jpg", i), {}, generated(8u << 20, static_cast<std::uint8_t>(i)), nullptr}};
      if (!w.add_message(*scans, m)) return false;
    }
    return commit(w);
  };
  struct Part {
    const char* label;
    int messages, large;
    std::size_t items;
  };
  for (const Part& part : {Part{"writer store: 20,000 messages, small pictures", 20000, 0, 30000},
                           Part{"writer store: 50 attachments of 8 MB", 0, 50, 50},
                           Part{"writer store: both in one", 20000, 50, 30050}}) {
    const fs::path store = dir / "media-store.pst";
    if (!write_store(store, part.messages, part.large)) return 1;
    const Run r = index_of(store);
    const double items_per_s = r.index.items.size() / r.seconds, mb_per_s = item_bytes(r.index) / r.seconds / 1e6;
    const char* goal = part.large == 0 ? "   (goal >= 1500 items/s)" : part.messages == 0 ? "   (goal >= 200 MB/s)" : "";
    std::printf("%-52s %8zu %10.0f %10.1f%s\n", part.label, r.index.items.size(), items_per_s, mb_per_s, goal);
    ok = ok && r.index.items.size() == part.items;
    if (part.large == 0) ok = ok && items_per_s >= 1500;
    if (part.messages == 0) ok = ok && mb_per_s >= 200;
    fs::remove(store);
  }

  // Thumbnails of the sample pictures on this one thread.
  const auto t0 = Clock::now();
  std::size_t made = 0, rounds = 0;
  while (seconds_since(t0) < 2.0 || rounds == 0) {
    for (const auto& p : pictures) made += media::gallery_preview_of_bytes(p, media::kThumbnailBox).picture.has_value();
    ++rounds;
  }
  const double thumbs_per_s = made / seconds_since(t0);
  std::printf("%-52s %8zu %10.0f              (goal >= 150/s)\n", "thumbnails (256 box), one core", pictures.size(), thumbs_per_s);
  ok = ok && thumbs_per_s >= 150;

  const double peak = bench::peak_rss_mb();
  std::printf("peak resident memory: %.0f MB (goal <= 200 MB)\n", peak);
  ok = ok && peak <= 200;
  std::error_code ec;
  fs::remove_all(dir / "appdata", ec);
  std::printf("%s\n", ok ? "all goals met" : "SOME GOALS NOT MET");
  return ok ? 0 : 1;
}
