// Pages of another PDF copied into the streamed document. qpdf reads the
// source (and decrypts it); the objects reachable from its pages are written
// here under newly reserved numbers, streams with their stored filters and
// bytes. Each imported page keeps its own resource dictionary, so its names
// never meet the report's own. The same walk, without writing, counts what
// a copy would take (count_importable_pages).
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <array>
#include <deque>
#include <map>

#include "lib/pdf/pdf_document.hpp"

namespace halvoren::pdf {

namespace {
constexpr int kMaxDepth = 64;  // nesting of direct arrays and dictionaries

// Keys that carry actions, scripts, link targets or links up a tree.
constexpr std::array<std::string_view, 8> kDroppedKeys = {"/P",    "/A",    "/AA",     "/JS",
                                                          "/Next", "/Dest", "/Parent", "/OpenAction"};
// Annotations that embed files or media.
constexpr std::array<std::string_view, 6> kMediaAnnotations = {"/FileAttachment", "/Sound",     "/Movie",
                                                               "/Screen",         "/RichMedia", "/3D"};
// What a page takes from the page-tree nodes above it.
constexpr std::array<const char*, 4> kInherited = {"/Resources", "/MediaBox", "/CropBox", "/Rotate"};

bool dropped(const std::string& key) {
  for (auto k : kDroppedKeys)
    if (key == k) return true;
  return false;
}

bool media_annotation(QPDFObjectHandle a) {
  if (!a.isDictionary()) return false;
  auto t = a.getKey("/Subtype");
  if (!t.isName()) return false;
  const std::string name = t.getName();
  for (auto k : kMediaAnnotations)
    if (name == k) return true;
  return false;
}

struct TooManyObjects {};

struct Copier {
  PdfDocument* doc = nullptr;  // null: the walk only counts
  std::map<QPDFObjGen, std::uint32_t> numbers;
  std::set<QPDFObjGen> source_pages;
  std::deque<QPDFObjGen> queue;
  std::uint32_t next_counted = 1;

  std::uint32_t number_for(QPDFObjGen og) {
    auto it = numbers.find(og);
    if (it != numbers.end()) return it->second;
    std::uint32_t n = doc ? doc->reserve_object() : next_counted++;
    numbers.emplace(og, n);
    queue.push_back(og);
    return n;
  }

  // A reference to the page tree (or to a page that is not copied) would
  // pull in the whole source; it becomes null.
  bool is_tree_node(QPDFObjectHandle h) {
    if (!h.isDictionary()) return false;
    auto t = h.getKey("/Type");
    return t.isName() && (t.getName() == "/Pages" ||
                          (t.getName() == "/Page" && !source_pages.count(h.getObjGen())));
  }

  void annotations(std::string& out, QPDFObjectHandle h, int depth) {
    if (!h.isArray()) {
      out += "null";
      return;
    }
    out += "[";
    int n = h.getArrayNItems();
    bool first = true;
    for (int i = 0; i < n; ++i) {
      QPDFObjectHandle a = h.getArrayItem(i);
      if (media_annotation(a)) continue;
      if (!first) out += " ";
      first = false;
      value(out, a, depth + 1, false);
    }
    out += "]";
  }

  void entries(std::string& out, QPDFObjectHandle dict, int depth) {
    for (const auto& key : dict.getKeys()) {
      if (dropped(key)) continue;
      out += " " + QPDFObjectHandle::newName(key).unparse() + " ";
      if (key == "/Annots")
        annotations(out, dict.getKey(key), depth);
      else
        value(out, dict.getKey(key), depth + 1, false);
    }
  }

  void value(std::string& out, QPDFObjectHandle h, int depth, bool top) {
    if (!top && h.isIndirect()) {
      if (h.isNull() || is_tree_node(h)) {
        out += "null";
        return;
      }
      out += std::to_string(number_for(h.getObjGen())) + " 0 R";
      return;
    }
    if (depth > kMaxDepth) {
      out += "null";
      return;
    }
    if (h.isDictionary()) {
      out += "<<";
      entries(out, h, depth);
      out += " >>";
    } else if (h.isArray()) {
      out += "[";
      int n = h.getArrayNItems();
      for (int i = 0; i < n; ++i) {
        if (i) out += " ";
        value(out, h.getArrayItem(i), depth + 1, false);
      }
      out += "]";
    } else if (h.isStream()) {
      out += "null";  // a stream is always indirect; never reached directly
    } else {
      out += h.unparse();
    }
  }

  void copy(QPDFObjectHandle h, std::uint32_t num) {
    if (h.isStream()) {
      auto dict = h.getDict();
      std::string body;
      for (const auto& key : dict.getKeys()) {
        if (key == "/Length" || dropped(key)) continue;
        body += " " + QPDFObjectHandle::newName(key).unparse() + " ";
        value(body, dict.getKey(key), 1, false);
      }
      if (!doc) return;
      auto data = h.getRawStreamData();
      doc->write_stream(num, body,
                        std::string_view(reinterpret_cast<const char*>(data->getBuffer()), data->getSize()),
                        false);
      return;
    }
    std::string body;
    value(body, h, 0, true);
    if (doc) doc->write_object(num, body);
  }

