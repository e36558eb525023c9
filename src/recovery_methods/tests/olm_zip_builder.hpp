#pragma once
// Hand-made ZIP local file headers for the OLM salvage tests: members with
// any method, sizes, extra field and flags, joined into files that have no
// central directory.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

#include "pst/ndb/layout.hpp"

namespace halvoren::recovery_methods::testing {

using ZipBytes = std::vector<std::uint8_t>;

inline std::uint32_t crc_of(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// A local file header and its data (the CRC-32 of `data` unless told;
// the uncompressed size is `data`'s unless told).
inline ZipBytes member(const std::string& name, const std::string& data, std::uint16_t method = 0,
                       std::optional<std::uint32_t> csize = {}, const ZipBytes& extra = {}, std::uint16_t flags = 0,
                       std::optional<std::uint16_t> name_len = {}, std::optional<std::uint32_t> crc = {},
                       std::optional<std::uint32_t> usize = {}) {
  ZipBytes b(30);
  std::memcpy(b.data(), "PK\x03\x04", 4);
  ndb::put16(b.data() + 6, flags);
  ndb::put16(b.data() + 8, method);
  ndb::put32(b.data() + 14, crc.value_or(crc_of(data)));
  ndb::put32(b.data() + 18, csize.value_or(static_cast<std::uint32_t>(data.size())));
  ndb::put32(b.data() + 22, usize.value_or(static_cast<std::uint32_t>(data.size())));
  ndb::put16(b.data() + 26, name_len.value_or(static_cast<std::uint16_t>(name.size())));
  ndb::put16(b.data() + 28, static_cast<std::uint16_t>(extra.size()));
  b.insert(b.end(), name.begin(), name.end());
  b.insert(b.end(), extra.begin(), extra.end());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
// A deflated member of `data` (raw deflate, as ZIP keeps it).
inline ZipBytes deflated(const std::string& name, const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  ZipBytes b = member(name, out, 8, {}, {}, 0, {}, crc_of(data), static_cast<std::uint32_t>(data.size()));
  return b;
}

inline ZipBytes cat(std::initializer_list<ZipBytes> parts) {
  ZipBytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline ZipBytes text(const std::string& s) { return ZipBytes(s.begin(), s.end()); }

inline std::filesystem::path write_file(const std::filesystem::path& dir, const std::string& name, const ZipBytes& b) {
  const std::filesystem::path p = dir / name;
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return p;
}

}  // namespace halvoren::recovery_methods::testing
