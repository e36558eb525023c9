#pragma once
// The loopback HTTP/1.1 exchanges with the local vision engine: a fresh
// connection to 127.0.0.1 per request, the request written whole, the
// reply read until the engine closes its side (at most 4 MiB) and then
// parsed (status line, Content-Length or chunked body; no other header is
// interpreted). Reads and writes retry EINTR.
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/local_ai/vision/vision_error.hpp"

namespace halvoren::local_ai {

inline constexpr std::size_t kReplyLimit = 4194304;

struct HttpReply {
  std::uint16_t status = 0;
  std::vector<std::uint8_t> body;
};

// A connected TCP stream to 127.0.0.1:port, closed when it goes.
class LoopbackStream {
 public:
  // Connects within `connect_timeout`; the error is the system's text.
  static std::expected<LoopbackStream, std::string> connect(std::uint16_t port,
                                                            std::chrono::milliseconds connect_timeout);
  LoopbackStream(LoopbackStream&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  LoopbackStream& operator=(LoopbackStream&&) = delete;
  ~LoopbackStream();
  // Read and write time-outs (SO_RCVTIMEO, SO_SNDTIMEO).
  std::expected<void, std::string> set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write);
  // Writes every byte; a write that takes none is a failure.
  std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes);
  std::expected<void, std::string> write_all(std::string_view text);
  int fd() const { return fd_; }

 private:
  explicit LoopbackStream(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Everything until the peer closes: FailedToAnswer past the limit or on a
// read error, TimedOut when the read time-out (`read_timeout_s` in the
// text) expires.
std::expected<std::vector<std::uint8_t>, VisionError> read_reply_bytes(LoopbackStream& stream,
                                                                       std::uint64_t read_timeout_s);
std::expected<HttpReply, std::string> read_http_reply(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, std::string> read_chunked_body(std::span<const std::uint8_t> data,
                                                                        std::size_t limit);

}  // namespace halvoren::local_ai
