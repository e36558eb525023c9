// Whole-archive attachment extraction against pffexport writing every
// attachment of the same archive, with cat copying the archive beside it
// (the disk's own rate): MB/s of attachment bytes written, the ratio to
// pffexport and our peak resident memory (goal: at least pffexport's rate,
// at most 256 MB whatever the attachment size).
//
//   attachment_extract_bench DIR [MB]   writes DIR/attachment-extract.pst:
//                                       one attachment of MB (default 1024)
//                                       streamed from a byte source, plus
//                                       200 messages with small ones
//   attachment_extract_bench --archive FILE DIR   an existing archive
//   attachment_extract_bench --tar DIR [MB]       the safe tar unpacker on
//                                       a .tar.gz of MB (default 500) made
//                                       by GNU tar, against `tar xzf` (time
//                                       only: the unpacker holds the
//                                       inflated archive in memory)
//
// Ours (the extraction on the open archive) and pffexport (a whole process,
// the allocated items with their text bodies: -m items -f text) run
// alternated RUNS times (default 5): each side's min/median/max and the
// ratio of the medians. The last run's attachment files are compared with
// pffexport's (SHA-256 and size of each); the bench fails on a difference.
// Everything written into DIR (the archive it made, both outputs, cat's
// copy) is deleted at the end.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/peak_memory.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/platform/process.hpp"
#include "pst/writer/image.hpp"
#include "pst/writer/pst_writer.hpp"
#include "src/attachments/safe_untar.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/features/attachments/core/extraction.hpp"
#include "src/evidence/model/open_evidence.hpp"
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

