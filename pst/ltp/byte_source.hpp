#pragma once
// Byte sources the decoders read from: a cursor over bytes in memory, and a
// sequential stream (a sub-node's data, served block by block).
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lib/platform/little_endian.hpp"
#include "pst/ltp/errors.hpp"

namespace halvoren::ltp {

using Bytes = std::vector<std::uint8_t>;

// A sequential byte stream. read() fills at most buf.size() bytes and returns
// how many it gave; 0 means the end of the data.
class DataStream {
 public:
  virtual ~DataStream() = default;
  virtual Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
  // Everything left, handed over without a copy when the stream holds it in
  // one piece (the stream is then at its end); nothing when it must be read.
  virtual std::optional<Bytes> take_rest() { return std::nullopt; }
};

// What the value decoder reads through: exactly n bytes, or everything left.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fails with the end-of-data error when fewer than out.size() bytes remain.
  virtual Result<void> read_exact(std::span<std::uint8_t> out) = 0;
  virtual Result<Bytes> read_to_end() = 0;
};

// A cursor over bytes owned elsewhere. Every read is bounds-checked.
class SpanReader final : public ByteSource {
 public:
  explicit SpanReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // A reader only borrows its bytes: never from a temporary buffer.
  explicit SpanReader(Bytes&&) = delete;

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  std::span<const std::uint8_t> rest() const { return bytes_.subspan(pos_); }

  Result<void> read_exact(std::span<std::uint8_t> out) override;
  Result<Bytes> read_to_end() override;
  // The next n bytes as a view, or the end-of-data error.
  Result<std::span<const std::uint8_t>> take(std::size_t n);
  Result<std::uint8_t> u8();
  Result<std::uint16_t> u16();
  Result<std::uint32_t> u32();
  Result<std::uint64_t> u64();

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// A ByteSource over a DataStream; read_to_end pulls the stream chunk by
// chunk and refuses to hold more than `limit` bytes.
class StreamSource final : public ByteSource {
 public:
  explicit StreamSource(DataStream& stream, std::size_t limit) : stream_(stream), limit_(limit) {}
  Result<void> read_exact(std::span<std::uint8_t> out) override;
  Result<Bytes> read_to_end() override;

 private:
  DataStream& stream_;
  std::size_t limit_;
  std::size_t consumed_ = 0;
};

// A DataStream over a copy of bytes in memory (a heap item).
class MemoryStream final : public DataStream {
 public:
  explicit MemoryStream(Bytes bytes) : bytes_(std::move(bytes)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  std::optional<Bytes> take_rest() override;

 private:
  Bytes bytes_;
  std::size_t pos_ = 0;
};

using platform::le16;
using platform::le32;
using platform::le64;

}  // namespace halvoren::ltp
