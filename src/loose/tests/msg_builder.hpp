#pragma once
// Builds small .msg compound files in memory for the MSG reader's tests.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace halvoren::loose::test_support {

struct MsgStorageSpec {
  std::map<std::string, std::vector<std::uint8_t>> streams;
  struct Fixed {
    std::uint16_t type, id;
    std::uint64_t value;
  };
  std::vector<Fixed> fixed;
  // Sub-storages (an embedded message's "__substg1.0_3701000D"), written
  // with a 24-byte property header.
  std::vector<std::string> storage_names;
  std::vector<MsgStorageSpec> storages;

  MsgStorageSpec& unicode(std::uint16_t id, const std::string& utf8);
  MsgStorageSpec& string8(std::uint16_t id, const std::string& bytes);
  MsgStorageSpec& binary(std::uint16_t id, const std::string& bytes);
  MsgStorageSpec& int32(std::uint16_t id, std::int32_t v);
  MsgStorageSpec& time(std::uint16_t id, std::int64_t v);
};

struct MsgSpec {
  MsgStorageSpec root;
  std::vector<MsgStorageSpec> recipients;
  std::vector<MsgStorageSpec> attachments;
};

std::vector<std::uint8_t> build_msg(const MsgSpec& spec);

// A compound file that is no message: only the given root streams (a Word
// document's "WordDocument", "1Table", ...).
std::vector<std::uint8_t> build_compound_file(const std::map<std::string, std::vector<std::uint8_t>>& streams);

}  // namespace halvoren::loose::test_support
