/*
 * Identifies evidence by hashing small parts of it and turns that identity into the names of the
 * files where results are kept. A fingerprint comes from a path, an open descriptor or a folder
 * manifest; a path function then turns it into a location, and read_state_file and
 * write_record_file move the text. The file name carries just the size and part of the sample
 * hash, so a record read back still has to pass same_evidence. Failures come back as values: an
 * error code, an error record or an empty optional.
 */
#include "src/checkpoints/fingerprint.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "lib/integrity/hashing.hpp"
#include "lib/platform/atomic_file.hpp"
#include "lib/platform/folders.hpp"
#include "lib/platform/product.hpp"
#include "lib/platform/utf.hpp"

namespace halvoren::checkpoints {
namespace fs = std::filesystem;

namespace {

// Has to run straight after the failed system call, since a later call may overwrite errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::optional<fs::path> sub(const char* name) {
  auto root = cache_root_dir();
  if (!root) return std::nullopt;
  return *root / name;
}

// An absent folder passes through as an absent path, so a caller can hand over a folder lookup
// unchecked.
std::optional<fs::path> in(std::optional<fs::path> dir, const EvidenceFingerprint& fp,
                           const char* suffix) {
  if (!dir) return std::nullopt;
  return *dir / (cache_file_key(fp) + suffix);
}

}  // namespace

std::expected<EvidenceFingerprint, std::error_code> evidence_fingerprint(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  // Closes the descriptor on success and on failure alike. The result is built before this
  // destructor runs, so close cannot disturb an error already taken from errno.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  return evidence_fingerprint(fd);
}

std::expected<EvidenceFingerprint, std::error_code> evidence_fingerprint(int fd, std::span<const std::uint8_t> whole) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  EvidenceFingerprint fp;
  fp.size = static_cast<std::uint64_t>(st.st_size);
  // A time before 1970 would wrap to a huge unsigned number, so it stays 0. Otherwise 12 s and
  // 345678901 ns give 12345.
  if (st.st_mtim.tv_sec >= 0) {
    fp.mtime_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                  static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
  }
  // Start of the last sample, with the middle one at half of it. A 5 MiB file is sampled at 0, 2
  // MiB and 4 MiB; a 1.5 MiB file at 0, 0.25 and 0.5 MiB, where the samples overlap. At 1 MiB or
  // less all three start at 0.
  const std::uint64_t d = fp.size < kSampleBytes ? 0 : fp.size - kSampleBytes;
  // Another length means the bytes in memory no longer match the file, so it is read again. An
  // empty file also takes the read path and hashes no bytes.
  if (!whole.empty() && whole.size() == fp.size) {
    integrity::Sha256 hash;
    for (std::uint64_t offset : {std::uint64_t{0}, d / 2, d})
      hash.update(whole.subspan(static_cast<std::size_t>(offset),
                                static_cast<std::size_t>(std::min<std::uint64_t>(kSampleBytes, fp.size - offset))));
    fp.sample_sha256 = hash.finish_hex();
    return fp;
  }
  // A file of one sample or less is that one sample three times: read once.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kSampleBytes, fp.size)), 0);
  integrity::Sha256 hash;
  // The sample still goes into the hash three times, because the in-memory branch does the same
  // and both must give one result for one file.
  std::optional<std::size_t> held;  // the bytes of the sample at 0, when every sample is that one
  for (std::uint64_t offset : {std::uint64_t{0}, d / 2, d}) {
    if (held) {
      hash.update(std::span<const std::uint8_t>(buffer.data(), *held));
      continue;
    }
    std::size_t filled = 0;
    while (filled < buffer.size()) {
      // pread may return fewer bytes than asked for, so the loop continues from what has arrived.
      ssize_t n = ::pread(fd, buffer.data() + filled, buffer.size() - filled,
                          static_cast<off_t>(offset + filled));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      // The file ended early, having shrunk since fstat. The shorter sample is hashed and this is
      // not an error.
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    hash.update(std::span<const std::uint8_t>(buffer.data(), filled));
    if (d == 0) held = filled;
  }
  fp.sample_sha256 = hash.finish_hex();
  return fp;
}

// Not the same as operator==, which also compares the modification time and treats a missing full
// hash as different from a present one. Here a full hash known on one side only does not stop a
// match.
bool same_evidence(const EvidenceFingerprint& stored, const EvidenceFingerprint& fresh) {
  if (stored.size != fresh.size || stored.sample_sha256 != fresh.sample_sha256) return false;
  if (stored.sha256 && fresh.sha256 && *stored.sha256 != *fresh.sha256) return false;
  return true;
}

void write_fingerprint(json::Writer& w, const EvidenceFingerprint& fp) {
  w.begin_object();
  w.key("size").u64(fp.size);
  w.key("mtime_ms").u64(fp.mtime_ms);
  w.key("sample_sha256").string(fp.sample_sha256);
  if (fp.sha256) w.key("sha256").string(*fp.sha256);
  w.end_object();
}

