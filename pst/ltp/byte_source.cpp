#include "pst/ltp/byte_source.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace halvoren::ltp {

Result<void> SpanReader::read_exact(std::span<std::uint8_t> out) {
  if (out.size() > remaining()) return fail_eof();
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + pos_, out.size());
  pos_ += out.size();
  return {};
}

Result<Bytes> SpanReader::read_to_end() {
  Bytes out(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), bytes_.end());
  pos_ = bytes_.size();
  return out;
}

Result<std::span<const std::uint8_t>> SpanReader::take(std::size_t n) {
  if (n > remaining()) return fail_eof();
  auto view = bytes_.subspan(pos_, n);
  pos_ += n;
  return view;
}

Result<std::uint8_t> SpanReader::u8() {
  if (remaining() < 1) return fail_eof();
  return bytes_[pos_++];
}

Result<std::uint16_t> SpanReader::u16() {
  if (remaining() < 2) return fail_eof();
  auto v = le16(bytes_.data() + pos_);
  pos_ += 2;
  return v;
}

Result<std::uint32_t> SpanReader::u32() {
  if (remaining() < 4) return fail_eof();
  auto v = le32(bytes_.data() + pos_);
  pos_ += 4;
  return v;
}

Result<std::uint64_t> SpanReader::u64() {
  if (remaining() < 8) return fail_eof();
  auto v = le64(bytes_.data() + pos_);
  pos_ += 8;
  return v;
}

namespace {
IoError too_large(std::size_t limit) {
  return IoError(IoErrorKind::InvalidData,
                 fmt::format("property value larger than {} bytes is not read into memory", limit));
}
}  // namespace

Result<void> StreamSource::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto got = stream_.read(out.subspan(done));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return fail_eof();
    done += *got;
  }
  consumed_ += done;
  return {};
}

Result<Bytes> StreamSource::read_to_end() {
  if (auto rest = stream_.take_rest()) {
    if (consumed_ + rest->size() > limit_) return std::unexpected(too_large(limit_));
    consumed_ += rest->size();
    return std::move(*rest);
  }
  Bytes out;
  std::uint8_t chunk[8192];
  for (;;) {
    auto got = stream_.read(chunk);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    if (consumed_ + out.size() + *got > limit_) return std::unexpected(too_large(limit_));
    out.insert(out.end(), chunk, chunk + *got);
  }
  consumed_ += out.size();
  return out;
}

std::optional<Bytes> MemoryStream::take_rest() {
  Bytes rest;
  if (pos_ == 0) rest.swap(bytes_);
  else rest.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), bytes_.end());
  Bytes().swap(bytes_);
  pos_ = 0;
  return rest;
}

Result<std::size_t> MemoryStream::read(std::span<std::uint8_t> buf) {
  const std::size_t n = std::min(buf.size(), bytes_.size() - pos_);
  if (n) std::memcpy(buf.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace halvoren::ltp
