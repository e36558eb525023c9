#pragma once
// Starts the disk writes of a file's newly completed stretches while it is
// still being written, so the flush that ends it waits for its last part
// only instead of all of it.
#include <fcntl.h>

#include <cstdint>

namespace halvoren::platform {

// Every this many bytes appended, their writes are started.
inline constexpr std::uint64_t kWritebackStep = 8u << 20;

// `fd` grew from `before` to `after` bytes (appended): the steps completed
// by it are handed to the disk without waiting (a hint: a failure here is
// met again by the flush that follows).
inline void start_writeback(int fd, std::uint64_t before, std::uint64_t after) {
  const std::uint64_t from = before / kWritebackStep * kWritebackStep;
  const std::uint64_t to = after / kWritebackStep * kWritebackStep;
  if (to <= from || fd < 0) return;
  (void)::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(to - from), SYNC_FILE_RANGE_WRITE);
}

}  // namespace halvoren::platform
