#pragma once
// Bounded, read-only reads of evidence files, the SHA-256 of messages and
// the streamed SHA-256 of a whole evidence file.
// A file over the cap is not read; its error says so with its size.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/platform/job.hpp"
#include "src/loose/loose_error.hpp"

namespace halvoren::evidence {
class EvidenceFile;
}

namespace halvoren::loose {

// Largest message file (.msg, .eml) or archive member read whole.
inline constexpr std::uint64_t kMaxMessageBytes = 256ull << 20;
// A member that inflates more than this many times its stored size (and to
// more than kRatioFloorBytes) is treated as a compression bomb.
inline constexpr std::uint64_t kMaxCompressionRatio = 200;
inline constexpr std::uint64_t kRatioFloorBytes = 1ull << 20;
// Most nodes accepted in one XML member.
inline constexpr std::size_t kMaxXmlNodes = 1'000'000;
// Raw-source view: the first 2 MiB of an .eml.
inline constexpr std::uint64_t kRawSourceBytes = 2'097'152;

// "not read: too large (N bytes)".
std::string too_large_text(std::uint64_t size);

// Reads a whole regular file opened O_RDONLY (symbolic links not followed):
// the one read of a loose folder's message file. Errors: "read {path}:
// {reason}"; over `cap`: "read {path}: not read: too large (N bytes)".
// Never reads more than cap + 1 bytes.
std::expected<std::vector<std::uint8_t>, std::string> read_evidence_file(
    const std::filesystem::path& path, std::uint64_t cap = kMaxMessageBytes);
// The same through a duplicate of the opened evidence file's descriptor
// (pread): the path is never opened again, so a file replaced at it is
// never read in its place.
std::expected<std::vector<std::uint8_t>, std::string> read_evidence_file(
    const evidence::EvidenceFile& file, std::uint64_t cap = kMaxMessageBytes);

// The first `limit` bytes of a file (fewer when it is shorter) and the size
// the file system reports. Reads at most `limit` + 1 bytes.
struct FilePrefix {
  std::vector<std::uint8_t> bytes;
  std::uint64_t file_size = 0;
  bool truncated = false;
};
std::expected<FilePrefix, std::string> read_evidence_prefix(const std::filesystem::path& path,
                                                           std::uint64_t limit);
// The same through a duplicate of the opened evidence file's descriptor.
std::expected<FilePrefix, std::string> read_evidence_prefix(const evidence::EvidenceFile& file, std::uint64_t limit);

// Reads a whole message file and hands its bytes to `parse`; on success the
// record's file_size is the number of bytes read.
template <class Record, class Parse>
std::expected<Record, LooseError> read_and_parse(const std::filesystem::path& path, Parse parse) {
  auto bytes = read_evidence_file(path);
  if (!bytes) return std::unexpected(loose_reader_failed(std::move(bytes.error())));
  auto m = parse(*bytes, path);
  if (m) m->file_size = bytes->size();
  return m;
}

// 64 lower-case hexadecimal digits of the SHA-256 of the bytes.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// The SHA-256 of a whole evidence file of any size, streamed front to back
// through one 1 MiB buffer (opened O_RDONLY, a final symbolic link not
// followed); `cancel` is checked before every read. Errors: "read {path}:
// {reason}", or kHashCancelled when the flag was set.
inline constexpr const char* kHashCancelled = "hash cancelled";
struct FileHash {
  std::string sha256;
  std::uint64_t bytes = 0;  // bytes hashed
};
std::expected<FileHash, std::string> sha256_evidence_file(const std::filesystem::path& path,
                                                          const platform::CancelFlag& cancel);
// The same through a duplicate of the opened evidence file's descriptor.
std::expected<FileHash, std::string> sha256_evidence_file(const evidence::EvidenceFile& file,
                                                          const platform::CancelFlag& cancel);

// The evidence file the open holds, or (when it could not be held) the
// file opened now; its error is the system's reason.
std::expected<std::shared_ptr<const evidence::EvidenceFile>, std::string> evidence_file_or_open(
    std::shared_ptr<const evidence::EvidenceFile> file, const std::filesystem::path& path);

// Path as text: invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);
// Path as text only when it is valid UTF-8.
std::optional<std::string> path_utf8(const std::filesystem::path& p);

}  // namespace halvoren::loose
