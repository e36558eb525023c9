// A cleaned copy of a large archive against the PST writer writing the same
// bytes, and the peak resident memory of the copy and of the exact census
// (goal: at most 256 MB, flat whatever the size).
//
//   cleaned_copy DIR SIZE_MB
//
// Writes DIR/source.pst as bench/pst_write_bench does (one attachment of
// 10 KB to 20 MB a message, log-uniform, streamed), except that every third
// attachment is named ".exe"; that write is the reference rate. Then the
// cleaned copy removes the ".exe" attachments (about a third) into
// DIR/source.cleaned.pst, and the exact census reads every attachment of
// the source. Each step runs in a child process of its own. The files are
// deleted at the end.
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "bench/generated_bytes.hpp"
#include "bench/peak_memory.hpp"
#include "pst/writer/image.hpp"
#include "pst/writer/pst_writer.hpp"
#include "src/cleaned_copy/builder.hpp"
#include "src/features/archive_tools/core/census.hpp"

using namespace halvoren;
namespace fs = std::filesystem;

namespace {

// The source: messages with one attachment each until `target` bytes of
// attachments; the bytes written.
bool write_source(const fs::path& path, std::uint64_t target, std::uint64_t* bytes) {
  writer::PstWriter w(path, writer::ReplaceMode::Replace);
  auto inbox = w.add_folder({"Inbox"});
  if (!inbox) return false;
  std::uint64_t lcg = 42, total = 0, count = 0;
  while (total < target) {
    lcg = lcg * 6364136223846793005ULL + 1442695040888963407ULL;
    const double u = static_cast<double>(lcg >> 11) / 9007199254740992.0;
    const auto size = static_cast<std::uint64_t>(10240.0 * std::pow(2048.0, u));
    writer::MessageSpec m;
    m.subject = "Benchmark message " + std::to_string(count);
    m.sender_name = "Sender";
    m.sender_email = "sender@example.com";
    m.body_text = std::string(2000, 'b');
    m.attachments = {{"file" + std::to_string(count) + (count % 3 == 0 ? ".exe" : ".bin"), {},
                      bench::generated_bytes(size, static_cast<std::uint32_t>(count))}};
    if (!w.add_message(*inbox, m)) return false;
    total += size;
    ++count;
  }
  *bytes = total;
  return writer::commit_pst_file(std::move(w).take_writer_parts()).has_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: cleaned_copy DIR SIZE_MB\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const std::uint64_t target = std::strtoull(argv[2], nullptr, 10) << 20;
  const fs::path source = dir / "source.pst", copy = dir / "source.cleaned.pst";
  for (const fs::path& p : {source, copy, cleaned_copy::side_file_path(copy, cleaned_copy::kLedgerSuffix),
                            cleaned_copy::side_file_path(copy, cleaned_copy::kReportSuffix)})
    fs::remove(p);
  // The child's byte count comes back through a file beside the source.
  const bench::ChildRun write = bench::run_in_child([&] {
    std::uint64_t n = 0;
    if (!write_source(source, target, &n)) return false;
    FILE* f = std::fopen((dir / ".bytes").c_str(), "w");
    std::fprintf(f, "%llu\n", static_cast<unsigned long long>(n));
    std::fclose(f);
    return true;
  });
  if (!write.ok) return 1;
  unsigned long long n = 0;
  if (FILE* f = std::fopen((dir / ".bytes").c_str(), "r")) {
    if (std::fscanf(f, "%llu", &n) != 1) n = 0;
    std::fclose(f);
  }
  fs::remove(dir / ".bytes");
  const double mb = static_cast<double>(n) / 1e6;
  std::printf("writer: %.1f MB of attachments in %.2f s: %.1f MB/s, peak RSS %.0f MB\n", mb, write.seconds,
              mb / write.seconds, write.peak_mb);
  std::fflush(stdout);  // printed once, not again by the children

  cleaned_copy::SanitizePolicy policy;
  policy.always_removed = {"exe"};
  const bench::ChildRun clean = bench::run_in_child([&] {
    auto r = cleaned_copy::build_sanitized_copy_single(cleaned_copy::open_cleaned_source(source), policy, copy,
                                                       platform::CancelFlag{}, 0, 1, {});
    if (!r) std::fprintf(stderr, "cleaned copy failed: %s\n", r.error().c_str());
    if (r) std::printf("cleaned copy: %llu messages, %zu removed\n",
                       static_cast<unsigned long long>(r->messages_written), r->removals.size());
    std::fflush(stdout);
    return r.has_value();
  });
  if (!clean.ok) return 1;
  std::printf("cleaned copy: %.2f s: %.1f MB/s of source attachments; %.2f of the writer's rate, peak RSS %.0f MB\n",
              clean.seconds, mb / clean.seconds, write.seconds / clean.seconds, clean.peak_mb);
  std::fflush(stdout);

  const bench::ChildRun census = bench::run_in_child([&] {
    archive_tools::CensusInput in{source, cleaned_copy::open_cleaned_source(source).open,
                                  archive_tools::CountMode::ExactSizes, std::nullopt};
    auto r = archive_tools::measure_archive_inventory(in, platform::CancelFlag{}, {});
    if (r) std::printf("exact census: %llu attachments, %llu bytes measured\n",
                       static_cast<unsigned long long>(r->attachments),
                       static_cast<unsigned long long>(r->measured_bytes));
    std::fflush(stdout);
    return r.has_value();
  });
  std::printf("exact census: %.2f s: %.1f MB/s, peak RSS %.0f MB\n", census.seconds, mb / census.seconds,
              census.peak_mb);
  for (const fs::path& p : {source, copy, cleaned_copy::side_file_path(copy, cleaned_copy::kLedgerSuffix),
                            cleaned_copy::side_file_path(copy, cleaned_copy::kReportSuffix)})
    fs::remove(p);
  return census.ok ? 0 : 1;
}
