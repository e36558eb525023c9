// Streams a large PST to disk and reports its rate, beside dd writing the
// same number of bytes into the same folder in the same runs (each figure
// on its own: dd's speed on a shared disk swings with the other writers,
// so a ratio of the two says little), and the peak resident memory
// (goal: flat whatever the size, at most 256 MB). Then reads every block of
// the file back through the node database and reports that rate too.
//
//   pst_write_bench OUT.pst SIZE_MB            messages with one attachment of
//                                              10 KB to 20 MB each (log-uniform,
//                                              streamed from a byte source),
//                                              until SIZE_MB of attachments
//   pst_write_bench OUT.pst --uniform N BYTES  N messages with one BYTES-long
//                                              attachment given whole (the
//                                              earlier benchmark's load)
//
// With --people N (anywhere after OUT.pst), each message's sender, one to
// three recipients and delivery time are drawn from N addresses and three
// years (2020-2022, UTC), and the messages go into folders of at most 50,000
// (what bench/comm_map_walk and bench/timeline_scan read).
//
// With --body N (anywhere after OUT.pst), each message's text body is N
// bytes long instead of 2,000 (a smaller file of as many messages).
//
// With --calendar (before --keep), 1 % of the messages are calendar items:
// every 200th an appointment item, every 200th (offset by 100) a message
// carrying a small .ics invitation (what bench/calendar_read reads).
//
// The write and dd run RUNS times in turn (default 3); the best and the
// slowest rate of each are reported. The output and dd's file are deleted at the end (the output
// is kept with a last argument --keep).
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>
#include <string>

#include "lib/platform/process.hpp"
#include "pst/ndb/pst_file.hpp"
#include "pst/writer/image.hpp"

using namespace halvoren::writer;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

static double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A deterministic attachment of `size` bytes, made 1 MiB at a time: byte x
// is x * 131 + seed + (x >> 9), low 8 bits. Within a run of 512 bytes the
// last two terms are one value c and x * 131 repeats every 256 bytes, so a
// run is a copy from the precomputed pattern of its c: the bytes cost next
// to nothing beside what the writer does with them.
static ByteSource generated(std::uint64_t size, std::uint32_t seed) {
  auto at = std::make_shared<std::uint64_t>(0);
  using Pattern = std::array<std::uint8_t, 768>;
  static const std::vector<Pattern> patterns = [] {
    std::vector<Pattern> all(256);
    for (std::size_t c = 0; c < all.size(); ++c)
      for (std::size_t k = 0; k < all[c].size(); ++k) all[c][k] = static_cast<std::uint8_t>(k * 131 + c);
    return all;
  }();
  return [=]() -> IoResult<Bytes> {
    std::uint64_t n = std::min<std::uint64_t>(1u << 20, size - *at);
    Bytes b;
    b.reserve(n);  // appended run by run, never zeroed first
    for (std::uint64_t i = 0; i < n;) {
      const std::uint64_t x = *at + i;
      const std::uint64_t run = std::min<std::uint64_t>(n - i, 512 - (x & 511));
      const auto c = static_cast<std::uint8_t>(seed + (x >> 9));
      const std::uint8_t* from = patterns[c].data() + (x & 255);
      b.insert(b.end(), from, from + run);
      i += run;
    }
    *at += n;
    return b;
  };
}

