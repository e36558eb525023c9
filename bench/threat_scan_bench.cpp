// The threat scan of one whole archive through the product's own path: the
// evidence context opens the file, the scan job reads it through a source
// of its own (a fresh scan, so no saved one is reused), with the checks
// built into the program.
//
//   threat_scan ARCHIVE
//   threat_scan --build OUT.pst N    writes N messages, each with one
//                                    attachment of a kind the scan examines
//                                    (a Word document with a picture, an
//                                    Excel workbook, a PDF, a ZIP of text and
//                                    a picture, in turn, 60 KB to 1 MB; a
//                                    picture on its own is not examined),
//                                    scans that store and deletes it
//
// Prints messages, examined attachments, findings and skips, the file's
// MB/s (its bytes over the wall time of the scan) and, for a built store,
// the MB/s of attachment bytes examined (the attachments' bytes over the
// same time, given only when every attachment was examined: a scan that
// examined nothing has no rate), and the process's peak resident memory
// (VmHWM). Its checkpoint goes to a private temporary folder that is
// removed afterwards.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/open_evidence.hpp"
#include "bench/peak_memory.hpp"
#include "lib/platform/folders.hpp"
#include "pst/writer/image.hpp"
#include "pst/writer/pst_writer.hpp"
#include "src/office_threat/tests/hostile_fixtures.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/features/threats/core/scan_job.hpp"
#include "src/shell/job_board.hpp"

using namespace halvoren;

namespace {

namespace fixtures = office_threat::fixtures;
using Blob = fixtures::Blob;


Blob deflated(const Blob& data, int window_bits) { return fixtures::deflate_of(data, window_bits, 6); }

// A ZIP of deflated members, as Office and any archiver write them.
Blob zip_of(const std::vector<std::pair<std::string, Blob>>& members) {
  std::vector<fixtures::ZipMember> m;
  for (const auto& [name, data] : members) m.push_back({name, data, 8});
  return fixtures::zip_of(m);
}

// Words of mail text, `bytes` long, varied by `seed`.
std::string prose(std::size_t bytes, std::uint32_t seed) {
  static constexpr std::string_view kWords[] = {"quarterly", "report", "the", "meeting", "pipeline", "forward",
                                                "contract",  "gas",    "of",  "please",  "review",   "attached"};
  std::string t;
  std::uint64_t x = seed * 2654435761u + 1;
  while (t.size() < bytes) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    t += kWords[(x >> 33) % std::size(kWords)];
    t += (x >> 40) % 13 == 0 ? ".\n" : " ";
  }
  t.resize(bytes);
  return t;
}

Blob blob_of(std::string_view s) { return Blob(s.begin(), s.end()); }

// A PNG picture of `side` x `side` pixels (RGB), its rows a pattern.
Blob png_of(std::uint32_t side, std::uint32_t seed) {
  Blob raw;
  for (std::uint32_t y = 0; y < side; ++y) {
    raw.push_back(0);
    for (std::uint32_t x = 0; x < side; ++x) {
      const std::uint32_t v = (x * x + y * 7 + seed) * 2654435761u;
      raw.push_back(static_cast<std::uint8_t>(v >> 24)), raw.push_back(static_cast<std::uint8_t>(x + seed));
      raw.push_back(static_cast<std::uint8_t>(y));
    }
  }
  Blob out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const auto chunk = [&](std::string_view type, const Blob& data) {
    const auto n = static_cast<std::uint32_t>(data.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    Blob body = blob_of(type);
    body.insert(body.end(), data.begin(), data.end());
    const auto crc = static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), {static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                           static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)});
  };
  Blob ihdr = {static_cast<std::uint8_t>(side >> 24), static_cast<std::uint8_t>(side >> 16),
               static_cast<std::uint8_t>(side >> 8),  static_cast<std::uint8_t>(side),
               static_cast<std::uint8_t>(side >> 24), static_cast<std::uint8_t>(side >> 16),
               static_cast<std::uint8_t>(side >> 8),  static_cast<std::uint8_t>(side),
               8, 2, 0, 0, 0};
  chunk("IHDR", ihdr);
  chunk("IDAT", deflated(raw, MAX_WBITS));
  chunk("IEND", {});
  return out;
}

