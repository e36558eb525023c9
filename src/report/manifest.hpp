#pragma once
// manifest.csv of a report's attachments folder: one line per attachment
// with its exhibit number, file, size, SHA-256 and what the report shows of
// it, so every exported file can be checked against the report outside the
// program. UTF-8 without a byte-order mark, CR LF line ends (the last line
// included), the fixed header line, every cell guarded against spreadsheet
// formulas.
#include <expected>
#include <string>
#include <string_view>

#include "src/report/exhibits.hpp"

namespace halvoren::report {

inline constexpr std::string_view kManifestFileName = "manifest.csv";
inline constexpr std::string_view kManifestHeader =
    "exhibit,message,subject,attachment,file,bytes,sha256,in_report";

// A cell as the manifest writes it: a leading =, +, -, @, TAB or CR gets a
// single quote; a cell with a comma, double quote, CR or LF is enclosed in
// double quotes with inner quotes doubled (the quote stays inside them).
std::string guard_csv_cell(std::string_view text);

// The whole file's bytes.
std::string manifest_csv_text(const ReportExhibits& exhibits);

// Creates the attachments folder (with missing parents; an existing one is
// fine) and writes manifest.csv into it through a temporary file renamed
// over the old one, so a failed write leaves no partial file and an older
// manifest intact. Errors: "attachments folder: {error}" and
// "attachments manifest: {error}".
std::expected<void, std::string> write_manifest_csv(const ReportExhibits& exhibits);

}  // namespace halvoren::report
