#pragma once
// The marks file: the saved marks of one archive, a small JSON file named
// after the archive's identity (its SHA-256, or a loose source's path
// identity) in the marks folder of the per-user roaming data folder
// (Halvoren/marks). Written whole on every change under a temporary name
// (identity.pid.tmp), flushed to disk and renamed over the final name;
// read strictly (a member given twice, a value of the wrong type, a node id
// outside 0..4294967295 or a time outside the signed 64-bit range rejects
// the whole file). Work product, unsigned: never written into evidence.
//
// Layout, as Python's json.dumps(obj, indent=2, ensure_ascii=False) writes
// it:
//   {
//     "source_sha256": "<64 hex>",
//     "source_path": "<display path>",
//     "marked_node_ids": [
//       1234
//     ],
//     "marked_at": {
//       "1234": 1700000000
//     }
//   }
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvoren::marks {

struct MarksFile {
  std::string source_sha256;
  std::string source_path;
  std::vector<std::uint32_t> marked_node_ids;
  std::vector<std::pair<std::uint32_t, std::int64_t>> marked_at;
};

// The file's bytes (UTF-8; a path that is not valid UTF-8 has U+FFFD in
// place of its bad bytes; no line break after the closing brace).
std::string serialize_marks_file(const MarksFile& file);
// Reads and checks a marks file; the error names the first problem.
std::expected<MarksFile, std::string> parse_marks_file(std::string_view bytes);

// The default marks folder: Halvoren/marks in the roaming data folder
// (not created here); none when no per-user folder is known.
std::optional<std::filesystem::path> default_marks_dir();
// `dir` / identity + ".json".
std::filesystem::path marks_file_in(const std::filesystem::path& dir, std::string_view identity);

// Writes `file` as the marks file of its identity in `dir`: the folder is
// made (mode 0700, with its parents), the bytes go to identity.<pid>.tmp,
// are flushed to disk and renamed over identity.json. On failure the
// temporary file is removed and the error text returned; the old file
// stays as it was.
std::expected<void, std::string> write_marks_file(const std::filesystem::path& dir, const MarksFile& file);

enum class LoadKind : std::uint8_t { NoFile, ReadFailure, Rejected, Accepted };
struct LoadResult {
  LoadKind kind = LoadKind::NoFile;
  std::string error;  // ReadFailure: the system's text; Rejected: why
  MarksFile file;     // Accepted
};
// Reads the marks file of `identity` in `dir`; a file whose source_sha256
// is not byte for byte `identity` is rejected.
LoadResult load_marks_file(const std::filesystem::path& dir, std::string_view identity);

// The archive paths (source_path) of every file in `dir` that parses and
// holds at least one mark; unreadable entries and sub-folders are skipped.
std::vector<std::filesystem::path> scan_marks_folder(const std::filesystem::path& dir);

}  // namespace halvoren::marks
