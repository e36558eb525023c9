#pragma once
// The heap-on-node carve: heap-on-node headers found anywhere in the raw
// file by their signature bytes (0xEC and a client signature; their
// permutation-encoded images in a permutation-encoded store), each checked
// structurally (header, page map, BTH header, property records), and every
// property context that holds up turned into an item with the message's
// subject, sender, recipients, times, headers and message id. A cyclic store
// cannot be searched raw: its allocated blocks are walked through the block
// B-tree and decoded one by one instead, which never reaches freed blocks,
// and a note says so.
//
//   recovery::MethodRun r = carve_heap_on_node(recovery::limits_for(1), ctx);
//
// A file of 32 MiB or more is cut into up to 16 chunks, one worker thread
// each (started and joined by the method); each reads its chunk through
// `ctx.fd` in windows of 4 MiB (one buffer of 4 MiB + 8 KiB: a candidate is
// parsed within the 8 KiB from its header, a block's largest size). The
// workers share one item count and stop at `max_items`; `ctx.cancel` is
// read before every window and every block.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/recovery/contract.hpp"

namespace halvoren::recovery_methods {

inline constexpr std::uint64_t kHeapWindow = 1024ull * 1024;
inline constexpr std::size_t kHeapSpan = 8192;  // a candidate's bytes from its header

// Candidates at each stage of the checks.
struct HeapFunnel {
  std::uint64_t signature = 0, client = 0, hnhdr = 0, page_map = 0, items = 0;
  void add(const HeapFunnel& o) {
    signature += o.signature, client += o.client, hnhdr += o.hnhdr, page_map += o.page_map, items += o.items;
  }
};

// The item of the heap whose header is at offset 0 of `heap` (at most
// kHeapSpan bytes of the file), or none; `bound` is the smallest heap
// (header to the end of its page map) that may give an item. The item's
// offset is left 0.
std::optional<recovery::RecoveredItem> parse_heap_candidate(std::span<const std::uint8_t> heap, std::uint64_t bound,
                                                            HeapFunnel& funnel);

// [start, end) of each worker's chunk: one below 32 MiB, else
// min(parallelism, 16) of ceil(size / n) bytes.
std::vector<std::pair<std::uint64_t, std::uint64_t>> split_scan_chunks(std::uint64_t size, unsigned parallelism);

// The method (thread 1). `parallelism` 0 takes the machine's.
std::expected<recovery::MethodRun, std::string> carve_heap_on_node(const recovery::CarveLimits& limits,
                                                                   recovery::MethodContext& ctx,
                                                                   unsigned parallelism = 0);

}  // namespace halvoren::recovery_methods
