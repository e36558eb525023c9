#pragma once
// Small PDF files written in test code: numbered objects, a page tree and
// a cross-reference table with the right offsets.
#include <zlib.h>

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace halvoren::pdf_threat::testing {

class PdfBuilder {
 public:
  // Reserves the next object number.
  int reserve() { return next_++; }
  // Sets the body of an object ("<< ... >>", "[...]", a stream with its
  // dictionary, ...).
  void set(int n, std::string body) { objects_[n] = std::move(body); }
  int add(std::string body) {
    const int n = reserve();
    set(n, std::move(body));
    return n;
  }
  // A stream object with its /Length (and the extra dictionary entries).
  int add_stream(const std::string& data, const std::string& extra = "") {
    return add(fmt::format("<< /Length {} {} >>\nstream\n{}\nendstream", data.size(), extra, data));
  }
  // Pages, each given its extra dictionary entries; returns their numbers.
  std::vector<int> pages(const std::vector<std::string>& extras) {
    pages_node_ = reserve();
    std::vector<int> nums;
    std::string kids;
    for (const auto& e : extras) {
      const int p = add(fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox [0 0 612 792] {} >>", pages_node_, e));
      nums.push_back(p);
      kids += fmt::format("{} 0 R ", p);
    }
    set(pages_node_, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, extras.size()));
    return nums;
  }
  int pages_node() const { return pages_node_; }
  // A catalog object with the page tree and the extra entries.
  int catalog(const std::string& extra = "") {
    return add(fmt::format("<< /Type /Catalog /Pages {} 0 R {} >>", pages_node_, extra));
  }
  // The whole file; `root` is the trailer's /Root value as written.
  std::string build(const std::string& root) const {
    std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
    std::map<int, std::size_t> offsets;
    for (const auto& [n, body] : objects_) {
      offsets[n] = out.size();
      out += fmt::format("{} 0 obj\n{}\nendobj\n", n, body);
    }
    const std::size_t xref = out.size();
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", next_);
    for (int n = 1; n < next_; ++n) {
      auto it = offsets.find(n);
      if (it == offsets.end()) {
        out += "0000000000 65535 f \n";
      } else {
        out += fmt::format("{:010} 00000 n \n", it->second);
      }
    }
    out += fmt::format("trailer\n<< /Size {} /Root {} >>\nstartxref\n{}\n%%EOF\n", next_, root, xref);
    return out;
  }
  std::string build_with_catalog(int catalog_number) const { return build(fmt::format("{} 0 R", catalog_number)); }

 private:
  int next_ = 1;
  int pages_node_ = 0;
  std::map<int, std::string> objects_;
};

inline std::string zlib_compress(const std::string& data) {
  uLongf n = compressBound(static_cast<uLong>(data.size()));
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), 9);
  out.resize(n);
  return out;
}

// (page, URL) of every link in the output of poppler's `pdfinfo -url`.
inline std::set<std::pair<int, std::string>> pdfinfo_url_lines(const std::string& out) {
  std::set<std::pair<int, std::string>> links;
  std::istringstream lines(out);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream cells(line);
    int page = 0;
    std::string type, url;
    if (cells >> page >> type >> url) links.emplace(page, url);
  }
  return links;
}

inline std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace halvoren::pdf_threat::testing
