// The marked-emails window's locate against the walk that opening an
// archive already makes, with the process's peak resident memory.
//
//   marked_locate ARCHIVE [MARKS]
//       walks the archive's message-id index once to learn its messages
//       (and to bring the file into the page cache), picks MARKS of them
//       (default 10,000) spread evenly over the archive, then runs, each in
//       a child process of its own: one message-id index walk (the floor:
//       the walk every opening runs) and the locate of the marks (every
//       marked message found and its row read). Prints seconds and VmHWM of
//       each (wall and processor time), the ratio of the locate to the
//       walk (goal: at most 2) and whether every mark was found.
//
// The archive: the writer-built one of bench/pst_write_bench (for example
// `pst_write_bench big.pst 1536 --keep`).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/peak_memory.hpp"
#include "src/features/marks/core/locate.hpp"
#include "src/evidence/model/open_workers.hpp"
#include "src/evidence/model/pst_store.hpp"

using namespace halvoren;

namespace {

// Every message's node id, folder by folder, as the index walk lists them.
std::vector<std::uint32_t> index_walk(const std::filesystem::path& archive) {
  std::vector<std::uint32_t> ids;
  browser::index_folder_message_ids(browser::pst_root_opener(archive), [&](browser::FolderIndexEvent e) {
    if (e.folder) ids.insert(ids.end(), e.folder->node_ids.begin(), e.folder->node_ids.end());
  });
  return ids;
}

// Processor time of this process so far (user and system), in seconds: the
// figure a loaded machine disturbs least.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ARCHIVE [MARKS]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path archive = argv[1];
  const std::size_t want = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10000;
  const std::vector<std::uint32_t> all = index_walk(archive);
  if (all.empty()) return std::fprintf(stderr, "no messages in %s\n", archive.c_str()), 1;
  std::error_code ec;
  std::printf("%s: %.0f MB, %zu messages\n", archive.c_str(),
              static_cast<double>(std::filesystem::file_size(archive, ec)) / 1048576.0, all.size());

  marks_feature::LocateJob job;
  job.path = archive;
  job.name = archive.filename().string();
  const std::size_t marks = std::min(want, all.size());
  for (std::size_t i = 0; i < marks; ++i) job.node_ids.insert(all[i * all.size() / marks]);
  job.open = [archive] { return marks_feature::open_archive_source(archive); };

  std::fflush(stdout);  // the children's own lines follow
  const bench::ChildRun walk = bench::run_in_child([&] {
    const bool ok = index_walk(archive).size() == all.size();
    std::printf("message-id index walk: %.2f s of processor time\n", cpu_seconds());
    std::fflush(stdout);
    return ok;
  });
  std::printf("message-id index walk: %.2f s, VmHWM %.0f MB\n", walk.seconds, walk.peak_mb);
  std::fflush(stdout);

  const bench::ChildRun locate = bench::run_in_child([&] {
    auto [tx, rx] = platform::make_channel<platform::JobEvent<marks_feature::LocateEvent>>();
    marks_feature::run_locate_jobs(tx, {job}, {}, {}, {});
    std::size_t found = 0, missing = 0;
    for (;;) {
      auto r = rx.try_recv();
      if (r.status != platform::RecvStatus::Value) break;
      auto* e = std::get_if<marks_feature::LocateEvent>(&*r.value);
      if (!e) continue;
      if (auto* rows = std::get_if<marks_feature::locate_event::Rows>(e)) found += rows->rows.size();
      if (auto* m = std::get_if<marks_feature::locate_event::Missing>(e)) missing += m->keys.size();
    }
    std::printf("located %zu of %zu marks (%zu missing): %.2f s of processor time\n", found, job.node_ids.size(),
                missing, cpu_seconds());
    std::fflush(stdout);
    return found == job.node_ids.size();
  });
  std::printf("locate of %zu marks: %.2f s, VmHWM %.0f MB\n", job.node_ids.size(), locate.seconds, locate.peak_mb);
  std::printf("locate / index walk: %.2fx (goal <= 2.00x); peak %.0f MB (goal <= 256 MB); every mark found: %s\n",
              locate.seconds / std::max(walk.seconds, 1e-9), locate.peak_mb, locate.ok ? "yes" : "NO");
  return walk.ok && locate.ok ? 0 : 1;
}
