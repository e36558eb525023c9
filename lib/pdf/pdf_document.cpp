/*
 * Writes a PDF front to back through a buffer into a temporary file, noting each object's byte
 * offset for the closing cross-reference table. Numbers are reserved before bodies exist, so pages
 * can refer to the page tree, resources, fonts and late content that finish writes last. Page
 * operators collect in memory until end_page; glyph use collects per font until finish. A write
 * error is kept in error_, silences later output and surfaces in finish, which has to be called
 * for the file to be completed.
 */
#include "lib/pdf/pdf_document.hpp"

#include <zlib.h>

#include <cmath>
#include <cstdio>

#include "lib/platform/atomic_file.hpp"
#include "lib/platform/product.hpp"
#include "lib/platform/utf.hpp"

namespace halvoren::pdf {
namespace fs = std::filesystem;

namespace {
constexpr std::size_t kBufferSize = 64 * 1024;

// Characters beyond U+FFFF become a surrogate pair: U+1F600 leaves 0xF600 after the subtraction,
// giving D83D and DE00. Lone surrogates and values above U+10FFFF become FFFD, so the output stays
// valid UTF-16.
void append_utf16be_hex(std::string& out, char32_t c) {
  auto hex4 = [&](unsigned v) {
    char b[5];
    std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
    out += b;
  };
  if (c >= 0x10000 && c <= 0x10FFFF) {
    char32_t v = c - 0x10000;
    hex4(0xD800 + (v >> 10));
    hex4(0xDC00 + (v & 0x3FF));
  } else if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    hex4(0xFFFD);
  } else {
    hex4(static_cast<unsigned>(c));
  }
}

// Six capital letters, as PDF asks of a subset font's name prefix. The set is walked in sorted
// order, so equal input gives an equal tag; the salt, the font's object number, makes two fonts
// with the same glyph ids start from different hashes.
std::string subset_tag(const std::set<std::uint16_t>& glyphs, std::uint32_t salt) {
  std::uint64_t h = 1469598103934665603ull ^ salt;
  for (auto g : glyphs) {
    h ^= g;
    h *= 1099511628211ull;
  }
  std::string tag;
  for (int i = 0; i < 6; ++i) {
    tag += static_cast<char>('A' + h % 26);
    h /= 26;
  }
  return tag;
}
}  // namespace

std::string pdf_text_string(std::string_view utf8) {
  std::string out = "<FEFF";
  for (char32_t c : platform::utf8_to_utf32(utf8)) append_utf16be_hex(out, c);
  out += ">";
  return out;
}

// PDF numbers have no exponent form, hence the fixed notation. 595.28 prints as 595.2800 and is
// cut to 595.28; 12 goes from 12.0000 through "12." to 12; -0.00001 rounds to -0.0000 and ends as
// 0. NaN and infinity become 0.
std::string pdf_number(double v) {
  if (!std::isfinite(v)) v = 0;
  char b[64];
  std::snprintf(b, sizeof b, "%.4f", v);
  std::string s = b;
  while (!s.empty() && s.back() == '0') s.pop_back();
  // Stripping zeros stops at the point, so the zeros of 100.0000 before it survive.
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s == "-0") s = "0";
  return s;
}

// One deflate state for the whole document, reset between streams: a fresh
// state per page would allocate and clear its window every time.
struct PdfDocument::Deflater {
  // zlib's internal state points back at this struct, so a Deflater must not be moved or copied
  // once initialised; the document holds it by pointer.
  z_stream z{};
  bool ready = false;
  Deflater() { ready = deflateInit(&z, 6) == Z_OK; }
  ~Deflater() {
    if (ready) deflateEnd(&z);
  }
  bool pack(std::string_view data, std::string& out) {
    if (!ready || deflateReset(&z) != Z_OK) return false;
    // deflateBound gives a worst-case size, so one deflate call with Z_FINISH can complete the
    // stream. The result is then cut to the bytes really produced.
    out.resize(deflateBound(&z, static_cast<uLong>(data.size())));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) return false;
    out.resize(out.size() - z.avail_out);
    return true;
  }
};

