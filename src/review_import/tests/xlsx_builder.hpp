/*
 * Turns rows of text into a small .xlsx file for a test. The string builders each make one XML
 * part, and write_zip stores a map of part names and contents as an archive. write_review_xlsx
 * joins these steps for a single sheet; a test that needs an odd workbook fills or changes the map
 * itself. Sheet n is tied together by rIdn and sheetn.xml, so the sheet list, the relationships
 * and the part names must agree.
 */
#pragma once
// Workbooks for the review import's tests, written part by part with
// libzip (so damaged and unusual parts can be made by hand).
#include <zip.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "src/review_import/rows.hpp"

namespace halvoren::review_import::testing {

using Parts = std::map<std::string, std::string>;

// Replaces a file already at the path. A failure in libzip is thrown, so a test stops at the
// broken setup and not at a puzzling read error later.
inline void write_zip(const std::filesystem::path& path, const Parts& parts) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open");
  for (const auto& [name, data] : parts) {
    // The last argument 0 leaves the bytes with the caller: libzip keeps a pointer to them, so
    // parts must stay unchanged until zip_close.
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    if (zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE) < 0) throw std::runtime_error("zip_file_add");
  }
  // The archive is written here and not by zip_file_add, so errors such as a full disk show up at
  // this call.
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
}

// Works in one pass, so the "&" of an entity just written is not escaped again: a<b becomes
// a&lt;b. Quotes are covered because sheet names go into quoted attributes.
inline std::string xml_escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '&') o += "&amp;";
    else if (c == '<') o += "&lt;";
    else if (c == '>') o += "&gt;";
    else if (c == '"') o += "&quot;";
    else o += c;
  }
  return o;
}

// One sheet of inline-string cells (rows as given, row 1 first).
inline std::string sheet_xml(const std::vector<std::vector<std::string>>& rows) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet "
                  "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    x += "<row r=\"" + std::to_string(r + 1) + "\">";
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      // An empty cell is left out; the references on the others keep their columns right. The row
      // element is written even when it has no cells.
      if (rows[r][c].empty()) continue;
      // Rows count from 1 and columns from 0, so row index 1, column index 2 is C2. The preserve
      // attribute marks leading and trailing spaces as part of the text.
      x += "<c r=\"" + column_letters(c) + std::to_string(r + 1) + "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">" +
           xml_escape(rows[r][c]) + "</t></is></c>";
    }
    x += "</row>";
  }
  return x + "</sheetData></worksheet>";
}

inline std::string workbook_xml(const std::vector<std::string>& sheet_names, bool date1904 = false) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook "
                  "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                  "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">";
  // The element is left out for the usual date system, where the reader's default applies.
  if (date1904) x += "<workbookPr date1904=\"1\"/>";
  x += "<sheets>";
  for (std::size_t i = 0; i < sheet_names.size(); ++i)
    x += "<sheet name=\"" + xml_escape(sheet_names[i]) + "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"rId" +
         std::to_string(i + 1) + "\"/>";
  return x + "</sheets></workbook>";
}

// Takes the number of sheets, which must equal the number of names given to workbook_xml, or some
// sheets have no relationship.
inline std::string rels_xml(std::size_t sheets) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
                  "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (std::size_t i = 0; i < sheets; ++i)
    x += "<Relationship Id=\"rId" + std::to_string(i + 1) +
         "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
         "Target=\"worksheets/sheet" + std::to_string(i + 1) + ".xml\"/>";
  return x + "</Relationships>";
}

// A workbook of one sheet "Review" holding `rows`.
inline void write_review_xlsx(const std::filesystem::path& path, const std::vector<std::vector<std::string>>& rows) {
  write_zip(path, {{"xl/workbook.xml", workbook_xml({"Review"})},
                   {"xl/_rels/workbook.xml.rels", rels_xml(1)},
                   {"xl/worksheets/sheet1.xml", sheet_xml(rows)},
                   {"[Content_Types].xml", "<?xml version=\"1.0\"?><Types "
                                           "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"}});
}

}  // namespace halvoren::review_import::testing
