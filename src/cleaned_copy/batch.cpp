/*
 * Runs a batch that makes cleaned copies of PST sources, either one copy for each source or one
 * combined copy, and records the outcome in a CSV manifest. Each run reserves a new directory and
 * creates the manifest before any source is processed. A copy is built under `incomplete`, read
 * back in full, and only then renamed to `completed`, so the directory name tells whether a copy
 * is finished. A source that fails or is cancelled becomes a manifest row and not an error of the
 * run; the run itself fails when its setup or the manifest does.
 */
#include "src/cleaned_copy/batch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "lib/platform/atomic_file.hpp"
#include "lib/platform/csv.hpp"
#include "lib/platform/utf.hpp"

namespace halvoren::cleaned_copy {

namespace fs = std::filesystem;

namespace {

// UTC, so that names do not depend on the local time zone; 3:04:05 on 2 January 2025 gives
// "20250102-030405".
std::string stamp_now() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// For text output only: bytes that are not valid UTF-8 may be changed, so the result must not be
// used to open a file.
std::string path_text(const fs::path& p) { return platform::sanitize_utf8(p.string()); }

// The manifest: created exclusively, each row written whole (interrupted
// writes retried) and flushed to the disk after each source.
class Manifest {
 public:
  static std::expected<Manifest, std::string> create(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    // The descriptor has an owner from here on, so the early return below closes it when the
    // header cannot be written.
    Manifest m(fd);
    if (auto r = m.write(manifest_header()); !r) return std::unexpected(r.error());
    return m;
  }
  // Leaves -1 behind so that the destructor of the moved-from object does not close the descriptor
  // now in use. `create` depends on this when it returns its local object.
  Manifest(Manifest&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Manifest() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::expected<void, std::string> write(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes written also counts as a failure, since going on would repeat the same call
      // without end.
      if (n <= 0) return std::unexpected(std::string(std::strerror(errno)));
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  std::expected<void, std::string> flush() {
    if (::fsync(fd_) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
  }

 private:
  explicit Manifest(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// An unknown count becomes an empty field, which keeps it distinct from a counted 0.
std::string num(const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : std::string(); }

}  // namespace

std::expected<fs::path, std::string> reserve_batch_directory(const fs::path& output_folder) {
  return reserve_batch_directory(output_folder, stamp_now());
}

// Creating the directory is itself the reservation, with no separate check beforehand. Two runs
// with the same stamp therefore get different directories, ending in "-000" and "-001". Only a
// name already taken leads to another try; other errors end the search at once.
std::expected<fs::path, std::string> reserve_batch_directory(const fs::path& output_folder, std::string_view stamp) {
  for (int n = 0; n < 10000; ++n) {
    const fs::path p = output_folder / fmt::format("cleaned-pst-{}-{:03}", stamp, n);
    std::error_code ec;
    if (fs::create_directory(p, ec)) return p;
    if (!ec) continue;  // it exists already
    if (ec == std::errc::file_exists) continue;
    return std::unexpected("Create batch directory: " + ec.message());
  }
  return std::unexpected(std::string(kCouldNotReserveBatch));
}

// Only the last extension is replaced: "mail.2020.pst" gives "mail.2020.cleaned.pst".
std::string cleaned_output_name(const fs::path& source) {
  const std::string stem = platform::sanitize_utf8(source.stem().string());
  return (stem.empty() ? std::string("archive") : stem) + ".cleaned.pst";
}

// The nine columns must stay in the order in which manifest_line writes its fields.
std::string manifest_header() { return "source,status,output,messages,attachments,removed,unexamined,sha256,error\n"; }

// Paths and error text are quoted because they may hold commas, quotes or line breaks. An empty
// output path stays an empty field.
std::string manifest_line(const ManifestRow& r) {
  return fmt::format("{},{},{},{},{},{},{},{},{}\n", platform::csv_quoted_field(path_text(r.source)), r.status,
                     platform::csv_quoted_field(r.output.empty() ? std::string() : path_text(r.output)),
                     num(r.messages), num(r.attachments), num(r.removed), num(r.unexamined), r.sha256,
                     platform::csv_quoted_field(r.error));
}

// Checks the finished copy by reading it again, corrects the path in its report and then publishes
// it. The rename is the last step, so an error returned from here means that this call has not
// published the copy.
std::expected<void, std::string> verify_and_publish_copy(const CleanedCopyResult& result, const fs::path& incomplete,
                                                         const fs::path& completed, const std::string& name,
                                                         const platform::CancelFlag& cancel) {
  {
    const CleanedSource copy = open_cleaned_source(result.output);
    auto src = copy.open();
    if (!src) return std::unexpected("Verify output: " + evidence::evidence_error_text(src.error()));
    // The visitor does nothing, as only the totals and notes of the walk are needed.
    const evidence::WalkSummary walk =
        evidence::walk_messages(**src, [](std::size_t, const evidence::SourceRow&) {}, cancel, evidence::WalkFrom::Root);
    if (walk.cancelled) return std::unexpected(std::string("Cancelled"));
    std::vector<std::string> notes = walk.notes;
    // Added as a note so that an unreadable root fails the check even when the counts agree, as
    // with 0 messages expected and 0 read.
    if (auto why = (*src)->root_not_read()) notes.push_back("root folder: " + *why);
    // Matching counts are not enough: one note or one unread item also rejects the copy. With 120
    // messages written, reading back 119 fails, and so does reading 120 with a note.
    if (!notes.empty() || walk.not_read > 0 || walk.messages != result.messages_written) {
      std::string joined;
      for (const auto& n : notes) joined += (joined.empty() ? "" : "; ") + n;
      return std::unexpected(fmt::format("Output verification failed: expected {} messages, read {}; {}",
                                         result.messages_written, walk.messages, joined));
    }
  }
  std::string report;
  {
    std::ifstream in(result.report, std::ios::binary);
    if (!in) return std::unexpected(std::string(std::strerror(errno)));
    std::ostringstream ss;
    ss << in.rdbuf();
    report = ss.str();
  }
  // The report was made while the copy was still in its working directory, so its path would be
  // wrong after the rename. If the line is not found, the text is written back unchanged.
  const std::string from = "Cleaned copy  : " + path_text(result.output);
  const std::string to = "Cleaned copy  : " + path_text(completed / name);
  // The search goes on behind the inserted text, so a replacement is never matched again.
  for (std::size_t at = report.find(from); at != std::string::npos; at = report.find(from, at + to.size()))
    report.replace(at, from.size(), to);
  {
    auto w = platform::AtomicFileWriter::open(result.report);
    if (!w) return std::unexpected(w.error());
    if (auto r = w->write(report); !r) return std::unexpected(r.error());
    if (auto r = w->commit(); !r) return std::unexpected(r.error());
  }
  // The last point at which cancelling still prevents publication.
  if (cancel.cancelled()) return std::unexpected(std::string("Cancelled"));
  std::error_code ec;
  // Needed because a POSIX rename replaces an existing empty directory without an error.
  if (fs::exists(completed, ec)) return std::unexpected("Publish completed output: " + std::string(std::strerror(EEXIST)));
  fs::rename(incomplete, completed, ec);
  if (ec) return std::unexpected("Publish completed output: " + ec.message());
  return {};
}

namespace {

std::expected<void, std::string> guard_output(const fs::path& p, const platform::EvidenceUnderExamination& g) {
  return platform::check_output_path(p, g);
}

// The output checked, `incomplete` made (with its parents or not), the
// copy built there, read back and published as `completed`.
template <typename Build>
std::expected<CleanedCopyResult, std::string> build_and_publish(const platform::EvidenceUnderExamination& guard,
                                                                const fs::path& incomplete, const fs::path& done,
                                                                const std::string& name,
                                                                const platform::CancelFlag& cancel, bool parents,
                                                                Build&& build) {
  // Checked before a directory is made, so a refused path leaves nothing new on the disk.
  if (auto g = guard_output(incomplete / name, guard); !g) return std::unexpected(g.error());
  std::error_code ec;
  if (parents) fs::create_directories(incomplete, ec);
  else fs::create_directory(incomplete, ec);
  if (ec) return std::unexpected(ec.message());
  auto result = build(incomplete / name);
  // Nothing here removes `incomplete` after a failure, so what was built may remain under that
  // name.
  if (!result) return result;
  if (auto p = verify_and_publish_copy(*result, incomplete, done, name, cancel); !p) return std::unexpected(p.error());
  // The paths in the result are still those set by `build`, so callers name the published file as
  // `done / name`.
  return result;
}

// A failed source does not stop the ones after it; only a manifest that cannot be written or
// flushed does. Success is returned even if no copy was completed, so the outcome of a source has
// to be taken from its row or from the lines reported.
std::expected<void, std::string> one_to_one(const BatchRequest& rq, const fs::path& batch, Manifest& manifest,
                                            const platform::CancelFlag& cancel, const LineFn& line,
                                            const StatusFn& status) {
  std::size_t completed = 0, failed = 0, cancelled = 0;
  const std::size_t n = rq.sources.size();
  for (std::size_t i = 0; i < n; ++i) {
    const CleanedSource& src = rq.sources[i];
    ManifestRow row{src.path};
    // After a cancellation the loop goes on without building anything, so that the remaining
    // sources still get their rows.
    if (cancel.cancelled()) {
      row.status = "CANCELLED";
      ++cancelled;
      if (auto r = manifest.write(manifest_line(row)); !r) return r;
      continue;
    }
    // Numbered by position, so the third source goes to "0003" and sources with the same file name
    // do not collide.
    const fs::path job = batch / fmt::format("{:04}", i + 1);
    const fs::path incomplete = job / "incomplete", done = job / "completed";
    const std::string name = cleaned_output_name(src.path);
    if (status) status(fmt::format("Archive {} / {}: {} - enumerating folders", i + 1, n, path_text(src.path)));
    auto result = build_and_publish(rq.guard, incomplete, done, name, cancel, true, [&](const fs::path& out) {
      return build_sanitized_copy_single(src, rq.policy, out, cancel, i, n, status);
    });
    if (result) {
      ++completed;
      row.status = "COMPLETED";
      row.output = done / name;
      row.messages = result->messages_written;
      row.attachments = result->attachments_seen;
      row.removed = result->removals.size();
      row.unexamined = result->not_examined;
      row.sha256 = result->output_sha256;
      if (line)
        line(fmt::format("Completed: {} - {} messages; {} attachments; {} removed; {} unexamined. Output: {}",
                         path_text(src.path), *row.messages, *row.attachments, *row.removed, *row.unexamined,
                         path_text(row.output)));
    } else {
      // A failure that arrives while the flag is set is recorded as cancelled. A copy that was
      // already published stays completed, because the result is tested first.
      row.status = cancel.cancelled() ? "CANCELLED" : "FAILED";
      ++(cancel.cancelled() ? cancelled : failed);
      row.error = result.error();
      if (line) line(fmt::format("{}: {} - {}", row.status, path_text(src.path), row.error));
    }
    if (auto r = manifest.write(manifest_line(row)); !r) return r;
    if (auto r = manifest.flush(); !r) return r;
  }
  // Covers the rows of cancelled sources, which are written above without a flush of their own.
  if (auto r = manifest.flush(); !r) return r;
  if (line)
    line(fmt::format("Batch finished: {} completed, {} failed, {} cancelled. Only directories named completed contain "
                     "finished copies.",
                     completed, failed, cancelled));
  return {};
}

// All sources share one fate here. On success their rows name the same output and hash but keep
// their own counts; on failure each row repeats the same status and error.
std::expected<void, std::string> many_to_one(const BatchRequest& rq, const fs::path& batch, Manifest& manifest,
                                             const platform::CancelFlag& cancel, const LineFn& line,
                                             const StatusFn& status) {
  const std::string name = "combined.cleaned.pst";
  const fs::path incomplete = batch / "incomplete", done = batch / "completed";
  auto result = build_and_publish(rq.guard, incomplete, done, name, cancel, false, [&](const fs::path& out) {
    return build_sanitized_copy(rq.sources, rq.policy, out, cancel, status);
  });
  if (result) {
    for (const auto& s : result->sources) {
      ManifestRow row{s.source_path, "COMPLETED", done / name, s.messages_written, s.attachments_seen, s.removed,
                      s.not_examined, result->output_sha256, {}};
      if (auto r = manifest.write(manifest_line(row)); !r) return r;
    }
    if (line)
      line(fmt::format("Completed: {} archives combined; {} messages; {} attachments; {} removed. Output: {}",
                       rq.sources.size(), result->messages_written, result->attachments_seen,
                       result->removals.size(), path_text(done / name)));
  } else {
    const std::string st = cancel.cancelled() ? "CANCELLED" : "FAILED";
    for (const auto& s : rq.sources) {
      ManifestRow row{s.path, st};
      row.error = result.error();
      if (auto r = manifest.write(manifest_line(row)); !r) return r;
    }
    if (line) line(fmt::format("{}: No combined PST published. {}", st, result.error()));
  }
  return manifest.flush();
}

}  // namespace

std::expected<void, std::string> run_batch(const BatchRequest& rq, const platform::CancelFlag& cancel,
                                           const LineFn& line, const StatusFn& status, fs::path* batch_folder) {
  // Only the combined mode refuses an empty list. In the other mode it gives a manifest that holds
  // just the header.
  if (rq.mode == BatchMode::ManyToOne && rq.sources.empty()) return std::unexpected(std::string(kChooseSource));
  if (auto g = guard_output(rq.output_folder, rq.guard); !g) return std::unexpected(g.error());
  auto batch = reserve_batch_directory(rq.output_folder);
  if (!batch) return std::unexpected(batch.error());
  // Handed out before the manifest is created, so the caller knows the directory even when a later
  // step fails.
  if (batch_folder) *batch_folder = *batch;
  const fs::path manifest_path = *batch / kBatchManifestName;
  auto manifest = Manifest::create(manifest_path);
  if (!manifest) return std::unexpected(manifest.error());
  if (line) line("Batch manifest: " + path_text(manifest_path));
  return rq.mode == BatchMode::OneToOne ? one_to_one(rq, *batch, *manifest, cancel, line, status)
                                        : many_to_one(rq, *batch, *manifest, cancel, line, status);
}

}  // namespace halvoren::cleaned_copy
