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

#include <algorithm>
#include <array>
#include <string_view>
#include <deque>
#include <map>

#include <set>

#include "lib/pdf/page_walk.hpp"

namespace halvoren::pdf::page_walk {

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


bool is_name(QPDFObjectHandle h, const char* name) { return h.isName() && h.getName() == name; }

// A font dictionary whose glyphs the PDF does not carry: a simple font
// (Type 1, TrueType) or a Type 0 font's descendant without /FontFile,
// /FontFile2 or /FontFile3 in its descriptor. Type 3 fonts draw their own
// glyphs; CID fonts are judged with the Type 0 font that uses them.
bool unembedded_font(QPDFObjectHandle font) {
  auto type = font.getKey("/Type");
  if (!type.isNull() && !is_name(type, "/Font")) return false;
  auto subtype = font.getKey("/Subtype");
  QPDFObjectHandle described = font;
  if (is_name(subtype, "/Type0")) {
    auto d = font.getKey("/DescendantFonts");
    if (!d.isArray() || d.getArrayNItems() < 1) return false;
    described = d.getArrayItem(0);
    if (!described.isDictionary()) return false;
  } else if (!is_name(subtype, "/Type1") && !is_name(subtype, "/MMType1") && !is_name(subtype, "/TrueType")) {
    return false;
  }
  auto fd = described.getKey("/FontDescriptor");
  return !(fd.isDictionary() && (fd.hasKey("/FontFile") || fd.hasKey("/FontFile2") || fd.hasKey("/FontFile3")));
}

struct Copier {
  Sink* doc = nullptr;  // null: the walk only counts
  std::set<std::string> unembedded;
  std::map<QPDFObjGen, std::uint32_t> numbers;
  std::set<QPDFObjGen> source_pages;
  std::deque<QPDFObjGen> queue;
  std::uint32_t next_counted = 1;

  std::uint32_t number_for(QPDFObjGen og) {
    auto it = numbers.find(og);
    if (it != numbers.end()) return it->second;
    std::uint32_t n = doc ? doc->reserve() : next_counted++;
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
      note_font(h);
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

  void note_font(QPDFObjectHandle h) {
    if (unembedded.size() >= kMaxUnembeddedFonts || !unembedded_font(h)) return;
    auto base = h.getKey("/BaseFont");
    std::string name = base.isName() ? base.getName().substr(1) : std::string("(no name)");
    if (name.size() > kMaxFontNameBytes) name.resize(kMaxFontNameBytes);
    unembedded.insert(std::move(name));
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
      doc->stream(num, body, reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
      return;
    }
    std::string body;
    value(body, h, 0, true);
    if (doc) doc->object(num, body);
  }

  // The page's own keys and what it inherits from the nearest ancestor
  // that has it, at most kMaxAncestors levels up.
  std::string page_body(QPDFObjectHandle page) {
    std::map<std::string, QPDFObjectHandle> keys;
    for (const auto& key : page.getKeys()) keys.emplace(key, page.getKey(key));
    QPDFObjectHandle up = page.getKey("/Parent");
    for (int level = 0; level < kMaxAncestors && up.isIndirect() && up.isDictionary(); ++level) {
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

}  // namespace

Outcome walk(const std::string& path, const unsigned char* bytes, std::size_t size, const std::string& password,
             std::uint32_t tree, Sink* sink) {
  Outcome out;
  try {
    QPDF q;
    q.setSuppressWarnings(true);
    if (path.empty())
      q.processMemoryFile("attachment", reinterpret_cast<const char*>(bytes), size, password.c_str());
    else
      q.processFile(path.c_str(), password.c_str());
    const auto& pages = q.getAllPages();
    if (pages.empty()) {
      out.failure = Failure::NoPages;
      out.detail = "the page tree is empty";
      return out;
    }
    const std::size_t shown = std::min(pages.size(), kMaxPages);
    Copier c;
    c.doc = sink;
    for (std::size_t i = 0; i < shown; ++i) c.source_pages.insert(pages[i].getObjGen());
    std::vector<std::uint32_t> page_numbers;
    for (std::size_t i = 0; i < shown; ++i) page_numbers.push_back(c.number_for(pages[i].getObjGen()));
    c.queue.clear();
    std::size_t objects = shown;
    // Pages first, in order, each with /Parent pointing at the new tree.
    for (std::size_t i = 0; i < shown; ++i) {
      std::string body = c.page_body(pages[i]);
      body += " /Parent " + std::to_string(tree) + " 0 R >>";
      if (sink) sink->object(page_numbers[i], body);
    }
    while (!c.queue.empty()) {
      if (objects > kMaxObjects) {
        out.failure = Failure::TooLarge;
        out.detail = "more than " + std::to_string(kMaxObjects) + " objects";
        return out;
      }
      QPDFObjGen og = c.queue.front();
      c.queue.pop_front();
      c.copy(q.getObjectByObjGen(og), c.numbers.at(og));
      ++objects;
    }
    out.pages = pages.size();
    out.shown = shown;
    out.page_numbers = std::move(page_numbers);
    out.unembedded_fonts.assign(c.unembedded.begin(), c.unembedded.end());
  } catch (const QPDFExc& e) {
    out.failure = e.getErrorCode() == qpdf_e_password ? Failure::Password : Failure::NotReadable;
    out.detail = e.what();
  } catch (const std::exception& e) {
    out.failure = Failure::NotReadable;
    out.detail = e.what();
  }
  return out;
}

}  // namespace halvoren::pdf::page_walk
