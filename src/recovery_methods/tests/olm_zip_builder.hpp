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

#include "pst/ndb/layout.hpp"

namespace halvoren::recovery_methods::testing {

using ZipBytes = std::vector<std::uint8_t>;

// A local file header and its data.
inline ZipBytes member(const std::string& name, const std::string& data, std::uint16_t method = 0,
                       std::optional<std::uint32_t> csize = {}, const ZipBytes& extra = {}, std::uint16_t flags = 0,
                       std::optional<std::uint16_t> name_len = {}) {
  ZipBytes b(30);
  std::memcpy(b.data(), "PK\x03\x04", 4);
  ndb::put16(b.data() + 6, flags);
  ndb::put16(b.data() + 8, method);
  ndb::put32(b.data() + 18, csize.value_or(static_cast<std::uint32_t>(data.size())));
  ndb::put32(b.data() + 22, static_cast<std::uint32_t>(data.size()));
  ndb::put16(b.data() + 26, name_len.value_or(static_cast<std::uint16_t>(name.size())));
  ndb::put16(b.data() + 28, static_cast<std::uint16_t>(extra.size()));
  b.insert(b.end(), name.begin(), name.end());
  b.insert(b.end(), extra.begin(), extra.end());
  b.insert(b.end(), data.begin(), data.end());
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
