#pragma once
// A bounded ZIP reader over bytes held in memory. It finds the end record in
// the last 65,557 bytes, follows ZIP64 records, checks every offset, size
// and count against the bytes before using it, and keeps the steps that the
// inspection reports apart: the central directory (open), a member's local
// header (locate), and its decompression (read, with a ceiling).
// Methods: stored, deflate, bzip2, xz, zstd.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "src/office_threat/helpers.hpp"
#include "src/office_threat/stream_decoders.hpp"

namespace halvoren::office_threat {

struct ZipEntry {
  std::string name;  // UTF-8 (names not flagged UTF-8 and not valid UTF-8 read as code page 437)
  bool directory = false;  // the name ends in '/' or '\'
  bool encrypted = false;  // bit 0 of the general-purpose flags
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
};

class ZipArchive {
 public:
  // Reads the end record and at most `max_entries` central-directory
  // records; errors are short texts ("no end-of-central-directory record").
  static std::expected<ZipArchive, std::string> open(Bytes bytes, std::uint64_t max_entries);

  // The entry count the end record declares (may exceed entries()).
  std::uint64_t declared_count() const { return declared_; }
  const std::vector<ZipEntry>& entries() const { return entries_; }

  // The member's compressed data, found through its local header.
  std::expected<Bytes, std::string> locate(std::size_t index) const;
  // Whether the member can be decoded ("compression method {n} is not
  // supported" when not).
  std::expected<void, std::string> can_open(std::size_t index) const;
  // At most `limit` decompressed bytes from the member's start.
  Decoded read(Bytes data, std::uint16_t method, std::uint64_t limit) const;

 private:
  Bytes bytes_;
  std::uint64_t shift_ = 0;  // bytes in front of the archive (offsets are relative to it)
  std::uint64_t declared_ = 0;
  std::vector<ZipEntry> entries_;
};

}  // namespace halvoren::office_threat
