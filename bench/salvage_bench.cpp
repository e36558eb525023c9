// Salvage of a large damaged PST against what was written: the benchmark
// writes a PST itself (messages with one attachment of 10 KB to 20 MB
// each, log-uniform, streamed; the writer says where each message's bytes
// end), cuts it at 70 % in place, and salvages it. It prints the sweep's
// MB/s against reading the file with /bin/cat (warm cache), the rebuild's
// seconds, peak RSS (goal: at most 256 MB) and, per class (full, partial,
// stub, orphaned, not found), the recovered messages among those that lie
// wholly inside the kept bytes and among the rest, with every wholly-kept
// message that is not full and why. Each further argument (the damaged
// samples) is salvaged as it is. The written file is deleted at the end.
//
//   salvage_bench WORK_DIR SIZE_MB [damaged.pst ...]   # SIZE_MB of attachments, e.g. 2000
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/peak_memory.hpp"
#include "pst/writer/image.hpp"
#include "pst/writer/pst_writer.hpp"
#include "src/evidence/evidence_file.hpp"
#include "src/salvage/store.hpp"
#include "src/salvage/sweep.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace halvoren::salvage;
using halvoren::bench::peak_rss_mb;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// /bin/cat FILE > /dev/null, timed.
double cat_seconds(const fs::path& file) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string arg0 = "/bin/cat", arg1 = file.string();
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  const auto t = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/cat", &fa, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  return seconds_since(t);
}

// What the writer placed for one message: its bytes lie in [start, end).
struct Written {
  std::uint64_t start = 0, end = 0;
  std::uint64_t attachment = 0;
};

