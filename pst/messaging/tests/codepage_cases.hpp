#pragma once
// String8 bytes and the text they give in their code page: single-byte and
// double-byte pages, shared by the tests that read the same bytes through
// several readers.
#include <cstdint>
#include <string>
#include <vector>

namespace halvoren::messaging::testing {

struct CodepageCase {
  std::uint32_t codepage;
  std::vector<std::uint8_t> bytes;
  std::string text;
};

inline const CodepageCase kCodepageCases[] = {
    {874, {0xCA, 0xC7, 0xD1, 0xCA, 0xB4, 0xD5}, "สวัสดี"},
    {1251, {0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2}, "Привет"},
    {20866, {0xF0, 0xD2, 0xC9, 0xD7, 0xC5, 0xD4}, "Привет"},
    {28591, {0x63, 0x61, 0x66, 0xE9}, "café"},
    {932, {0x93, 0xFA, 0x96, 0x7B}, "日本"},
};

}  // namespace halvoren::messaging::testing