std::expected<std::unique_ptr<PdfDocument>, std::string> PdfDocument::create(const fs::path& target,
                                                                              std::string title) {
  auto w = platform::AtomicFileWriter::open(target);
  if (!w) return std::unexpected(w.error());
  std::unique_ptr<PdfDocument> d(new PdfDocument());
  d->file_ = std::make_unique<platform::AtomicFileWriter>(std::move(*w));
  d->title_ = std::move(title);
  // The extra room lets small writes overshoot the flush limit without a reallocation.
  d->buffer_.reserve(kBufferSize + 4096);
  // The comment line of bytes above 127 tells transfer tools that the file is binary. As the
  // header fills the start of the file, no object can sit at offset 0, which lets 0 mean "not
  // written yet".
  d->put("%PDF-1.7\n%\xE2\xE3\xCF\xD3\n");
  // These four are reserved early because pages need the tree and resource numbers long before
  // finish writes the bodies.
  d->catalog_ = d->reserve_object();
  d->pages_ = d->reserve_object();
  d->resources_ = d->reserve_object();
  d->info_ = d->reserve_object();
  return d;
}

// Defined here, where Deflater is a complete type, as destroying the pointer to it requires.
PdfDocument::~PdfDocument() = default;

const fs::path& PdfDocument::temp_path() const { return file_->temp_path(); }

// The offset advances even after an error, while the bytes are dropped; the final file is then
// abandoned, so the mismatch does not matter.
void PdfDocument::put(std::string_view bytes) {
  offset_ += bytes.size();
  if (!error_.empty()) return;
  buffer_.append(bytes);
  if (buffer_.size() >= kBufferSize) flush_buffer();
}

// Keeps the first error: once one is set, later buffers are discarded without touching the file.
void PdfDocument::flush_buffer() {
  if (buffer_.empty() || !error_.empty()) {
    buffer_.clear();
    return;
  }
  if (auto r = file_->write(std::string_view(buffer_)); !r) error_ = r.error();
  buffer_.clear();
}

// The object number is the index in offsets_, and 0 marks it as reserved but unwritten. Entry 0
// belongs to the free-list head that PDF requires, so it is not a usable object.
std::uint32_t PdfDocument::reserve_object() {
  offsets_.push_back(0);
  return static_cast<std::uint32_t>(offsets_.size() - 1);
}

void PdfDocument::begin_object(std::uint32_t num) {
  if (num == 0 || num >= offsets_.size()) return;
  // Must be recorded before the header is put, since the cross-reference entry points at the
  // object number itself.
  offsets_[num] = offset_;
  put(std::to_string(num));
  put(" 0 obj\n");
}

void PdfDocument::write_object(std::uint32_t num, std::string_view body) {
  // A second write to the same number is ignored, as are unknown numbers; the first body stands.
  if (num == 0 || num >= offsets_.size() || offsets_[num] != 0) return;
  begin_object(num);
  put(body);
  put("\nendobj\n");
}

// With flate set, dict_entries must not bring its own /Filter, since one is added here. Data that
// is already encoded is passed with flate false and names its filter in dict_entries.
void PdfDocument::write_stream(std::uint32_t num, std::string_view dict_entries, std::string_view data,
                               bool flate) {
  if (num == 0 || num >= offsets_.size() || offsets_[num] != 0) return;
  if (flate) {
    if (!deflater_) deflater_ = std::make_unique<Deflater>();
    // If compression fails, the raw data is written without a filter, so the stream stays
    // readable.
    if (!deflater_->pack(data, packed_)) flate = false;
  }
  std::string_view body = flate ? std::string_view(packed_) : data;
  begin_object(num);
  std::string dict = "<<";
  dict += dict_entries;
  if (flate) dict += " /Filter /FlateDecode";
  // The length is that of the bytes as stored, after compression.
  dict += " /Length " + std::to_string(body.size()) + " >>\nstream\n";
  put(dict);
  put(body);
  put("\nendstream\nendobj\n");
}

