// Whole-archive attachment extraction against pffexport writing every
// attachment of the same archive, with cat copying the archive beside them
// (the disk's own rate): MB/s of attachment bytes written, the ratio to
// pffexport and our peak resident memory (goal: at least pffexport's rate,
// at most 256 MB whatever the attachment size).
//
//   attachment_extract_bench DIR [MB]   writes DIR/attachment-extract.pst:
//                                       one attachment of MB (default 1024)
//                                       streamed from a byte source, plus
//                                       200 messages with small ones
//   attachment_extract_bench --archive FILE DIR   an existing archive
//
// Everything written into DIR (the archive it made, both outputs, cat's
// copy) is deleted at the end.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench/peak_memory.hpp"
#include "lib/platform/process.hpp"
#include "pst/writer/image.hpp"
#include "pst/writer/pst_writer.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/features/attachments/core/extraction.hpp"
#include "src/features/store/core/open_evidence.hpp"
#include "src/shell/job_board.hpp"

namespace fs = std::filesystem;
using namespace halvoren;
using Clock = std::chrono::steady_clock;

namespace {

using halvoren::bench::peak_rss_mb;

double children_peak_mb() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_maxrss / 1024.0;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

writer::ByteSource generated(std::uint64_t size) {
  auto at = std::make_shared<std::uint64_t>(0);
  return [=]() -> writer::IoResult<writer::Bytes> {
    const std::uint64_t n = std::min<std::uint64_t>(1u << 20, size - *at);
    writer::Bytes b(n);
    for (std::uint64_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((*at + i) * 131 + ((*at + i) >> 9));
    *at += n;
    return b;
  };
}

bool write_archive(const fs::path& out, std::uint64_t big_mb) {
  writer::PstWriter w(out);
  w.set_store_display_name("Extraction benchmark");
  auto inbox = w.add_folder({"Inbox"});
  if (!inbox) return false;
  writer::MessageSpec big;
  big.subject = "The large one";
  big.sender_name = "Sender";
  big.sender_email = "sender@example.com";
  big.body_text = "See attached.";
  big.attachments = {{"large.bin", {}, generated(big_mb << 20), nullptr}};
  if (!w.add_message(*inbox, big)) return false;
  for (int i = 0; i < 200; ++i) {
    writer::MessageSpec m;
    m.subject = fmt::format("Small {}", i);
    m.sender_name = "Sender";
    m.sender_email = "sender@example.com";
    m.body_text = "See attached.";
    m.attachments = {{fmt::format("note{}.txt", i),
                      writer::Bytes(20000 + i * 37, static_cast<std::uint8_t>('a' + i % 26)), {}, nullptr}};
    if (!w.add_message(*inbox, m)) return false;
  }
  auto r = writer::commit_pst_file(std::move(w).take_writer_parts());
  if (!r) std::fprintf(stderr, "write: %s\n", r.error().message().c_str());
  return r.has_value();
}

std::uint64_t tree_bytes(const fs::path& dir) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) n += it->file_size(ec);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [MB] | --archive FILE DIR\n", argv[0]);
    return 2;
  }
  fs::path archive, dir;
  bool made = false;
  if (std::string(argv[1]) == "--archive" && argc >= 4) {
    archive = argv[2];
    dir = argv[3];
  } else {
    dir = argv[1];
    const std::uint64_t mb = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    archive = dir / "attachment-extract.pst";
    const auto t = Clock::now();
    if (!write_archive(archive, mb)) return 1;
    made = true;
    std::printf("archive: %s, %.1f MB written in %.1f s\n", archive.string().c_str(),
                static_cast<double>(fs::file_size(archive)) / 1e6, seconds_since(t));
  }
  const fs::path ours = dir / "attachment-extract.ours", peer = dir / "attachment-extract.peer",
                 copy = dir / "attachment-extract.cat";
  std::error_code ec;
  fs::remove_all(ours, ec);
  fs::create_directories(ours);

  shell::JobBoard jobs;
  evidence::EvidenceContext context;
  context.set_job_board(&jobs);
  context.open(archive);
  if (!browser::wait_for_open(context.store(), nullptr)) {
    std::fprintf(stderr, "%s: did not open\n", archive.string().c_str());
    return 1;
  }
  auto source = context.source_opener()();
  if (!source) {
    std::fprintf(stderr, "%s\n", evidence::evidence_error_text(source.error()).c_str());
    return 1;
  }
  std::uint64_t files = 0, bytes = 0;
  bool done = false;
  const auto t0 = Clock::now();
  attachments_feature::extract_archive_attachments(
      **source, ours, {archive.string(), "(whole archive)", "bench", std::nullopt}, {}, platform::CancelFlag(),
      [&](attachments_feature::ExtractionEvent e) {
        if (const auto* d = std::get_if<attachments_feature::extraction_event::Done>(&e)) {
          files = d->summary.attachments;
          bytes = d->summary.bytes;
          done = true;
        }
      });
  const double ours_s = seconds_since(t0);
  const double ours_peak = peak_rss_mb();
  fs::remove_all(ours, ec);
  if (!done) {
    std::fprintf(stderr, "our extraction did not complete\n");
    return 1;
  }

  fs::remove_all(fs::path(peer.string() + ".export"), ec);
  const auto t1 = Clock::now();
  auto p = platform::run_process({.program = "/usr/bin/pffexport",
                                  .args = {"-q", "-m", "all", "-f", "all", "-t", peer.string(), archive.string()},
                                  .capture_stdout = false,
                                  .capture_stderr = false,
                                  .timeout = std::chrono::hours(1)});
  const double peer_s = seconds_since(t1);
  const std::uint64_t peer_bytes = tree_bytes(fs::path(peer.string() + ".export"));
  fs::remove_all(fs::path(peer.string() + ".export"), ec);

  const auto t2 = Clock::now();
  auto c = platform::run_process({.program = "/bin/sh",
                                  .args = {"-c", "cat \"$0\" > \"$1\"", archive.string(), copy.string()},
                                  .capture_stdout = false,
                                  .timeout = std::chrono::hours(1)});
  const double cat_s = seconds_since(t2);
  const std::uint64_t cat_bytes = fs::exists(copy) ? fs::file_size(copy) : 0;
  fs::remove(copy, ec);
  if (made) fs::remove(archive, ec);

  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("ours:      %llu files, %.1f MB of attachments in %.2f s: %.1f MB/s, peak RSS %.1f MB\n",
              static_cast<unsigned long long>(files), mb, ours_s, mb / ours_s, ours_peak);
  if (p && p->success())
    std::printf("pffexport: %.1f MB written (messages and attachments) in %.2f s: %.1f MB/s of our attachment "
                "bytes; ratio ours/pffexport %.2f; its peak RSS %.1f MB\n",
                static_cast<double>(peer_bytes) / 1e6, peer_s, mb / peer_s, peer_s / ours_s, children_peak_mb());
  else
    std::printf("pffexport: did not run\n");
  if (c && c->success())
    std::printf("cat:       %.1f MB copied in %.2f s: %.1f MB/s\n", static_cast<double>(cat_bytes) / 1e6, cat_s,
                static_cast<double>(cat_bytes) / 1e6 / cat_s);
  std::printf("peak RSS %s the 256 MB goal\n", ours_peak <= 256 ? "within" : "ABOVE");
  return 0;
}
