#pragma once
// The compressed-RTF carve: the raw file searched for the COMPTYPE magics of
// compressed RTF streams ("LZFu", "MELA", and their permutation-encoded
// forms in a permutation-encoded store), each plausible stream cut out at
// the header 8 bytes before the magic, decoded, and turned into one Email
// item with a plain-text preview.
//
//   recovery::MethodRun r = carve_compressed_rtf(recovery::limits_for(2), ctx);
//
// Reads go through `ctx.fd` (pread): one search buffer of 16 MiB + 3 bytes
// (consecutive windows overlap by 3 bytes, so a magic across a border is
// found) and one stream buffer of at most COMPSIZE + 4 bytes (the method
// bound, 4 MiB, caps COMPSIZE). The scan jumps past a stream only when the
// strict decoder accepts it whole; otherwise it goes on one byte after the
// magic, so a damaged stream never hides the bytes it claims.
//
// A stream longer than one data block is stored in several blocks that are
// not contiguous in the file, so the raw search finds it cut. Those of the
// store's allocated blocks are joined through its block B-tree: each data
// tree (an XBLOCK, or an XXBLOCK of XBLOCKs) whose first block begins a
// stream of exactly the tree's length is read block by block, decoded, and
// carved whole (`for_each_joined_rtf_stream`); its item replaces the cut
// one found at the same offset.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "src/recovery/contract.hpp"

namespace halvoren::recovery_methods {

inline constexpr std::uint64_t kRtfWindow = 16ull * 1024 * 1024;

// The preview of decoded RTF: control words dropped (\par, \sect, \page and
// \line as line breaks, \tab as TAB), \'hh escapes as raw bytes, then the
// bytes decoded by their byte-order mark or the document's code page;
// `chars` and `printable` count the whole text, `preview` is its first
// 2,048 characters.
struct RtfPreview {
  std::string preview;
  std::uint64_t chars = 0, printable = 0;
};
RtfPreview rtf_preview(std::span<const std::uint8_t> rtf);

// A compressed-RTF stream joined from the data blocks of one data tree:
// the file offset of its first block, the blocks joined, and its bytes
// (decoded in a permutation-encoded store).
struct JoinedRtfStream {
  std::uint64_t offset = 0;
  std::size_t blocks = 0;
  std::vector<std::uint8_t> bytes;
};
// Calls `found` with each stream in block-B-tree order, one at a time; the
// walk and the trees are read from `fd` (pread), the trees' blocks from
// `whole` instead when it holds the file's bytes (a run's shared bytes).
// Streams longer than `bound` + 4 bytes are passed over. False when the
// B-tree could not be read from the header (no streams then); `cancel`
// stops the walk.
bool for_each_joined_rtf_stream(int fd, std::uint64_t file_size, bool permute, std::uint64_t bound,
                                const platform::CancelFlag* cancel,
                                const std::function<void(const JoinedRtfStream&)>& found,
                                std::span<const std::uint8_t> whole = {});

// The method (thread 2). An I/O error is the system's text.
std::expected<recovery::MethodRun, std::string> carve_compressed_rtf(const recovery::CarveLimits& limits,
                                                                     recovery::MethodContext& ctx);

}  // namespace halvoren::recovery_methods