// Closes a page still open, then returns the zero-based position the new page will take in the
// page list.
std::size_t PdfDocument::begin_page() {
  if (page_open_) end_page();
  page_open_ = true;
  page_num_ = reserve_object();
  current_content_ = ContentId{next_content_++};
  page_ops_.clear();
  page_late_.clear();
  return kids_.size();
}

void PdfDocument::end_page() {
  if (!page_open_) return;
  std::uint32_t content = reserve_object();
  write_stream(content, "", page_ops_, true);
  std::string contents = "[" + std::to_string(content) + " 0 R";
  // A reader runs the streams of the array in order as one, so late content is drawn after, and
  // thus over, the page's own operators. Its body does not exist yet; the reserved number is
  // enough.
  for (auto n : page_late_) contents += " " + std::to_string(n) + " 0 R";
  contents += "]";
  write_object(page_num_, "<< /Type /Page /Parent " + std::to_string(pages_) +
                              " 0 R /MediaBox [0 0 " + pdf_number(kA4WidthPt) + " " +
                              pdf_number(kA4HeightPt) + "] /Resources " +
                              std::to_string(resources_) + " 0 R /Contents " + contents + " >>");
  kids_.push_back(page_num_);
  page_open_ = false;
  page_ops_.clear();
  page_late_.clear();
  current_content_ = ContentId{0};
}

// The JPEG bytes are stored unchanged and the reader decodes them. The caller's width and height
// go into the dictionary as given, and the data must have three 8-bit components to agree with
// /DeviceRGB.
ImageId PdfDocument::add_jpeg_image(std::span<const std::uint8_t> jpeg, std::uint32_t width, std::uint32_t height) {
  Image im;
  im.num = reserve_object();
  // Resource names count from 1 and ids from 0: the first image is Im1 with index 0.
  im.resource = "Im" + std::to_string(images_.size() + 1);
  write_stream(im.num,
               " /Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
                   std::to_string(height) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode",
               std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()), false);
  images_.push_back(std::move(im));
  return ImageId{static_cast<std::uint32_t>(images_.size() - 1)};
}

// An id that this document did not hand out makes at() throw std::out_of_range.
const std::string& PdfDocument::image_resource(ImageId image) const { return images_.at(image.index).resource; }

namespace {
// Lets the page walk write straight into the document. Streams pass through as they come, so the
// dictionary entries must already name their filters.
class DocumentSink : public page_walk::Sink {
 public:
  explicit DocumentSink(PdfDocument& doc) : doc_(doc) {}
  std::uint32_t reserve() override { return doc_.reserve_object(); }
  void object(std::uint32_t num, const std::string& body) override { doc_.write_object(num, body); }
  void stream(std::uint32_t num, const std::string& dict, const char* data, std::size_t size) override {
    doc_.write_stream(num, dict, std::string_view(data, size), false);
  }

 private:
  PdfDocument& doc_;
};

ImportError import_error(const page_walk::Outcome& o) {
  switch (o.failure) {
    case page_walk::Failure::Password: return {ImportFailure::Password, o.detail};
    case page_walk::Failure::NoPages: return {ImportFailure::NoPages, o.detail};
    case page_walk::Failure::TooLarge: return {ImportFailure::TooLarge, o.detail};
    // Failure::None would land here too, so callers test for success first.
    default: return {ImportFailure::NotReadable, o.detail};
  }
}

std::expected<PdfPageCount, ImportError> counted(const page_walk::Outcome& o) {
  if (o.failure != page_walk::Failure::None) return std::unexpected(import_error(o));
  return PdfPageCount{o.pages, o.shown, o.unembedded_fonts};
}
}  // namespace

