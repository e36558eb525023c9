/*
 * Reads tab-separated tables of expected values and compares one row with what a reader got from
 * the same file. read_tsv supplies both the expected rows and the known differences. body_kind and
 * attachment_list bring a parsed message into the short text form the table cells use, so
 * compare_row can work on plain strings. Columns are found by position, so the tables and
 * compare_row must agree on their order.
 */
#include "src/loose/tests/sample_table.hpp"

#include "lib/testing/testing.hpp"

#include <fstream>

#include <fmt/format.h>

namespace halvoren::loose::test_support {

std::vector<Row> read_tsv(const std::filesystem::path& path) {
  std::vector<Row> rows;
  std::ifstream in(path);
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    // The first line is dropped whatever it holds, so a table that opened with a '#' line would
    // have its real header read as data.
    if (header) {
      header = false;
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    Row r;
    std::size_t b = 0;
    for (;;) {
      std::size_t e = line.find('\t', b);
      // Empty cells are kept, so columns stay in place: "a", TAB, TAB, "b" gives three cells, and
      // a line ending in TAB gives a last empty one.
      r.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
      if (e == std::string::npos) break;
      b = e + 1;
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

KnownDifferences read_known_differences(const std::filesystem::path& path) {
  KnownDifferences k;
  // Rows with fewer than three cells are passed over, and a later row for the same path and field
  // replaces the earlier reason.
  for (auto& r : read_tsv(path))
    if (r.size() >= 3) k[{r[0], r[1]}] = r[2];
  return k;
}

std::string body_kind(const ParsedEmail& m) {
  bool t = m.text_body.has_value(), h = m.html_body.has_value();
  return t && h ? "both" : t ? "text" : h ? "html" : "none";
}

std::string attachment_list(const ParsedEmail& m, bool skip_message_sizes) {
  std::string out;
  for (const auto& a : m.attachments) {
    if (!out.empty()) out += '|';
    // Tabs and line breaks in a name would split the table cell, so they become spaces in a copy.
    std::string name = a.name;
    for (char& c : name)
      if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    long long size = static_cast<long long>(a.size);
    if (a.is_message ||
        (skip_message_sizes && (a.content_type.starts_with("message/") || a.content_type.starts_with("multipart/"))))
      out += fmt::format("{}:*", name);
    else
      out += fmt::format("{}:{}", name, size);
  }
  return out;
}

// The row needs at least six cells, since at() throws on a shorter one; the attachment and sender
// columns may be absent.
std::vector<std::string> compare_row(const Row& e, const Observed& got, const KnownDifferences& known) {
  std::vector<std::string> out;
  auto check = [&](const char* field, const std::string& want, const std::string& have) {
    if (want == have) return;
    if (known.contains({e.at(0), field})) return;
    out.push_back(fmt::format("{} {}: expected [{}] got [{}]", e.at(0), field, want, have));
  };
  // Header texts: white-space runs count as one space, and where the
  // independent parser could not decode a byte (U+FFFD in its text) only the
  // ASCII characters are compared (charset guessing is each parser's own).
  auto norm = [&](const std::string& want, const std::string& have) {
    // The expected text alone decides, but both sides are then reduced alike, or they could not
    // match.
    bool lossy = want.find("\xEF\xBF\xBD") != std::string::npos;
    return std::pair{halvoren::testing::collapse_white_space(want, lossy),
                     halvoren::testing::collapse_white_space(have, lossy)};
  };
  auto [ws, hs] = norm(e.at(1), got.subject);
  check("subject", ws, hs);
  auto [wf, hf] = norm(e.at(2), got.from);
  check("from", wf, hf);
  check("to", e.at(3), std::to_string(got.to));
  check("cc", e.at(4), std::to_string(got.cc));
  check("body", e.at(5), got.body);
  // A size written "*" is not compared.
  std::string want_att = e.size() > 6 ? e.at(6) : "";
  std::string have_att;
  {
    std::vector<std::string> w, h;
    auto split = [](const std::string& t) {
      std::vector<std::string> v;
      std::size_t b = 0;
      // Empty text gives no items here, not one empty item.
      while (!t.empty()) {
        std::size_t p = t.find('|', b);
        v.push_back(t.substr(b, p == std::string::npos ? std::string::npos : p - b));
        if (p == std::string::npos) break;
        b = p + 1;
      }
      return v;
    };
    w = split(want_att);
    h = split(got.attachments);
    for (std::size_t i = 0; i < h.size(); ++i) {
      std::string item = h[i];
      // Items pair by position: "a.pdf:120" against "a.pdf:*" becomes "a.pdf:*". The last colon is
      // used because a name may hold one itself.
      if (i < w.size() && w[i].ends_with(":*")) item = item.substr(0, item.rfind(':')) + ":*";
      have_att += (i ? "|" : "") + item;
    }
  }
  auto [wa, ha] = norm(want_att, have_att);
  check("attachments", wa, ha);
  // The From mailboxes are counted from the header the "from" column reads:
  // a From header listed as read differently counts differently too.
  if (e.size() > 7 && !known.contains({e.at(0), "from"})) check("senders", e.at(7), std::to_string(got.senders));
  return out;
}

}  // namespace halvoren::loose::test_support
