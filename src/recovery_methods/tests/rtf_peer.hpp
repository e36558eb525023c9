#pragma once
// The peer of the compressed-RTF carve in tests: every PR_RTF_COMPRESSED
// value of an archive's live messages as python3-pypff reads it (a folder or
// message it cannot read is passed over), and the
// bytes of the streams a run carved, read again from the file (decoded too
// when the store's header says permutation).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pst/ndb/crc.hpp"
#include "src/recovery/contract.hpp"
#include "src/recovery_methods/compressed_rtf_carve.hpp"
#include "src/recovery_methods/raw_read.hpp"

namespace halvoren::recovery_methods::testing {

using StreamBytes = std::vector<std::uint8_t>;

// The largest stream one data block holds (8,192 bytes less the trailer).
inline constexpr std::size_t kSingleBlockStream = 8176;

// Absent when python3-pypff does not read the archive.
inline std::optional<std::multiset<StreamBytes>> pypff_rtf_streams(const std::filesystem::path& archive,
                                                                   const std::filesystem::path& scratch) {
  const std::filesystem::path script = scratch / "pypff_rtf.py";
  std::ofstream(script) << "import pypff,sys,binascii\n"
                           "f=pypff.file(); f.open(sys.argv[1])\n"
                           "def each(n,get):\n"
                           " try: k=n()\n"
                           " except OSError: return\n"
                           " for i in range(k):\n"
                           "  try: yield get(i)\n"
                           "  except OSError: pass\n"
                           "def walk(d):\n"
                           " for m in each(lambda: d.number_of_sub_messages,d.get_sub_message):\n"
                           "  for rs in m.record_sets:\n"
                           "   for e in rs.entries:\n"
                           "    if e.entry_type==0x1009 and e.data: print(binascii.hexlify(e.data).decode())\n"
                           " for s in each(lambda: d.number_of_sub_folders,d.get_sub_folder): walk(s)\n"
                           "walk(f.root_folder)\n";
  const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + archive.string() + "'";
  std::FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::multiset<StreamBytes> out;
  std::string line;
  for (int ch; (ch = std::fgetc(pipe)) != EOF;) {
    if (ch != '\n') {
      line += static_cast<char>(ch);
      continue;
    }
    StreamBytes b;
    for (std::size_t i = 0; i + 1 < line.size(); i += 2)
      b.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
    out.insert(std::move(b));
    line.clear();
  }
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

inline std::set<StreamBytes> carved_streams(const std::filesystem::path& archive,
                                            const recovery::RecoveredItemList& items) {
  std::set<StreamBytes> out;
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  const bool permute = read_store_encoding(fd).crypt_method == 1;
  for (const auto& item : items) {
    if (item.method != recovery::RecoveryMethod::CompressedRtfCarving || item.kind != recovery::RecoveredKind::Email)
      continue;
    StreamBytes b(item.source_size);
    if (read_at(fd, item.source_offset, b.data(), b.size()).value_or(0) != b.size()) continue;
    out.insert(b);
    if (permute) {
      ndb::permute_decode(b);
      out.insert(b);
    }
  }
  ::close(fd);
  return out;
}

// The streams of several blocks joined through the archive's block
// B-tree: their bytes and the offset of each one's first block.
inline std::map<StreamBytes, std::uint64_t> joined_streams(const std::filesystem::path& archive) {
  std::map<StreamBytes, std::uint64_t> out;
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  const bool permute = read_store_encoding(fd).crypt_method == 1;
  for_each_joined_rtf_stream(fd, std::filesystem::file_size(archive), permute, recovery::limits_for(2).method_bound,
                             nullptr, [&](const JoinedRtfStream& s) { out[s.bytes] = s.offset; });
  ::close(fd);
  return out;
}

// Whether `items` hold the carve's item of a joined stream: at its first
// block, of its length, its note naming the blocks joined.
inline bool has_joined_item(const recovery::RecoveredItemList& items, std::uint64_t offset, std::size_t size) {
  for (const auto& i : items)
    if (i.method == recovery::RecoveryMethod::CompressedRtfCarving && i.source_offset == offset &&
        i.source_size == size && i.note && i.note->ends_with(" blocks"))
      return true;
  return false;
}

}  // namespace halvoren::recovery_methods::testing