// A deterministic attachment of `size` bytes, made 1 MiB at a time.
halvoren::writer::ByteSource generated(std::uint64_t size, std::uint32_t seed) {
  auto at = std::make_shared<std::uint64_t>(0);
  return [=]() -> halvoren::writer::IoResult<halvoren::writer::Bytes> {
    const std::uint64_t n = std::min<std::uint64_t>(1u << 20, size - *at);
    halvoren::writer::Bytes b(n);
    for (std::uint64_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((*at + i) * 131 + seed + ((*at + i) >> 9));
    *at += n;
    return b;
  };
}

// Writes `out` with messages "Salvage bench {n}" until `target_bytes` of
// attachments; returns the writer's list, by message number.
std::optional<std::vector<Written>> write_store(const fs::path& out, std::uint64_t target_bytes) {
  using namespace halvoren::writer;
  PstWriter w(out);
  auto inbox = w.add_folder({"Inbox"});
  if (!inbox) return std::nullopt;
  std::vector<Written> list;
  std::uint64_t written = 0, lcg = 12345;
  while (written < target_bytes) {
    const auto n = static_cast<std::uint32_t>(list.size());
    MessageSpec m;
    m.subject = "Salvage bench " + std::to_string(n);
    m.sender_name = "Sender";
    m.sender_email = "sender@example.com";
    m.body_text = std::string(2000, 'b');
    lcg = lcg * 6364136223846793005ULL + 1442695040888963407ULL;
    const double u = static_cast<double>(lcg >> 11) / 9007199254740992.0;
    const auto size = static_cast<std::uint64_t>(10240.0 * std::pow(2048.0, u));  // 10 KB .. 20 MB
    m.attachments = {{"file" + std::to_string(n) + ".bin", {}, generated(size, n)}};
    const std::uint64_t start = w.placed_end();
    if (!w.add_message(*inbox, m)) return std::nullopt;
    list.push_back({start, w.placed_end(), size});
    written += size;
  }
  if (!commit_pst_file(std::move(w).take_writer_parts())) return std::nullopt;
  return list;
}

struct Salvaged {
  std::optional<ReconstructedStore> store;
  double sweep = 0, rebuild = 0, cat = 0, size_mb = 0;
  std::size_t nodes = 0, blocks = 0;
};

Salvaged salvage(const fs::path& file) {
  Salvaged out;
  out.size_mb = static_cast<double>(fs::file_size(file)) / (1 << 20);
  cat_seconds(file);  // warm the cache
  out.cat = cat_seconds(file);
  // Read as the program reads it: through a handle on the opened evidence file.
  auto opened = halvoren::evidence::EvidenceFile::open(file);
  auto raw = opened ? open_raw_file(**opened) : std::unexpected(std::string("cannot open"));
  if (!raw) {
    std::printf("%s: not salvaged (%s)\n", file.c_str(), raw.error().c_str());
    return out;
  }
  const auto t0 = Clock::now();
  auto swept = sweep_damaged_pst(std::move(*raw), nullptr, halvoren::platform::CancelFlag{});
  out.sweep = seconds_since(t0);
  auto* scan = std::get_if<SalvageScan>(&swept);
  if (!scan) {
    std::printf("%s: not salvaged\n", file.c_str());
    return out;
  }
  out.nodes = scan->nodes.size();
  out.blocks = scan->blocks.size();
  const auto t1 = Clock::now();
  out.store = reconstruct_store(*scan);
  out.rebuild = seconds_since(t1);
  const ReconstructedStore& store = *out.store;
  std::printf("%s: %.1f MB\n", file.filename().c_str(), out.size_mb);
  std::printf("  cat (warm): %.3f s, %.0f MB/s\n", out.cat, out.size_mb / out.cat);
  std::printf("  sweep:      %.3f s, %.0f MB/s (%.2f x cat's time); %zu nodes, %zu blocks\n", out.sweep,
              out.size_mb / out.sweep, out.sweep / out.cat, out.nodes, out.blocks);
  std::printf("  rebuild:    %.3f s; %zu folders, %llu full, %llu partial, %llu stub, %llu orphaned, %llu block scan\n",
              out.rebuild, store.folders.size(), static_cast<unsigned long long>(store.full),
              static_cast<unsigned long long>(store.partial), static_cast<unsigned long long>(store.stub),
              static_cast<unsigned long long>(store.orphaned), static_cast<unsigned long long>(store.block_scan));
  std::printf("  peak RSS so far: %.0f MB (goal 256 MB)\n", peak_rss_mb());
  return out;
}

// The class a recovered item counts in, as the store counts it: an item
// without a folder is orphaned; a block-scan item is partial; else by its
// survival.
enum Class { Full, Partial, Stub, Orphaned, NotFound, kClasses };
constexpr const char* kClassNames[kClasses] = {"full", "partial", "stub", "orphaned", "not found"};

struct Found {
  const ReconstructedItem* item = nullptr;
  bool filed = false;
};

std::string why_not_full(const Found& f) {
  if (!f.item) return "not found: no index entry and no record found by the block scan";
  const ReconstructedItem& i = *f.item;
  std::string why;
  if (i.from_block_scan) why += "found by block scan (its index entry is in the lost part)";
  else if (i.survival == ItemSurvival::Partial) why += "indexed, some blocks lost";
  else if (i.survival == ItemSurvival::ContentLost) why += "indexed, its record lost";
  if (!f.filed) why += "; no folder";
  for (const auto& a : i.attachments)
    if (a.availability.kind != AttachmentAvailability::Kind::Complete)
      why += a.availability.kind == AttachmentAvailability::Kind::Partial ? "; attachment partial"
                                                                          : "; attachment not matched to its data";
  if (i.attachments.empty() && i.had_attachments) why += "; attachment sub-node tree not matched";
  if (i.body_state == BodyState::Unmatched) why += "; body sub-records matched no tree";
  return why;
}

void compare(const std::vector<Written>& list, std::uint64_t kept, const ReconstructedStore& store) {
  std::map<std::size_t, Found> found;
  auto take = [&](const ReconstructedItem& i, bool filed) {
    if (!i.subject || !i.subject->starts_with("Salvage bench ")) return;
    const std::size_t n = std::strtoull(i.subject->c_str() + 14, nullptr, 10);
    if (n < list.size() && !found.contains(n)) found[n] = {&i, filed};
  };
  for (const auto& f : store.folders)
    for (const auto& i : f.items) take(i, true);
  for (const auto& i : store.unfiled) take(i, false);
  auto class_of = [](const Found& f) {
    if (!f.item) return NotFound;
    if (!f.filed) return Orphaned;
    if (f.item->from_block_scan || f.item->survival == ItemSurvival::Partial) return Partial;
    return f.item->survival == ItemSurvival::Complete ? Full : Stub;
  };
  std::size_t inside_n = 0, rest_n = 0;
  std::size_t inside[kClasses] = {}, rest[kClasses] = {};
  // Orphaned items also carry their survival, counted apart.
  std::size_t inside_orphan_partial = 0;
  std::map<std::string, std::size_t> reasons;
  std::vector<std::pair<std::size_t, std::string>> examples;
  for (std::size_t n = 0; n < list.size(); ++n) {
    const auto it = found.find(n);
    const Found f = it == found.end() ? Found{} : it->second;
    const Class c = class_of(f);
    if (list[n].end <= kept) {
      ++inside_n;
      ++inside[c];
      if (c == Orphaned && (f.item->from_block_scan || f.item->survival == ItemSurvival::Partial)) ++inside_orphan_partial;
      if (c != Full) {
        const std::string why = why_not_full(f);
        if (reasons[why]++ < 3) examples.push_back({n, why});
      }
    } else {
      ++rest_n;
      ++rest[c];
    }
  }
  std::printf("  writer's list: %zu messages; %zu wholly inside the kept %llu bytes, %zu reaching past them\n",
              list.size(), inside_n, static_cast<unsigned long long>(kept), rest_n);
  std::printf("  %-10s %14s %14s\n", "class", "wholly kept", "past the cut");
  for (int c = 0; c < kClasses; ++c)
    std::printf("  %-10s %7zu / %-5zu %7zu / %-5zu\n", kClassNames[c], inside[c], inside_n, rest[c], rest_n);
  std::printf("  (orphaned and partial among the wholly kept: %zu)\n", inside_orphan_partial);
  std::printf("  wholly kept and not full, by reason:\n");
  for (const auto& [why, count] : reasons) std::printf("    %5zu  %s\n", count, why.c_str());
  for (const auto& [n, why] : examples) std::printf("    e.g. message %zu: %s\n", n, why.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s WORK_DIR SIZE_MB [damaged.pst ...]\n", argv[0]);
    return 2;
  }
  const fs::path work = argv[1];
  const std::uint64_t target = std::strtoull(argv[2], nullptr, 10) * 1000000ULL;
  const fs::path big = work / "salvage-bench.pst";
  const auto t = Clock::now();
  const auto list = write_store(big, target);
  if (!list) {
    std::fprintf(stderr, "could not write %s\n", big.c_str());
    return 1;
  }
  const std::uint64_t size = fs::file_size(big), kept = size * 7 / 10;
  std::printf("written: %zu messages, %.1f MB in %.1f s; cut at 70 %% (%llu bytes)\n", list->size(),
              static_cast<double>(size) / (1 << 20), seconds_since(t), static_cast<unsigned long long>(kept));
  fs::resize_file(big, kept);
  const Salvaged s = salvage(big);
  if (s.store) compare(*list, kept, *s.store);
  fs::remove(big);
  for (int i = 3; i < argc; ++i) salvage(argv[i]);
  std::printf("peak RSS: %.0f MB (goal 256 MB)\n", peak_rss_mb());
  return 0;
}