  // The page's own keys and what it inherits from the nearest ancestor
  // that has it, at most kImportMaxAncestors levels up.
  std::string page_body(QPDFObjectHandle page) {
    std::map<std::string, QPDFObjectHandle> keys;
    for (const auto& key : page.getKeys()) keys.emplace(key, page.getKey(key));
    QPDFObjectHandle up = page.getKey("/Parent");
    for (int level = 0; level < kImportMaxAncestors && up.isIndirect() && up.isDictionary(); ++level) {
      for (const char* k : kInherited)
        if (!keys.count(k) && up.hasKey(k)) keys.emplace(k, up.getKey(k));
      up = up.getKey("/Parent");
    }
    std::string body = "<<";
    for (const auto& [key, v] : keys) {
      if (key == "/B" || dropped(key)) continue;
      body += " " + QPDFObjectHandle::newName(key).unparse() + " ";
      if (key == "/Annots")
        annotations(body, v, 1);
      else
        value(body, v, 1, false);
    }
    return body;
  }
};

// The walk shared by the copy and the count. `tree` is the page tree the
// copied pages join (unused when counting).
std::expected<PdfPageCount, ImportError> walk_pages(PdfDocument* doc, const std::filesystem::path& pdf,
                                                    std::span<const std::uint8_t> bytes, const std::string& password,
                                                    std::uint32_t tree, std::vector<std::uint32_t>* kids) {
  try {
    QPDF q;
    q.setSuppressWarnings(true);
    if (pdf.empty())
      q.processMemoryFile("attachment", reinterpret_cast<const char*>(bytes.data()), bytes.size(), password.c_str());
    else
      q.processFile(pdf.c_str(), password.c_str());
    const auto& pages = q.getAllPages();
    if (pages.empty()) return std::unexpected(ImportError{ImportFailure::NoPages, "the page tree is empty"});
    const std::size_t shown = std::min(pages.size(), kImportMaxPages);
    Copier c;
    c.doc = doc;
    for (std::size_t i = 0; i < shown; ++i) c.source_pages.insert(pages[i].getObjGen());
    std::vector<std::uint32_t> page_numbers;
    for (std::size_t i = 0; i < shown; ++i) page_numbers.push_back(c.number_for(pages[i].getObjGen()));
    c.queue.clear();
    std::size_t objects = shown;
    // Pages first, in order, each with /Parent pointing at this document.
    for (std::size_t i = 0; i < shown; ++i) {
      std::string body = c.page_body(pages[i]);
      body += " /Parent " + std::to_string(tree) + " 0 R >>";
      if (doc) doc->write_object(page_numbers[i], body);
    }
    while (!c.queue.empty()) {
      if (objects > kImportMaxObjects)
        return std::unexpected(ImportError{ImportFailure::TooLarge,
                                           "more than " + std::to_string(kImportMaxObjects) + " objects"});
      QPDFObjGen og = c.queue.front();
      c.queue.pop_front();
      c.copy(q.getObjectByObjGen(og), c.numbers.at(og));
      ++objects;
    }
    if (kids)
      for (auto n : page_numbers) kids->push_back(n);
    return PdfPageCount{pages.size(), shown};
  } catch (const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password)
      return std::unexpected(ImportError{ImportFailure::Password, e.what()});
    return std::unexpected(ImportError{ImportFailure::NotReadable, e.what()});
  } catch (const std::exception& e) {
    return std::unexpected(ImportError{ImportFailure::NotReadable, e.what()});
  }
}
}  // namespace

std::expected<PdfPageCount, ImportError> count_importable_pages(const std::filesystem::path& pdf) {
  return walk_pages(nullptr, pdf, {}, {}, 0, nullptr);
}

std::expected<PdfPageCount, ImportError> count_importable_pages(std::span<const std::uint8_t> bytes) {
  return walk_pages(nullptr, {}, bytes, {}, 0, nullptr);
}

std::expected<std::size_t, ImportError> PdfDocument::import_pages_checked(const std::filesystem::path& pdf,
                                                                          const std::string& password) {
  if (page_open_) end_page();
  auto r = walk_pages(this, pdf, {}, password, pages_, &kids_);
  if (!r) return std::unexpected(r.error());
  return r->shown;
}

std::expected<std::size_t, std::string> PdfDocument::import_pages(const std::filesystem::path& pdf,
                                                                  const std::string& password) {
  auto r = import_pages_checked(pdf, password);
  if (!r) return std::unexpected(r.error().detail);
  return *r;
}

}  // namespace halvoren::pdf