std::expected<PdfPageCount, ImportError> count_importable_pages(const std::filesystem::path& pdf) {
  // walk takes an empty path as "read the bytes instead", and there are none here, so the empty
  // path is refused first.
  if (pdf.empty()) return std::unexpected(ImportError{ImportFailure::NotReadable, "no file"});
  return counted(page_walk::walk(pdf.string(), nullptr, 0, {}, 0, nullptr));
}

std::expected<PdfPageCount, ImportError> count_importable_pages(std::span<const std::uint8_t> bytes) {
  return counted(page_walk::walk({}, bytes.data(), bytes.size(), {}, 0, nullptr));
}

std::expected<std::size_t, ImportError> PdfDocument::import_pages_checked(const std::filesystem::path& pdf,
                                                                          const std::string& password) {
  // The open page must join the list before the imported ones, or the page order would change.
  if (page_open_) end_page();
  if (pdf.empty()) return std::unexpected(ImportError{ImportFailure::NotReadable, "no file"});
  DocumentSink sink(*this);
  // Copied pages get the reserved tree number as their parent, although the tree itself is written
  // in finish.
  const page_walk::Outcome o = page_walk::walk(pdf.string(), nullptr, 0, password, pages_, &sink);
  // Objects copied before a failure stay in the file but join no page list; numbers left unwritten
  // become null in finish.
  if (o.failure != page_walk::Failure::None) return std::unexpected(import_error(o));
  for (auto n : o.page_numbers) kids_.push_back(n);
  return o.shown;
}

std::expected<std::size_t, std::string> PdfDocument::import_pages(const std::filesystem::path& pdf,
                                                                  const std::string& password) {
  auto r = import_pages_checked(pdf, password);
  if (!r) return std::unexpected(r.error().detail);
  return *r;
}

// Gives the open page a second stream that can be filled until finish, for text known only after
// later pages. Without an open page the id is 0, which append ignores.
ContentId PdfDocument::reserve_late_content() {
  if (!page_open_) return ContentId{0};
  ContentId id{next_content_++};
  LateContent lc;
  lc.num = reserve_object();
  late_.emplace(id.index, std::move(lc));
  page_late_.push_back(late_.at(id.index).num);
  return id;
}

// Text goes to the open page or to a late stream; the id of a closed page matches neither and is
// dropped. The newline keeps the last operator of one call from joining the first of the next.
void PdfDocument::append(ContentId content, std::string_view operators) {
  if (content.index == 0) return;
  if (page_open_ && content == current_content_) {
    page_ops_.append(operators);
    page_ops_ += '\n';
    return;
  }
  auto it = late_.find(content.index);
  if (it == late_.end()) return;
  it->second.ops.append(operators);
  it->second.ops += '\n';
}

std::expected<FontId, std::string> PdfDocument::add_font(FacePtr face) {
  if (!face) return std::unexpected(std::string("no font face"));
  if (!face->has_truetype_outlines())
    return std::unexpected(std::string("the font has no TrueType outlines (glyf and loca)"));
  Font f;
  f.face = std::move(face);
  // The number is fixed now so the font has an identity, but the font is written in finish, when
  // its glyph set is complete.
  f.type0 = reserve_object();
  f.resource = "F" + std::to_string(fonts_.size() + 1);
  fonts_.push_back(std::move(f));
  return FontId{static_cast<std::uint32_t>(fonts_.size() - 1)};
}

const std::string& PdfDocument::font_resource(FontId font) const { return fonts_.at(font.index).resource; }

const FontFace& PdfDocument::font_face(FontId font) const { return *fonts_.at(font.index).face; }

// Records a drawn glyph and the text it stands for. It must be called for each glyph a page shows,
// since these keys decide what the subset holds. The first text that is not empty wins.
void PdfDocument::use_glyph(FontId font, std::uint16_t gid, std::u32string_view text) {
  if (font.index >= fonts_.size()) return;
  auto [it, added] = fonts_[font.index].to_unicode.try_emplace(gid, text);
  if (!added && it->second.empty()) it->second = text;  // a glyph seen inside a cluster first
}

