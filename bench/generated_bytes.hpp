#pragma once
// Attachment bytes made up as the writer reads them, a megabyte a block,
// for benchmarks that write large archives without holding them.
#include <algorithm>
#include <cstdint>
#include <memory>

#include "pst/writer/pst_writer.hpp"

namespace halvoren::bench {

inline writer::ByteSource generated_bytes(std::uint64_t size, std::uint32_t seed) {
  auto at = std::make_shared<std::uint64_t>(0);
  return [=]() -> writer::IoResult<writer::Bytes> {
    const std::uint64_t n = std::min<std::uint64_t>(1u << 20, size - *at);
    writer::Bytes b(n);
    for (std::uint64_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((*at + i) * 131 + seed + ((*at + i) >> 9));
    *at += n;
    return b;
  };
}

}  // namespace halvoren::bench
