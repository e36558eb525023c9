#pragma once
// Positioned reads of the evidence descriptor a method is handed: looped
// until `n` bytes or the end of the file, interrupted reads retried. A
// file cut short gives a short count, never a fault.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace halvoren::recovery_methods {

// The bytes read into `out` (fewer than `n` at the end of the file), or the
// system's error text.
std::expected<std::size_t, std::string> read_at(int fd, std::uint64_t offset, void* out, std::size_t n);

}  // namespace halvoren::recovery_methods