void PdfDocument::write_font(const Font& f) {
  std::set<std::uint16_t> glyphs;
  for (const auto& [g, t] : f.to_unicode) glyphs.insert(g);
  auto sub = f.face->subset(glyphs);
  const std::vector<std::uint8_t>& file = sub ? *sub : f.face->bytes();
  // A face HarfBuzz cannot subset is embedded whole: the text stays correct.

  const double scale = 1000.0 / f.face->units_per_em();
  std::string name = subset_tag(glyphs, f.type0) + "+" + f.face->postscript_name();

  std::uint32_t file_num = reserve_object();
  std::uint32_t desc_num = reserve_object();
  std::uint32_t cid_num = reserve_object();
  std::uint32_t tu_num = reserve_object();

  // /Length1 is the size of the font before compression, whereas write_stream adds the compressed
  // /Length.
  write_stream(file_num, " /Length1 " + std::to_string(file.size()),
               std::string_view(reinterpret_cast<const char*>(file.data()), file.size()), true);
  auto bb = f.face->bbox();
  // PDF font metrics use 1000 units per em: an advance of 1229 in a 2048-unit font becomes 600.
  auto sc = [&](double v) { return std::to_string(static_cast<long>(std::lround(v * scale))); };
  write_object(desc_num, "<< /Type /FontDescriptor /FontName /" + name + " /Flags 4 /FontBBox [" +
                             sc(bb[0]) + " " + sc(bb[1]) + " " + sc(bb[2]) + " " + sc(bb[3]) +
                             "] /ItalicAngle 0 /Ascent " + sc(f.face->ascender()) + " /Descent " +
                             sc(f.face->descender()) + " /CapHeight " + sc(f.face->cap_height()) +
                             " /StemV 80 /FontFile2 " + std::to_string(file_num) + " 0 R >>");

  std::string widths = "[";
  // Starts at -2 so that glyph 0 opens a group; with -1 it would pass for the continuation of one.
  int last = -2;
  for (auto g : glyphs) {
    // Consecutive ids share a bracket. Glyphs 3, 4 and 7 with widths 500, 510 and 600 give "[ 3
    // [500 510] 7 [600] ]".
    if (static_cast<int>(g) != last + 1) {
      if (last >= 0) widths += "]";
      widths += " " + std::to_string(g) + " [";
    } else {
      widths += " ";
    }
    widths += sc(f.face->advance(g));
    last = g;
  }
  if (last >= 0) widths += "]";
  widths += " ]";
  // The identity map makes a character code in page content equal to the glyph id, which holds
  // because the subset retains ids. Glyphs outside /W get half an em, 500.
  write_object(cid_num, "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /" + name +
                            " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >>"
                            " /FontDescriptor " + std::to_string(desc_num) +
                            " 0 R /CIDToGIDMap /Identity /DW " + sc(f.face->units_per_em() / 2) +
                            " /W " + widths + " >>");

  // This map takes glyph ids back to text, so a reader can search and copy; drawing does not
  // depend on it.
  std::string cmap =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  std::vector<std::pair<std::uint16_t, const std::u32string*>> entries;
  for (const auto& [g, t] : f.to_unicode)
    if (!t.empty()) entries.emplace_back(g, &t);
  // A bfchar block may hold at most 100 entries, so 250 glyphs are written as blocks of 100, 100
  // and 50.
  for (std::size_t i = 0; i < entries.size(); i += 100) {
    std::size_t n = std::min<std::size_t>(100, entries.size() - i);
    cmap += std::to_string(n) + " beginbfchar\n";
    for (std::size_t k = i; k < i + n; ++k) {
      char b[8];
      std::snprintf(b, sizeof b, "<%04X>", entries[k].first);
      cmap += b;
      cmap += " <";
      for (char32_t c : *entries[k].second) append_utf16be_hex(cmap, c);
      cmap += ">\n";
    }
    cmap += "endbfchar\n";
  }
  cmap += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
  write_stream(tu_num, "", cmap, true);

  write_object(f.type0, "<< /Type /Font /Subtype /Type0 /BaseFont /" + name +
                            " /Encoding /Identity-H /DescendantFonts [" + std::to_string(cid_num) +
                            " 0 R] /ToUnicode " + std::to_string(tu_num) + " 0 R >>");
}