// The helpers report a bad field by throwing; the catch turns that into a returned error. A
// missing or null `sha256` is accepted, while the other three fields are required.
std::expected<EvidenceFingerprint, json::Error> deserialize_evidence_fingerprint(
    const json::Value& v) {
  try {
    auto f = json::ok_or_throw(json::Fields::of(v, {"size", "mtime_ms", "sample_sha256", "sha256"}));
    EvidenceFingerprint fp;
    fp.size = json::ok_or_throw(json::to_u64(*json::ok_or_throw(f.need("size"))));
    fp.mtime_ms = json::ok_or_throw(json::to_u64(*json::ok_or_throw(f.need("mtime_ms"))));
    fp.sample_sha256 =
        json::ok_or_throw(json::to_string(*json::ok_or_throw(f.need("sample_sha256"))));
    if (const json::Value* h = f.get("sha256"); h != nullptr && !h->is_null()) {
      fp.sha256 = json::ok_or_throw(json::to_string(*h));
    }
    return fp;
  } catch (const json::ReadFailure& e) {
    return std::unexpected(e.error);
  }
}

EvidenceFingerprint folder_fingerprint(std::string_view manifest_sha256) {
  EvidenceFingerprint fp;
  fp.sample_sha256 = std::string(manifest_sha256);
  fp.sha256 = std::string(manifest_sha256);
  return fp;
}

// For a 5 MiB file the name starts with "0000000000500000-". Neither the time nor the full hash is
// part of it, so a touched file keeps its name, and files that differ only between the samples
// share one.
std::string cache_file_key(const EvidenceFingerprint& fp) {
  return fmt::format("{:016x}-{}", fp.size, std::string_view(fp.sample_sha256).substr(0, 32));
}

std::optional<fs::path> cache_root_dir() {
  auto base = platform::local_appdata_dir();
  if (!base) return std::nullopt;
  return *base / product::kCacheFolder;
}

std::optional<fs::path> media_index_dir() { return sub("media-index"); }
std::optional<fs::path> transcripts_dir() { return sub("transcripts"); }
std::optional<fs::path> comm_map_cache_dir() { return sub("comm-map-cache"); }
std::optional<fs::path> threat_checkpoints_dir() { return sub("threat-checkpoints"); }
std::optional<fs::path> carve_checkpoints_dir() { return sub("carve-checkpoints"); }

std::optional<fs::path> media_index_path(const EvidenceFingerprint& fp) {
  return in(media_index_dir(), fp, ".json");
}
std::optional<fs::path> transcript_store_path(const EvidenceFingerprint& fp) {
  return in(transcripts_dir(), fp, ".json");
}
std::optional<fs::path> comm_map_cache_path(const EvidenceFingerprint& fp) {
  return in(comm_map_cache_dir(), fp, ".json");
}
// Shares folder and key with comm_map_cache_path; only the suffix keeps the two files apart.
std::optional<fs::path> timeline_cache_path(const EvidenceFingerprint& fp) {
  return in(comm_map_cache_dir(), fp, ".timeline.json");
}
std::optional<fs::path> threat_checkpoint_path(const EvidenceFingerprint& fp) {
  return in(threat_checkpoints_dir(), fp, ".json");
}
// Joins the path itself because the folder has to exist first. A failed creation looks to the
// caller just like a missing data folder.
std::optional<fs::path> carve_checkpoint_path(const EvidenceFingerprint& fp) {
  auto dir = carve_checkpoints_dir();
  if (!dir || !platform::ensure_private_dir(*dir)) return std::nullopt;
  return *dir / (cache_file_key(fp) + ".json");
}

std::uint64_t now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string path_display_text(const fs::path& p) { return platform::sanitize_utf8(p.string()); }

// The error kind tells which of the two steps failed, and the folder has to come first because the
// temporary file is written into it.
std::expected<void, SaveError> write_record_file(const fs::path& target, const std::string& text) {
  if (auto made = platform::ensure_private_dir(target.parent_path()); !made) {
    return std::unexpected(SaveError{SaveErrorKind::FolderNotCreated, made.error()});
  }
  if (auto w = platform::write_file_atomic(target, text); !w) {
    return std::unexpected(SaveError{SaveErrorKind::WriteFailed, w.error()});
  }
  return {};
}

std::optional<std::string> read_state_file(const fs::path& p, std::uint64_t max_bytes) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  // Checked before the buffer is allocated, so an oversized file costs no memory. A file of
  // exactly `max_bytes` is accepted.
  if (ec || size > max_bytes) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(size));
  // A file that shrank after its size was taken is refused rather than returned with trailing zero
  // bytes. An empty file gives an empty string, not none.
  if (static_cast<std::uint64_t>(in.gcount()) != size) return std::nullopt;
  return text;
}

}  // namespace halvoren::checkpoints