// A PDF of one page whose content stream draws `text` (deflated).
Blob pdf_of(const std::string& text) {
  std::string content = "BT /F1 10 Tf 40 800 Td 12 TL\n";
  for (std::size_t at = 0; at < text.size(); at += 90) content += "(" + text.substr(at, 90) + ") '\n";
  content += "ET\n";
  const Blob packed = deflated(blob_of(content), MAX_WBITS);
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> at;
  const auto obj = [&](const std::string& body) {
    at.push_back(out.size());
    out += std::to_string(at.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  obj("<< /Type /Catalog /Pages 2 0 R >>");
  obj("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  obj("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>");
  at.push_back(out.size());
  out += "4 0 obj\n<< /Length " + std::to_string(packed.size()) + " /Filter /FlateDecode >>\nstream\n";
  out.append(packed.begin(), packed.end());
  out += "\nendstream\nendobj\n";
  obj("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(at.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t a : at) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", a);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(at.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return blob_of(out);
}

std::string xml_paragraphs(const std::string& text) {
  std::string x;
  for (std::size_t at = 0; at < text.size(); at += 400) x += "<w:p><w:r><w:t>" + text.substr(at, 400) + "</w:t></w:r></w:p>";
  return x;
}

// The attachment of message `i`: its file name and bytes.
std::pair<std::string, Blob> attachment_of(std::uint32_t i) {
  const std::size_t scale = 60000 + (i * 7919u) % 900000;  // 60 KB to about 1 MB of content
  const std::string text = prose(scale, i);
  const std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"xml\" "
      "ContentType=\"application/xml\"/><Default Extension=\"rels\" "
      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>";
  const std::string rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"";
  switch (i % 4) {
    case 0:
      return {"report" + std::to_string(i) + ".docx",
              zip_of({{"[Content_Types].xml",
                       blob_of(types + "<Override PartName=\"/word/document.xml\" "
                                       "ContentType=\"application/"
                                       "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>")},
                      {"_rels/.rels", blob_of(rels + "word/document.xml\"/></Relationships>")},
                      {"word/media/image1.png", png_of(200, i)},
                      {"word/document.xml",
                       blob_of("<?xml version=\"1.0\"?><w:document "
                               "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
                               xml_paragraphs(text) + "</w:body></w:document>")}})};
    case 1: {
      std::string rows;
      for (std::size_t at = 0, r = 1; at < text.size(); at += 200, ++r)
        rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\" t=\"inlineStr\"><is><t>" +
                text.substr(at, 200) + "</t></is></c></row>";
      return {"figures" + std::to_string(i) + ".xlsx",
              zip_of({{"[Content_Types].xml",
                       blob_of(types + "<Override PartName=\"/xl/workbook.xml\" "
                                       "ContentType=\"application/"
                                       "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/></Types>")},
                      {"_rels/.rels", blob_of(rels + "xl/workbook.xml\"/></Relationships>")},
                      {"xl/workbook.xml", blob_of("<?xml version=\"1.0\"?><workbook "
                                                  "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/"
                                                  "main\"><sheets><sheet name=\"Sheet1\" sheetId=\"1\"/></sheets></workbook>")},
                      {"xl/worksheets/sheet1.xml",
                       blob_of("<?xml version=\"1.0\"?><worksheet "
                               "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>" +
                               rows + "</sheetData></worksheet>")}})};
    }
    case 2: return {"statement" + std::to_string(i) + ".pdf", pdf_of(text)};
    default:
      return {"bundle" + std::to_string(i) + ".zip",
              zip_of({{"notes.txt", blob_of(text)}, {"picture.png", png_of(160, i)}, {"readme.txt", blob_of(text.substr(0, 4000))}})};
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t attachment_bytes = 0, attachments = 0;
  std::filesystem::path built;
  if (argc == 4 && std::string_view(argv[1]) == "--build") {
    built = argv[2];
    const long n = std::atol(argv[3]);
    writer::PstWriter w(built);
    auto inbox = w.add_folder({"Inbox"});
    if (!inbox) return std::fprintf(stderr, "write failed\n"), 1;
    for (long i = 0; i < n; ++i) {
      writer::MessageSpec m;
      m.subject = "Attached documents " + std::to_string(i);
      m.sender_name = "Sender";
      m.sender_email = "sender@example.com";
      m.body_text = "Please review the attached file.";
      m.recipients = {{"To", "to@example.com", 1}};
      auto [name, bytes] = attachment_of(static_cast<std::uint32_t>(i));
      attachment_bytes += bytes.size();
      ++attachments;
      m.attachments = {{name, std::move(bytes)}};
      if (auto r = w.add_message(*inbox, m); !r) return std::fprintf(stderr, "write failed\n"), 1;
    }
    if (auto r = writer::commit_pst_file(std::move(w).take_writer_parts()); !r)
      return std::fprintf(stderr, "write failed: %s\n", r.error().message().c_str()), 1;
    argv[1] = argv[2];
    argc = 2;
  }
  if (argc != 2) return std::fprintf(stderr, "usage: threat_scan ARCHIVE | threat_scan --build OUT.pst N\n"), 2;
  auto scratch = platform::make_private_temp_dir("threat-scan-bench");
  if (!scratch) return std::fprintf(stderr, "no temporary folder\n"), 1;
  ::setenv("LOCALAPPDATA", scratch->string().c_str(), 1);
  shell::JobBoard board;
  evidence::EvidenceContext context;
  context.set_job_board(&board);
  if (!bench::open_until_source(context, argv[1])) return std::fprintf(stderr, "%s: did not open\n", argv[1]), 1;
  // The open's own hash and index first, so the scan is timed alone.
  for (int i = 0; i < 600000 && (context.store().hash_rx || context.store().index_rx); ++i) {
    context.update_store();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  threats::ThreatScanRequest rq;
  rq.scope = context.kind() == evidence::SourceKind::PstStore ? threats::ScanScope::WholeArchive
                                                               : threats::ScanScope::Loose;
  rq.opener = context.source_opener();
  if (auto fd = context.worker_handle()) rq.evidence_fd = *fd;
  rq.evidence_path = argv[1];
  rq.fresh = true;
  threats::ThreatScanResults results;
  std::uint64_t messages = 0;
  bool done = false;
  const auto start = std::chrono::steady_clock::now();
  threats::run_threat_scan(
      rq,
      [&](threats::ThreatScanEvent e) {
        if (auto* p = std::get_if<threats::ScanProgress>(&e)) messages = p->total;
        if (auto* d = std::get_if<threats::ScanDone>(&e)) results = std::move(d->results), done = true;
        if (auto* f = std::get_if<threats::ScanFailed>(&e)) std::fprintf(stderr, "%s\n", f->text.c_str());
      },
      platform::CancelFlag());
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::error_code ec;
  const double mb = static_cast<double>(std::filesystem::file_size(argv[1], ec)) / 1e6;
  std::filesystem::remove_all(*scratch, ec);
  if (!built.empty()) std::filesystem::remove(built, ec);
  if (!done) return 1;
  std::printf(
      "messages %llu  examined %llu  partly %llu  findings %zu  skips %zu  file %.1f MB  %.3f s  %.1f MB/s  VmHWM %.0f MB\n",
      static_cast<unsigned long long>(messages), static_cast<unsigned long long>(results.examined),
      static_cast<unsigned long long>(results.partly_examined), results.findings.size(), results.skips.size(), mb, s,
      mb / s, bench::peak_rss_mb());
  if (attachments != 0) {
    const double amb = static_cast<double>(attachment_bytes) / 1e6;
    if (results.examined >= attachments)
      std::printf("attachments %llu of %.1f MB, all examined: %.1f MB/s of attachments examined\n",
                  static_cast<unsigned long long>(attachments), amb, amb / s);
    else
      std::printf("attachments %llu of %.1f MB, only %llu examined: no rate of attachments examined\n",
                  static_cast<unsigned long long>(attachments), amb, static_cast<unsigned long long>(results.examined));
  }
  return 0;
}