// The order matters: pages are closed first, then late streams and fonts, then the resources that
// name the fonts, and the cross-reference table after the last object.
std::expected<void, std::string> PdfDocument::finish() {
  if (finished_) return std::unexpected(std::string("the document was already saved"));
  // Set before any work, so a failed finish cannot be run again on a half-written file.
  finished_ = true;
  end_page();
  if (kids_.empty()) {  // a PDF needs one page
    begin_page();
    end_page();
  }
  for (auto& [id, lc] : late_) write_stream(lc.num, "", lc.ops, true);
  late_.clear();

  std::string font_dict;
  for (const auto& f : fonts_) {
    // A font without recorded glyphs is left out of the resources, and its reserved number is
    // filled with null below.
    if (f.to_unicode.empty()) continue;
    write_font(f);
    font_dict += " /" + f.resource + " " + std::to_string(f.type0) + " 0 R";
  }
  std::string resources = "<< /ProcSet [/PDF /Text";
  if (!images_.empty()) resources += " /ImageC";
  resources += "] /Font <<" + font_dict + " >>";
  if (!images_.empty()) {
    resources += " /XObject <<";
    for (const auto& im : images_) resources += " /" + im.resource + " " + std::to_string(im.num) + " 0 R";
    resources += " >>";
  }
  write_object(resources_, resources + " >>");

  std::string kids = "[";
  for (std::size_t i = 0; i < kids_.size(); ++i) {
    // Breaks the line after 16 entries to keep lines short in long documents.
    if (i) kids += (i % 16 == 0) ? "\n" : " ";
    kids += std::to_string(kids_[i]) + " 0 R";
  }
  kids += "]";
  write_object(pages_, "<< /Type /Pages /Kids " + kids + " /Count " + std::to_string(kids_.size()) + " >>");
  write_object(info_, std::string("<< /Title ") + pdf_text_string(title_) + " /Producer " +
                          pdf_text_string(product::kProductName) + " >>");
  write_object(catalog_, "<< /Type /Catalog /Pages " + std::to_string(pages_) + " 0 R >>");
  // Each reserved number needs a real offset in the table, so the ones still unwritten get a null
  // body.
  for (std::uint32_t n = 1; n < offsets_.size(); ++n)
    if (offsets_[n] == 0) write_object(n, "null");

  // Taken before the table is put, because startxref must give the position of the word "xref".
  std::uint64_t xref = offset_;
  std::string table = "xref\n0 " + std::to_string(offsets_.size()) + "\n0000000000 65535 f \n";
  put(table);
  for (std::uint32_t n = 1; n < offsets_.size(); ++n) {
    char b[24];
    // Entries must be exactly 20 bytes, as readers seek by index: ten digits, a space, five
    // digits, a space, "n", a space and a newline.
    std::snprintf(b, sizeof b, "%010llu 00000 n \n", static_cast<unsigned long long>(offsets_[n]));
    put(b);
  }
  put("trailer\n<< /Size " + std::to_string(offsets_.size()) + " /Root " + std::to_string(catalog_) +
      " 0 R /Info " + std::to_string(info_) + " 0 R >>\nstartxref\n" + std::to_string(xref) +
      "\n%%EOF\n");
  // Pushes out the last partial buffer, which can itself fail, so error_ is checked after it and
  // before the commit.
  flush_buffer();
  if (!error_.empty()) {
    file_->abandon();
    return std::unexpected(error_);
  }
  if (auto r = file_->commit(); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace halvoren::pdf
