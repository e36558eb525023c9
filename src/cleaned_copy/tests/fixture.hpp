#pragma once
// A small source archive for the cleaned-copy tests, written by the PST
// writer: an executable, a PDF with an open action running JavaScript, a
// text file and a .docx attached to one message, a sub-folder, and a folder
// of plain messages.
#include <filesystem>
#include <string>
#include <vector>

#include "pst/writer/pst_writer.hpp"

namespace halvoren::cleaned_copy::test {

// A PDF whose catalog runs JavaScript when it opens.
std::string pdf_with_javascript();
std::vector<std::uint8_t> bytes_of(const std::string& s);

// Writes the archive; `bulk` plain messages go into the folder "Bulk",
// each with one small text attachment when `bulk_attachments` is set (so
// that an exact census has every one of them to open and measure).
void write_source_archive(const std::filesystem::path& path, int bulk = 3, bool bulk_attachments = false);

}  // namespace halvoren::cleaned_copy::test
