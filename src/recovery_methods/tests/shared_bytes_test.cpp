// A run reads a small file once for all its methods (the file's pages
// mapped, or read whole), and each method searches those bytes where they
// lie instead of reading its own: every method's items, notes and counts
// are the same as when it reads the file for itself, on every PST and OST
// sample (permutation-encoded, 4 KB-page and cyclic stores among them).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/testing/testing.hpp"
#include "src/recovery_methods/methods.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

// One line per item, every field the window shows.
std::vector<std::string> item_lines(const recovery::MethodRun& r) {
  std::vector<std::string> out;
  for (const auto& it : r.items) {
    const auto& f = it.fields;
    std::string line = fmt::format("{}\t{}\t{}\t{}\t{}\t{}", static_cast<int>(it.method), it.source_offset,
                                   it.source_size, static_cast<int>(it.kind), static_cast<int>(it.confidence),
                                   it.note.view());
    for (const auto* t : {&f.subject, &f.from_display, &f.from_smtp, &f.to_display, &f.message_id, &f.headers_blob,
                          &f.body_preview, &f.original_message_id})
      line += "\t" + (t->has_value() ? std::string(t->view()) : std::string("(none)"));
    for (const auto& a : f.attachment_filenames) line += "\t" + a;
    out.push_back(std::move(line));
  }
  out.push_back(fmt::format("scanned {} stopped {}", r.bytes_scanned, r.stopped_early));
  return out;
}

std::vector<std::string> run_once(const recovery::MethodEntry& m, std::size_t index, const fs::path& p, bool share) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  recovery::MethodContext ctx;
  ctx.fd = fd;
  ctx.file_size = fs::file_size(p);
  recovery::SharedFileBytes shared(fd, ctx.file_size);
  if (share) {
    ctx.shared = &shared;
    EXPECT_EQ(ctx.shared_bytes().size(), ctx.file_size) << p;
  }
  auto r = m.run(recovery::limits_for(index), ctx);
  ::close(fd);
  if (!r) return {"error: " + r.error()};
  return item_lines(*r);
}

}  // namespace

TEST(SharedFileBytes, EveryMethodFindsTheSameOnTheSamplesAsWhenReadingForItself) {
  const auto samples = halvoren::testing::samples_dir();
  if (!samples) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  std::vector<fs::path> files;
  for (const char* dir : {"pst", "ost"})
    for (const auto& e : fs::recursive_directory_iterator(*samples / dir)) {
      const std::string ext = e.path().extension().string();
      if (e.is_regular_file() && (ext == ".pst" || ext == ".ost") && e.file_size() > 0 &&
          e.file_size() <= recovery::kSharedReadMax)
        files.push_back(e.path());
    }
  ASSERT_GE(files.size(), 20u);
  const auto table = recovery_methods::carving_methods();
  std::size_t compared = 0;
  for (const auto& f : files)
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (!table[i].run) continue;
      const auto alone = run_once(table[i], i, f, false);
      const auto shared = run_once(table[i], i, f, true);
      EXPECT_EQ(alone, shared) << f << " method " << i;
      compared += alone.size();
    }
  EXPECT_GT(compared, 400u);
}
