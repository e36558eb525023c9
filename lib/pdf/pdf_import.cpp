// Pages of another PDF copied into the streamed document. qpdf reads the
// source (and decrypts it); the objects reachable from its pages are written
// here under newly reserved numbers, streams with their stored filters and
// bytes. Each imported page keeps its own resource dictionary, so its names
// never meet the report's own.
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <deque>
#include <map>

#include "lib/pdf/pdf_document.hpp"

namespace halvoren::pdf {

namespace {
constexpr int kMaxDepth = 64;

struct Copier {
  PdfDocument& doc;
  std::map<QPDFObjGen, std::uint32_t> numbers;
  std::set<QPDFObjGen> source_pages;
  std::deque<QPDFObjGen> queue;

  std::uint32_t number_for(QPDFObjGen og) {
    auto it = numbers.find(og);
    if (it != numbers.end()) return it->second;
    std::uint32_t n = doc.reserve_object();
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
      for (const auto& key : h.getKeys()) {
        out += " " + QPDFObjectHandle::newName(key).unparse() + " ";
        value(out, h.getKey(key), depth + 1, false);
      }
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
      std::string entries;
      for (const auto& key : dict.getKeys()) {
        if (key == "/Length") continue;
        entries += " " + QPDFObjectHandle::newName(key).unparse() + " ";
        value(entries, dict.getKey(key), 1, false);
      }
      auto data = h.getRawStreamData();
      doc.write_stream(num, entries,
                       std::string_view(reinterpret_cast<const char*>(data->getBuffer()), data->getSize()),
                       false);
      return;
    }
    std::string body;
    value(body, h, 0, true);
    doc.write_object(num, body);
  }
};
}  // namespace

std::expected<std::size_t, std::string> PdfDocument::import_pages(const std::filesystem::path& pdf,
                                                                  const std::string& password) {
  if (page_open_) end_page();
  try {
    QPDF q;
    q.setSuppressWarnings(true);
    q.processFile(pdf.c_str(), password.empty() ? nullptr : password.c_str());
    q.pushInheritedAttributesToPage();
    const auto& pages = q.getAllPages();
    Copier c{*this, {}, {}, {}};
    for (const auto& p : pages) c.source_pages.insert(p.getObjGen());
    std::vector<std::uint32_t> page_numbers;
    for (auto p : pages) page_numbers.push_back(c.number_for(p.getObjGen()));
    c.queue.clear();
    // Pages first, in order, each with /Parent pointing at this document.
    for (std::size_t i = 0; i < pages.size(); ++i) {
      QPDFObjectHandle p = pages[i];
      std::string body = "<<";
      for (const auto& key : p.getKeys()) {
        if (key == "/Parent" || key == "/B") continue;
        body += " " + QPDFObjectHandle::newName(key).unparse() + " ";
        c.value(body, p.getKey(key), 1, false);
      }
      body += " /Parent " + std::to_string(pages_) + " 0 R >>";
      write_object(page_numbers[i], body);
    }
    while (!c.queue.empty()) {
      QPDFObjGen og = c.queue.front();
      c.queue.pop_front();
      c.copy(q.getObjectByObjGen(og), c.numbers.at(og));
    }
    for (auto n : page_numbers) kids_.push_back(n);
    return pages.size();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace halvoren::pdf
