#pragma once
// What the safe view window shows of one attachment: its bytes, name,
// SHA-256 and the facts worked out on the worker that read it, and where
// the examiner is in it (tab, hex page, open).
#include <cstdint>
#include <string>
#include <vector>

#include "src/attachments/safe_view_model.hpp"

namespace halvoren::attachments_feature {

enum class SafeViewTab : std::uint8_t { Summary, Hex, Text, Strings };

struct SafeViewState {
  std::vector<std::uint8_t> payload;
  std::string file_name;
  std::string sha256_hex;
  attachments::SafeViewFacts facts;
  std::uint64_t hex_offset = 0;
  bool open = true;
  SafeViewTab tab = SafeViewTab::Summary;
};

}  // namespace halvoren::attachments_feature
