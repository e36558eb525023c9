#pragma once
// Until the word table and the manifest are merged in: their two look-ups.
#include <expected>
#include <string>
#include <string_view>

#include "src/report/exhibits.hpp"

namespace halvoren::report {
std::string_view report_word(std::uint8_t row, std::string_view key);
std::expected<void, std::string> write_manifest_csv(const ReportExhibits& exhibits);
}  // namespace halvoren::report
