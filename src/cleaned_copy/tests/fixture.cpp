/*
 * Builds the sample PST archive that the cleaned-copy tests copy and compare. The archive is put
 * together in memory through the writer's store, where folders must be created before messages can
 * go into them, and reaches the disk only with the final save. One message carries four
 * attachments chosen to meet different removal outcomes, and the PDF among them is generated here
 * with a correct cross-reference table.
 */
#include "src/cleaned_copy/tests/fixture.hpp"

#include <fmt/format.h>

#include "pst/writer/fixture.hpp"

namespace halvoren::cleaned_copy::test {

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::string pdf_with_javascript() {
  // Object numbers are positions plus one, so the order matters: "4 0 R" in the catalog points at
  // the JavaScript action, the fourth entry.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R /OpenAction 4 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
      "<< /S /JavaScript /JS (app.alert\\('hi'\\);) >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, as the table needs its start; the first is 9, the
    // length of the header line.
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // Each entry must be exactly 20 bytes, hence the padding and the space before the line end.
  for (const std::size_t o : offsets) pdf += fmt::format("{:010} 00000 n \n", o);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return pdf;
}

void write_source_archive(const std::filesystem::path& path, int bulk, bool bulk_attachments) {
  writer::FixtureStore store;
  const auto inbox = store.folder("Inbox");
  const auto projects = store.folder("Projects", inbox);
  const auto bulk_folder = store.folder("Bulk");
  writer::MessageSpec m{.subject = "Quarterly files", .sender_name = "Ann Example", .sender_email = "ann@example.com",
                        .body_text = "See attached."};
  m.recipients.push_back({"Bob", "bob@example.com", 1});
  m.recipients.push_back({"Hidden", "hidden@example.com", 3});
  std::string exe = "MZ";
  exe.resize(600, '\0');
  // Offset 0x3C of an MZ file holds the position of the next header; 0x80 is 128, inside the 600
  // bytes.
  exe.replace(0x3C, 1, "\x80");
  m.attachments.push_back({.file_name = "tool.exe", .data = bytes_of(exe)});
  m.attachments.push_back({.file_name = "form.pdf", .data = bytes_of(pdf_with_javascript())});
  m.attachments.push_back({.file_name = "notes.txt", .data = bytes_of("plain notes\r\n")});
  m.attachments.push_back({.file_name = "report.docx", .data = bytes_of("not really a document")});
  m.importance = 2;
  store.message(inbox, m);
  store.message(projects, {.subject = "Plan", .sender_name = "Bob", .sender_email = "bob@example.com",
                           .body_text = "The plan."});
  for (int i = 0; i < bulk; ++i) {
    writer::MessageSpec b{.subject = fmt::format("Bulk {:03}", i + 1), .body_text = "x"};
    if (bulk_attachments)
      b.attachments.push_back({.file_name = fmt::format("bulk-{}.txt", i + 1), .data = bytes_of(std::string(64, 'b'))});
    store.message(bulk_folder, b);
  }
  store.save(path);
}

}  // namespace halvoren::cleaned_copy::test