// 50 files of MB / 50 each, packed by GNU tar with gzip, then unpacked by ours from memory and by tar xzf.
int tar_bench(const fs::path& dir, std::uint64_t mb) {
  const fs::path src = dir / "tar-src", ours = dir / "tar-ours", peer = dir / "tar-peer", packed = dir / "tar.tar.gz";
  std::error_code ec;
  for (const auto& d : {src, ours, peer}) {
    fs::remove_all(d, ec);
    fs::create_directories(d);
  }
  const std::uint64_t each = (mb << 20) / 50;
  for (int i = 0; i < 50; ++i) {
    // Alternate 64 KiB runs of pseudo-random bytes and of the generated
    // pattern, so gzip has both kinds of data to inflate.
    std::ofstream out(src / fmt::format("part{:02}.bin", i), std::ios::binary);
    auto next = generated(each);
    std::uint64_t x = 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(i);
    for (;;) {
      auto b = next();
      if (!b || b->empty()) break;
      for (std::size_t k = 0; k < b->size(); k += 8) {
        if ((k >> 16) % 2 == 1) continue;
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        for (std::size_t j = 0; j < 8 && k + j < b->size(); ++j) (*b)[k + j] = static_cast<std::uint8_t>(x >> (8 * j));
      }
      out.write(reinterpret_cast<const char*>(b->data()), static_cast<std::streamsize>(b->size()));
    }
  }
  auto made = platform::run_process({.program = "/usr/bin/tar",
                                     .args = {"czf", packed.string(), "-C", src.string(), "."},
                                     .capture_stdout = false,
                                     .timeout = std::chrono::hours(1)});
  fs::remove_all(src, ec);
  if (!made || !made->success()) {
    std::fprintf(stderr, "tar czf failed\n");
    return 1;
  }
  std::vector<std::uint8_t> archive(fs::file_size(packed));
  std::ifstream(packed, std::ios::binary).read(reinterpret_cast<char*>(archive.data()),
                                               static_cast<std::streamsize>(archive.size()));
  const auto t0 = Clock::now();
  auto unpacked = attachments::unpack_tar_safely(archive, ours, 0);
  const double ours_s = seconds_since(t0);
  const std::uint64_t ours_bytes = tree_bytes(ours);
  fs::remove_all(ours, ec);
  const auto t1 = Clock::now();
  auto p = platform::run_process({.program = "/usr/bin/tar",
                                  .args = {"xzf", packed.string(), "-C", peer.string()},
                                  .capture_stdout = false,
                                  .timeout = std::chrono::hours(1)});
  const double peer_s = seconds_since(t1);
  const std::uint64_t peer_bytes = tree_bytes(peer);
  fs::remove_all(peer, ec);
  fs::remove(packed, ec);
  if (!unpacked) {
    std::fprintf(stderr, "our unpack failed: %s\n", unpacked.error().message.c_str());
    return 1;
  }
  std::printf("tar.gz:  %.1f MB packed, %.1f MB inflated\n", static_cast<double>(archive.size()) / 1e6,
              static_cast<double>(ours_bytes) / 1e6);
  std::printf("ours:    %zu entries in %.2f s: %.1f MB/s\n", unpacked->size(), ours_s,
              static_cast<double>(ours_bytes) / 1e6 / ours_s);
  if (p && p->success())
    std::printf("tar xzf: %.1f MB in %.2f s: %.1f MB/s; time ours/tar %.2f\n", static_cast<double>(peer_bytes) / 1e6,
                peer_s, static_cast<double>(peer_bytes) / 1e6 / peer_s, ours_s / peer_s);
  else
    std::printf("tar xzf: did not run\n");
  std::printf("peak RSS %.1f MB (the inflated archive is held whole)\n", peak_rss_mb());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [MB] | --archive FILE DIR | --tar DIR [MB]\n", argv[0]);
    return 2;
  }
  if (std::string(argv[1]) == "--tar" && argc >= 3)
    return tar_bench(argv[2], argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 500);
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
  const fs::path peer_out = fs::path(peer.string() + ".export");
  std::error_code ec;
  const char* runs_env = std::getenv("RUNS");
  const int runs = std::max(1, runs_env ? std::atoi(runs_env) : 5);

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
  // Ours and pffexport alternated, `runs` times each. pffexport is given
  // the least it does beside the attachments: the allocated items only
  // (-m items, no recovery scan) with their text body only (-f text); it
  // still writes a folder of small text files for each message. The last
  // run's outputs are kept for the check below.
  std::vector<double> ours_s, peer_s;
  std::uint64_t files = 0, bytes = 0;
  double ours_peak = 0;
  for (int k = 0; k < runs; ++k) {
    fs::remove_all(ours, ec);
    fs::create_directories(ours);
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
    ours_s.push_back(seconds_since(t0));
    ours_peak = peak_rss_mb();
    if (!done) {
      std::fprintf(stderr, "our extraction did not complete\n");
      return 1;
    }
    fs::remove_all(peer_out, ec);
    const auto t1 = Clock::now();
    auto p = platform::run_process({.program = "/usr/bin/pffexport",
                                    .args = {"-q", "-m", "items", "-f", "text", "-t", peer.string(), archive.string()},
                                    .capture_stdout = false,
                                    .capture_stderr = false,
                                    .timeout = std::chrono::hours(1)});
    if (!p || !p->success()) {
      std::fprintf(stderr, "pffexport did not run\n");
      return 1;
    }
    peer_s.push_back(seconds_since(t1));
    std::printf("run %d: ours %.2f s, pffexport %.2f s\n", k + 1, ours_s.back(), peer_s.back());
  }
  const double peer_peak = children_peak_mb();
  const std::uint64_t peer_bytes = tree_bytes(peer_out);

  // What both wrote: every attachment's bytes, ours against the files in
  // pffexport's Attachments folders (the SHA-256 and size of each; names
  // differ, pffexport numbers them).
  const auto digests = [](const fs::path& root, bool attachments_only) {
    std::multiset<std::string> out;
    std::error_code e;
    for (auto it = fs::recursive_directory_iterator(root, e); it != fs::recursive_directory_iterator(); it.increment(e)) {
      if (!it->is_regular_file(e)) continue;
      if (attachments_only && it->path().parent_path().filename() != "Attachments") continue;
      if (!attachments_only && it->path().filename().string().starts_with("attachments.manifest.")) continue;
      auto h = integrity::sha256_file_hex(it->path());
      out.insert(fmt::format("{} {}", h ? *h : std::string("unreadable"), it->file_size(e)));
    }
    return out;
  };
  // (Our extraction's manifest and its sidecar are left out.)
  const std::multiset<std::string> ours_d = digests(ours, false), peer_d = digests(peer_out, true);
  const bool same = ours_d == peer_d && ours_d.size() == files;
  std::printf("check: ours %zu attachment files, pffexport %zu: %s\n", ours_d.size(), peer_d.size(),
              same ? "the same bytes" : "DIFFER");
  fs::remove_all(ours, ec);
  fs::remove_all(peer_out, ec);

  const auto t2 = Clock::now();
  auto c = platform::run_process({.program = "/bin/sh",
                                  .args = {"-c", "cat \"$0\" > \"$1\"", archive.string(), copy.string()},
                                  .capture_stdout = false,
                                  .timeout = std::chrono::hours(1)});
  const double cat_s = seconds_since(t2);
  const std::uint64_t cat_bytes = fs::exists(copy) ? fs::file_size(copy) : 0;
  fs::remove(copy, ec);
  if (made) fs::remove(archive, ec);

  std::sort(ours_s.begin(), ours_s.end());
  std::sort(peer_s.begin(), peer_s.end());
  const auto median = [](const std::vector<double>& v) {
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("ours:      %llu files, %.1f MB of attachments; %d runs %.2f / %.2f / %.2f s (min / median / max), "
              "%.1f MB/s at the median, peak RSS %.1f MB\n",
              static_cast<unsigned long long>(files), mb, runs, ours_s.front(), median(ours_s), ours_s.back(),
              mb / median(ours_s), ours_peak);
  std::printf("pffexport: %.1f MB written (attachments and each message's text files); %d runs %.2f / %.2f / %.2f s, "
              "%.1f MB/s of the same attachment bytes; its peak RSS %.1f MB\n",
              static_cast<double>(peer_bytes) / 1e6, runs, peer_s.front(), median(peer_s), peer_s.back(),
              mb / median(peer_s), peer_peak);
  std::printf("ratio: ours %.2fx pffexport's speed, median against median\n", median(peer_s) / median(ours_s));
  if (c && c->success())
    std::printf("cat:       %.1f MB copied in %.2f s: %.1f MB/s\n", static_cast<double>(cat_bytes) / 1e6, cat_s,
                static_cast<double>(cat_bytes) / 1e6 / cat_s);
  std::printf("peak RSS %s the 256 MB goal\n", ours_peak <= 256 ? "within" : "ABOVE");
  return same ? 0 : 1;
}