// dd's rate writing `mb` MB of zeros into `dir` (flushed to disk, like the
// commit); 0 when it fails, or when the disk
// would keep less than 15 GB free beside the copy (it is then not run).
static double dd_rate(const fs::path& dir, std::uint64_t mb) {
  fs::path out = dir / ".pst_write_bench_dd.bin";
  std::error_code space_ec;
  const auto space = fs::space(dir, space_ec);
  if (space_ec || space.available < (mb << 20) + (15ULL << 30)) {
    std::printf("dd not run: the disk would keep less than 15 GB free beside its copy\n");
    return 0;
  }
  auto t = Clock::now();
  auto r = halvoren::platform::run_process({.program = "/usr/bin/dd",
                                            .args = {"if=/dev/zero", "of=" + out.string(), "bs=1M",
                                                     "count=" + std::to_string(mb), "conv=fsync"}});
  double s = seconds_since(t);
  std::error_code ec;
  fs::remove(out, ec);
  if (!r || !r->success()) return 0;
  return mb * 1.048576 / s;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUT.pst SIZE_MB | %s OUT.pst --uniform N BYTES\n", argv[0], argv[0]);
    return 2;
  }
  long people = 0;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--people") != 0) continue;
    people = std::max(1L, std::atol(argv[i + 1]));
    for (int j = i; j + 2 < argc; ++j) argv[j] = argv[j + 2];
    argc -= 2;
    break;
  }
  std::size_t body_bytes = 2000;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--body") != 0) continue;
    body_bytes = static_cast<std::size_t>(std::max(0L, std::atol(argv[i + 1])));
    for (int j = i; j + 2 < argc; ++j) argv[j] = argv[j + 2];
    argc -= 2;
    break;
  }
  bool keep = std::strcmp(argv[argc - 1], "--keep") == 0;
  if (keep) --argc;
  const bool calendar = argc > 3 && std::strcmp(argv[argc - 1], "--calendar") == 0;
  if (calendar) --argc;
  fs::path out = argv[1];
  bool uniform = std::strcmp(argv[2], "--uniform") == 0;
  if (uniform && argc < 5) return 2;
  std::uint64_t target_bytes = uniform ? 0 : std::strtoull(argv[2], nullptr, 10) * 1000000ULL;

  // The write and dd take turns RUNS times (default 3) and the best time of
  // each counts: the disk is shared, and any one run of either may wait on
  // another program's writes.
  const int runs = std::getenv("RUNS") ? std::max(1, std::atoi(std::getenv("RUNS"))) : 3;
  double total_s = 1e30, dd = 0, worst_s = 0, dd_worst = 1e30;
  std::uint64_t smallest = ~0ULL, largest = 0;
  int count = 0;
  for (int run = 0; run < runs; ++run) {
    std::error_code gone;
    fs::remove(out, gone);  // not timed: replacing a 2 GB file frees its pages
    smallest = ~0ULL;
    largest = 0;
    count = 0;
    auto t0 = Clock::now();
    PstWriter w(out);
    auto inbox = w.add_folder({"Inbox"});
    auto archive = w.add_folder({"Archive"});
    if (!inbox || !archive) return 1;
    std::uint64_t written = 0;
    Bytes whole;
    if (uniform) {
      whole.resize(std::strtoull(argv[4], nullptr, 10));
      for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    }
    std::uint64_t lcg = 12345;
    std::uint64_t draw = 57;
    auto next_draw = [&] {
      draw = draw * 6364136223846793005ULL + 1442695040888963407ULL;
      return draw >> 33;
    };
    std::vector<FolderId> people_folders;
    auto who = [](std::uint64_t k) { return "person" + std::to_string(k) + "@example.org"; };
    auto name = [](std::uint64_t k) { return "Person " + std::to_string(k); };
    while (uniform ? count < std::atoi(argv[3]) : written < target_bytes) {
      MessageSpec m;
      m.subject = "Benchmark message " + std::to_string(count);
      m.sender_name = "Sender";
      m.sender_email = "sender@example.com";
      m.body_text = std::string(body_bytes, 'b');
      m.recipients = {{"To", "to@example.com", 1}, {"Cc", "cc@example.com", 2}};
      FolderId folder = count % 2 ? *inbox : *archive;
      if (people > 0) {
        if (count % 50000 == 0) {
          auto f = w.add_folder({"Mail " + std::to_string(count / 50000)});
          if (!f) return 1;
          people_folders.push_back(*f);
        }
        folder = people_folders.back();
        const std::uint64_t from = next_draw() % static_cast<std::uint64_t>(people);
        m.sender_name = name(from);
        m.sender_email = who(from);
        m.recipients.clear();
        m.display_to.clear();
        const int n = 1 + static_cast<int>(next_draw() % 3);
        for (int r = 0; r < n; ++r) {
          const std::uint64_t to = next_draw() % static_cast<std::uint64_t>(people);
          m.recipients.push_back({name(to), who(to), 1});
          m.display_to += (r ? "; " : "") + name(to);
        }
        const std::uint64_t start = 132223104000000000ULL;              // 2020-01-01 00:00 UTC
        const std::uint64_t span = 3ULL * 365 * 24 * 3600 * 10000000ULL;  // three years
        m.delivery_time = start + (next_draw() << 20 | next_draw() % (1u << 20)) % span;
      }
      std::uint64_t size;
      if (uniform) {
        size = whole.size();
        m.attachments = {{"file" + std::to_string(count) + ".bin", whole}};
      } else {
        lcg = lcg * 6364136223846793005ULL + 1442695040888963407ULL;
        double u = static_cast<double>(lcg >> 11) / 9007199254740992.0;
        size = static_cast<std::uint64_t>(10240.0 * std::pow(2048.0, u));  // 10 KB .. 20 MB
        m.attachments = {{"file" + std::to_string(count) + ".bin", {}, generated(size, static_cast<std::uint32_t>(count))}};
      }
      if (calendar && count % 200 == 0) {
        m.message_class = "IPM.Appointment";
      } else if (calendar && count % 200 == 100) {
        const std::string ics = "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:bench-" +
                                std::to_string(count) + "\r\nDTSTART:20240301T090000Z\r\nSUMMARY:Bench " +
                                std::to_string(count) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
        m.message_class = "IPM.Schedule.Meeting.Request";
        m.attachments.push_back({"invite.ics", Bytes(ics.begin(), ics.end())});
      }
      if (auto r = w.add_message(folder, m); !r) {
        std::fprintf(stderr, "add_message failed: %s\n", r.error().message().c_str());
        return 1;
      }
      written += size;
      smallest = std::min(smallest, size);
      largest = std::max(largest, size);
      ++count;
    }
    if (auto r = commit_pst_file(std::move(w).take_writer_parts()); !r) {
      std::fprintf(stderr, "write failed: %s\n", r.error().message().c_str());
      return 1;
    }
    const double run_s = seconds_since(t0);
    total_s = std::min(total_s, run_s);
    worst_s = std::max(worst_s, run_s);
    const double dd_run = dd_rate(out.has_parent_path() ? out.parent_path() : fs::path("."),
                                  static_cast<std::uint64_t>(fs::file_size(out) / 1e6 / 1.048576) + 1);
    dd = std::max(dd, dd_run);
    if (dd_run > 0) dd_worst = std::min(dd_worst, dd_run);
  }
  double mb = static_cast<double>(fs::file_size(out)) / 1e6;
  double rss = peak_rss_mb();
  std::printf("write: %d messages (attachments %.0f KB to %.1f MB), %.1f MB in %.2f s: %.1f MB/s, "
              "%.0f messages/s, peak RSS %.0f MB\n",
              count, smallest / 1024.0, largest / 1048576.0, mb, total_s, mb / total_s, count / total_s, rss);
  std::printf("writer: best %.1f MB/s, slowest %.1f MB/s of %d run(s)\n", mb / total_s, mb / worst_s, runs);
  if (dd > 0)
    std::printf("dd into the same folder, the same runs: best %.1f MB/s, slowest %.1f MB/s\n", dd, dd_worst);

  auto t3 = Clock::now();
  auto file = halvoren::ndb::open_pst_file(out);
  if (!file) return 1;
  // Every node's data and the data of every sub-node, as a reader of the
  // messages would fetch them.
  std::uint64_t bytes = 0;
  std::vector<halvoren::ndb::NodeBTreeEntry> nodes;
  auto survey = (*file)->walk_btrees(
      [&](const halvoren::ndb::NodeBTreeEntry& e) -> halvoren::ndb::IoResult<void> {
        nodes.push_back(e);
        return {};
      },
      [](const auto&) -> halvoren::ndb::IoResult<void> { return {}; });
  if (!survey) {
    std::fprintf(stderr, "read failed: %s\n", survey.error().message().c_str());
    return 1;
  }
  auto read = [&](std::uint64_t bid) -> bool {
    if (bid == 0) return true;
    auto d = (*file)->read_data(bid, 1ULL << 32);
    if (!d) std::fprintf(stderr, "read failed: %s\n", d.error().message().c_str());
    else bytes += d->size();
    return d.has_value();
  };
  std::function<bool(std::uint64_t, int)> read_sub = [&](std::uint64_t bid_sub, int depth) -> bool {
    auto subs = (*file)->read_sub_nodes(bid_sub);
    if (!subs) return false;
    for (const auto& s : *subs) {
      if (!read(s.bid_data)) return false;
      if (s.bid_sub && depth < 10 && !read_sub(*s.bid_sub, depth + 1)) return false;
    }
    return true;
  };
  for (const auto& n : nodes) {
    if (!read(n.bid_data)) return 1;
    if (n.bid_sub && !read_sub(*n.bid_sub, 1)) return 1;
  }
  double read_s = seconds_since(t3);
  std::printf("read back (every node and sub-node): %.1f MB in %.2f s: %.1f MB/s\n", bytes / 1e6, read_s,
              bytes / 1e6 / read_s);
  file->reset();
  std::error_code ec;
  if (!keep) fs::remove(out, ec);
  return 0;
}
