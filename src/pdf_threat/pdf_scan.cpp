// The walk of one PDF's object structure for the places where it acts on
// its own or reaches outside itself. The reader is qpdf (pdf_reader.cpp);
// this file sees only its small view. Every walk is bounded: a visited set
// of object ids on the current path, a depth of 64, and one budget of
// visits per file, each stated as a finding when it stops the walk.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "lib/platform/utf.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/text_util.hpp"
#include "lib/uicore/translate.hpp"
#include "src/office_threat/helpers.hpp"
#include "src/pdf_threat/pdf_reader.hpp"
#include "src/pdf_threat/pdf_threat.hpp"

namespace halvoren::pdf_threat {

using reader::Object;
using uicore::translatable;

namespace {

// Joins the steps of an action chain in a location, as in "Catalog /OpenAction → next[0]".
constexpr std::string_view kArrow = "\u2192";
constexpr std::string_view kAutoFireLine = translatable("auto-fires when PDF is opened (no user click)");
constexpr std::string_view kHookLine = translatable(
    "Adobe Reader internal hook (!ADBE:: namespace, ships with every Adobe-targeted form - not user JS)");
constexpr std::string_view kDecryptContext =
    "decrypt PDF: empty user password failed; the document is password              protected and could not be "
    "examined";
constexpr std::string_view kCoverageTitle = translatable("PDF structure NOT fully examined");
constexpr std::string_view kCoverageLine =
    translatable("Findings of this file are partial; what was not walked is not a clean result");

// Lower case and without the dot, the form in which walk_embedded_files cuts the extension out of
// a name.
constexpr std::array<std::string_view, 19> kPdfExecutableExtensions = {
    "exe", "dll", "bat", "cmd", "ps1", "scr", "vbs", "jar", "msi", "lnk",
    "hta", "wsf", "wsh", "com", "sh",  "js",  "py",  "rb",  "pl"};

std::string utf8_lossy(std::string_view bytes) { return platform::sanitize_utf8(bytes); }

// The state that one scan shares across its walks. Findings go straight into the caller's vector,
// so those already made survive when a later step fails. The document and the vector must both
// outlive it.
struct Walk {
  reader::Document& doc;
  std::vector<ThreatFindingItem>& out;
  std::size_t visits = 0;
  // Doubles as the stop signal: the loops of the walks test it and end early once the budget is
  // spent.
  bool budget_reported = false;
  bool depth_reported = false;
  std::set<reader::ObjectId> path;  // indirect objects on the current path

  // Counts one visit; false once the file's budget is spent (said once).
  bool visit() {
    // Exactly kWalkVisitLimit visits are granted; the next request is refused and raises the flag.
    if (visits >= kWalkVisitLimit) {
      if (!budget_reported) {
        budget_reported = true;
        out.push_back(threat_findings::new_warning(
            kCoverageTitle, "whole file",
            fmt::format("the walk stopped after {} actions, annotations and tree nodes - the rest of the "
                        "document was NOT examined",
                        kWalkVisitLimit),
            {kCoverageLine}));
      }
      return false;
    }
    ++visits;
    if (visits % 1024 == 0) doc.clear_warnings();
    return true;
  }

  // False past the depth bound (said once).
  bool within_depth(std::size_t depth) {
    // A depth equal to the limit still passes. Going past it ends that branch alone, so siblings
    // and other parts are still walked, unlike a spent budget, which ends the walk as a whole.
    if (depth <= kWalkDepthLimit) return true;
    if (!depth_reported) {
      depth_reported = true;
      out.push_back(threat_findings::new_warning(
          kCoverageTitle, "whole file",
          fmt::format("an action chain, name tree or page tree goes deeper than {} levels; the walk stopped there",
                      kWalkDepthLimit),
          {kCoverageLine}));
    }
    return false;
  }
};

// Enters an indirect object on the current path; false when it is already
// on it (a cycle). Leaves it again when destroyed.
class PathGuard {
 public:
  // The set holds the current path and not everything seen, so an action shared by two annotations
  // is reported at both places. A direct object has no id and is never called a cycle; depth and
  // budget bound it.
  PathGuard(Walk& w, const Object& o) : w_(w), id_(o.id()) {
    if (id_) entered_ = w_.path.insert(*id_).second;
  }
  ~PathGuard() {
    // Only the guard that made the entry removes it. A guard that found a cycle must leave it,
    // because the outer guard still stands on that object.
    if (id_ && entered_) w_.path.erase(*id_);
  }
  bool cycle() const { return id_ && !entered_; }

 private:
  Walk& w_;
  std::optional<reader::ObjectId> id_;
  bool entered_ = false;
};

ThreatFindingItem finding(std::string_view title, ThreatSeverity severity, const std::string& location,
                          std::string detail, std::vector<std::string> lines, const std::optional<PdfAnchor>& anchor) {
  ThreatFindingItem f;
  f.title = std::string(title);
  f.severity = severity;
  f.location = location;
  f.detail = std::move(detail);
  f.explanation = std::move(lines);
  f.anchor = anchor;
  return f;
}

// A text entry of a file spec dictionary: PDF text (a byte-order mark picks
// UTF-16) when it is a string, else empty.
std::string spec_string(const Object& o) { return o.is_string() ? decode_pdf_text(o.string_bytes()) : std::string(); }

// /F of an action: a string, or a filespec dictionary's /UF
// (else /F). A reference gives the empty text.
std::string file_spec_text(const Object& action) {
  const Object f = action.get("F");
  if (f.is_reference()) return {};
  if (f.is_string()) return decode_pdf_text(f.string_bytes());
  // /UF wins whenever it is present. If it is then not a string the result is empty, and /F is not
  // tried.
  if (f.is_dictionary()) return spec_string(f.has("UF") ? f.get("UF") : f.get("F"));
  return {};
}

std::expected<std::string, std::string> refuse_size(std::size_t limit) {
  return std::unexpected(
      fmt::format("this stream expands past {} bytes, which this refuses to allocate for a file to choose", limit));
}
std::expected<std::string, std::string> refuse_unmeasurable(std::string_view why) {
  return std::unexpected(
      fmt::format("this stream is compressed in a way this cannot measure ({}), so it is not inflated", why));
}

// How many bytes a zlib stream inflates to, counting at most limit + 1;
// an error before the first byte is returned as its text.
std::expected<std::size_t, std::string> measure_inflated(std::string_view raw, std::size_t limit) {
  // The zeroed struct matters: null allocator fields make zlib use its own, and inflateInit reads
  // the input fields before they are set below.
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::unexpected(std::string("the inflater did not start"));
  // zlib's field is not const, but inflate only reads its input, so the cast does not lead to a
  // write into the raw bytes.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  // avail_in is a 32-bit count, so a longer input is capped here instead of being cut by the cast
  // to its low bits.
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(raw.size(), UINT32_MAX));
  // Each round overwrites the same 8 KiB. Only the number of bytes is kept, so measuring takes the
  // same memory however far the stream expands.
  std::array<Bytef, 8192> piece{};
  std::size_t produced = 0;
  std::string error;
  // A round adds up to 8192 bytes, so the count can pass the limit by as much. With a limit of
  // 10000 the count goes 8192, 16384 and the loop stops, which is enough for the caller's test
  // against the limit.
  while (produced <= limit) {
    z.next_out = piece.data();
    z.avail_out = piece.size();
    const int rc = inflate(&z, Z_NO_FLUSH);
    produced += piece.size() - z.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) {
      // Z_BUF_ERROR means that inflate could make no progress, here for lack of input. A stream
      // that breaks after some output is not an error at this point: the bytes it gave are
      // returned as its size.
      if (produced == 0) error = z.msg ? z.msg : (rc == Z_BUF_ERROR ? "unexpected end of data" : "invalid data");
      break;
    }
  }
  // The loop leaves by break or by its condition and not by return, so the inflater's memory is
  // released on each way out.
  inflateEnd(&z);
  if (!error.empty()) return std::unexpected(error);
  return produced;
}

// Looks at each position of the filter chain and accepts Fl, the short form of the name.
bool names_flate(const std::vector<std::string>& filters) {
  return std::any_of(filters.begin(), filters.end(),
                     [](const std::string& f) { return f == "FlateDecode" || f == "Fl"; });
}

// A stream's decoded content under a size limit, or the reason it was
// refused. A Flate stream is first measured by streaming it through the
// inflater; the decoding itself is also cut at the limit, so a chain of
// filters cannot expand past it either.
std::expected<std::string, std::string> read_stream_bounded(const Object& stream, std::size_t limit) {
  const auto filters = stream.filter_names();
  if (!filters || filters->empty()) {
    auto raw = stream.raw_data();
    if (!raw) return refuse_unmeasurable("the stream could not be read");
    // Without a filter the stored bytes are the content, so their own size is what the limit
    // applies to.
    if (raw->size() > limit) return refuse_size(limit);
    return std::move(*raw);
  }
  if (names_flate(*filters)) {
    auto raw = stream.raw_data();
    if (!raw) return refuse_unmeasurable("the stream could not be read");
    auto n = measure_inflated(*raw, limit);
    if (!n) return refuse_unmeasurable(n.error());
    if (*n > limit) return refuse_size(limit);
  }
  bool too_large = false;
  auto decoded = stream.decoded_data(limit, too_large);
  // Has to come before the test of decoded, which is empty in both cases; otherwise an oversized
  // stream would be reported as one that could not be decoded.
  if (too_large) return refuse_size(limit);
  if (!decoded) return refuse_unmeasurable("the reader could not decode it");
  return std::move(*decoded);
}

// The text of an action's /JS: a string, or a stream read under the 16 MiB
// limit; the refusal reason of a stream that was not read.
std::expected<std::string, std::string> pdf_javascript_text(const Object& action) {
  const Object js = action.get("JS");
  if (js.is_string()) return decode_pdf_text(js.string_bytes());
  if (js.is_stream()) {
    auto content = read_stream_bounded(js, kJavaScriptStreamLimit);
    if (!content) return std::unexpected(content.error());
    return decode_pdf_text(*content);
  }
  // A missing /JS, or one of another kind, counts as an empty script and not as a refusal, so it
  // gets the line for a script without recognised patterns.
  return std::string();
}

void walk_pdf_action(Walk& w, const Object& action, const std::string& location,
                     const std::optional<PdfAnchor>& anchor, std::size_t depth);

void javascript_finding(Walk& w, const Object& action, const std::string& location,
                        const std::optional<PdfAnchor>& anchor) {
  auto text = pdf_javascript_text(action);
  // A refused stream is graded as an empty script. The refusal text is still in text afterwards
  // and replaces the preview below.
  const std::string script = text ? std::move(*text) : std::string();
  JavaScriptVerdict verdict = check_pdf_javascript(script);
  std::string detail = javascript_detail(script);
  // A script that was not read says why, so its empty text is not taken
  // for a harmless one.
  if (!text) detail = text.error();
  // The location can carry the marker because it contains the keys of the name tree and of /AA
  // entries; the script itself is the other place searched.
  const bool hook = location.find("!ADBE::") != std::string::npos || location.find("/ADBE") != std::string::npos ||
                    script.find("!ADBE::") != std::string::npos;
  if (hook) {
    verdict.lines.insert(verdict.lines.begin(), std::string(kHookLine));
    // The hook's name does not excuse a script graded Critical.
    if (verdict.severity != ThreatSeverity::Critical) verdict.severity = ThreatSeverity::Info;
  }
  w.out.push_back(finding(translatable("JavaScript"), verdict.severity, location, std::move(detail),
                          std::move(verdict.lines), anchor));
}

// Reports the action itself, then follows /Next with the location extended and the anchor
// unchanged, so a chained action still points at the annotation that starts it. Example of a
// location: "Page 3 annot 2 → next[1] → next".
void walk_pdf_action(Walk& w, const Object& action, const std::string& location,
                     const std::optional<PdfAnchor>& anchor, std::size_t depth) {
  if (!action.is_dictionary()) return;
  // Depth is tested first, so an action that lies too deep does not use up a visit.
  if (!w.within_depth(depth) || !w.visit()) return;
  // Lives until the function returns and so covers the recursion into /Next. In a chain A, B, A
  // the third call finds A still on the path and stops.
  PathGuard guard(w, action);
  if (guard.cycle()) return;

  const Object s = action.get("S");
  if (s.is_name()) {
    // A type without a branch below makes no finding, but its /Next is followed all the same, so a
    // plain first action does not hide what comes after it.
    const std::string type = utf8_lossy(s.name());
    if (type == "URI") {
      const Object uri = action.get("URI");
      if (uri.is_string()) {
        const std::string url = utf8_lossy(uri.string_bytes());
        std::vector<std::string> labels = classify_pdf_url(url);
        // Chained actions keep the start of the location, so they get this line as well. It is
        // inserted before the grading, which means url_label_severity sees it among the labels.
        if (is_auto_trigger_location(location)) labels.insert(labels.begin(), std::string(kAutoFireLine));
        const ThreatSeverity sev = url_label_severity(labels);
        w.out.push_back(finding(translatable("External URL"), sev, location, url, std::move(labels), anchor));
      }
    } else if (type == "GoToR") {
      w.out.push_back(finding(translatable("GoToR (remote)"), ThreatSeverity::Warning, location, file_spec_text(action),
                              {std::string(translatable("opens external file"))}, anchor));
    } else if (type == "Launch") {
      w.out.push_back(finding(translatable("Launch action"), ThreatSeverity::Critical, location, file_spec_text(action),
                              {std::string(translatable("runs an external program/file when triggered"))}, anchor));
    } else if (type == "ImportData") {
      w.out.push_back(finding(translatable("ImportData"), ThreatSeverity::Warning, location, file_spec_text(action),
                              {std::string(translatable("loads form field values from external file"))}, anchor));
    } else if (type == "SubmitForm") {
      std::string target = file_spec_text(action);
      // The labels describe the target but do not grade it: a form submission is Critical whatever
      // address it names. They are taken before target is moved into the finding.
      std::vector<std::string> labels = classify_pdf_url(target);
      labels.insert(labels.begin(), std::string(translatable("form submission to URL")));
      w.out.push_back(finding(translatable("SubmitForm"), ThreatSeverity::Critical, location, std::move(target),
                              std::move(labels), anchor));
    } else if (type == "JavaScript") {
      javascript_finding(w, action, location, anchor);
    }
  }

  const Object next = action.get("Next");
  if (next.is_array()) {
    const std::size_t n = next.array_size();
    // The elements of an array are siblings and share one depth; the test of the flag avoids
    // looping through a long array once visits are refused.
    for (std::size_t i = 0; i < n && !w.budget_reported; ++i) {
      walk_pdf_action(w, next.array_item(i), fmt::format("{} {} next[{}]", location, kArrow, i), anchor, depth + 1);
    }
  } else if (next.is_dictionary() || next.is_reference()) {
    // A reference that leads to something other than a dictionary is turned away by the first test
    // of the call.
    walk_pdf_action(w, next, fmt::format("{} {} next", location, kArrow), anchor, depth + 1);
  }
}

// Each entry of a dictionary-valued /AA, in the reader's key order.
void walk_additional_actions(Walk& w, const Object& holder, const std::string& prefix,
                             const std::optional<PdfAnchor>& anchor) {
  const Object aa = holder.get("AA");
  if (!aa.is_dictionary()) return;
  for (const auto& key : aa.keys()) {
    if (w.budget_reported) return;
    // Each entry starts a chain of its own, hence depth 0, while the visit budget goes on
    // counting. is_auto_trigger_location searches for the text " /AA /", so this format and that
    // test must change together.
    walk_pdf_action(w, aa.get(key), fmt::format("{} /AA /{}", prefix, utf8_lossy(key)), anchor, 0);
  }
}

// Walks a PDF name tree depth first and calls on_pair with the cleaned key and the value of each
// pair. A node's own pairs come before those of its kids. What a value means is left to the
// callback.
template <class OnPair>
void walk_name_tree(Walk& w, const Object& node, std::size_t depth, const OnPair& on_pair) {
  if (!node.is_dictionary() || !w.within_depth(depth) || !w.visit()) return;
  PathGuard guard(w, node);
  if (guard.cycle()) return;
  const Object names = node.get("Names");
  if (names.is_array() && !names.is_reference()) {
    const std::size_t n = names.array_size();
    // Keys and values alternate, so the loop steps by two and needs a value behind each key: [k1
    // v1 k2] yields one pair and the lone k2 is dropped.
    for (std::size_t i = 0; i + 1 < n && !w.budget_reported; i += 2) {
      const Object key = names.array_item(i);
      // Skips the whole pair, which keeps the following keys and values aligned.
      if (!key.is_string()) continue;
      on_pair(utf8_lossy(key.string_bytes()), names.array_item(i + 1));
    }
  }
  const Object kids = node.get("Kids");
  if (kids.is_array() && !kids.is_reference()) {
    const std::size_t n = kids.array_size();
    for (std::size_t i = 0; i < n && !w.budget_reported; ++i) walk_name_tree(w, kids.array_item(i), depth + 1, on_pair);
  }
}

void walk_javascript_names(Walk& w, const Object& node) {
  walk_name_tree(w, node, 0, [&](const std::string& key, const Object& value) {
    // The key goes into the location, where javascript_finding looks for the Adobe hook marker.
    walk_pdf_action(w, value, "Names /JavaScript /" + key, std::nullopt, 0);
  });
}

void walk_embedded_files(Walk& w, const Object& node) {
  walk_name_tree(w, node, 0, [&](const std::string& key, const Object& value) {
    // The tree key is the name of last resort, used when the file spec gives no string. A /UF that
    // is present but not a string keeps the key as well, without trying /F.
    std::string name = key;
    if (value.is_dictionary()) {
      if (value.has("UF")) {
        if (value.get("UF").is_string()) name = spec_string(value.get("UF"));
      } else if (value.get("F").is_string()) {
        name = spec_string(value.get("F"));
      }
    }
    const std::string lower = uicore::unicode_lower(name);
    const std::size_t dot = lower.rfind('.');
    // A name without a dot is compared whole. "report.pdf.EXE" gives "exe" and is Critical, a file
    // called just "exe" is too, and "notes.txt" gives "txt" and stays a Warning.
    const std::string ext = dot == std::string::npos ? lower : lower.substr(dot + 1);
    const bool executable =
        std::find(kPdfExecutableExtensions.begin(), kPdfExecutableExtensions.end(), ext) != kPdfExecutableExtensions.end();
    std::vector<std::string> lines = {std::string(translatable("Embedded file in PDF"))};
    if (executable) lines.emplace_back(translatable("executable extension"));
    // The location shows the tree key and the detail the file name, so a reader can see when the
    // two differ.
    w.out.push_back(finding(translatable("Embedded file"), executable ? ThreatSeverity::Critical : ThreatSeverity::Warning,
                            "Names /EmbeddedFiles /" + key, name, std::move(lines), std::nullopt));
  });
}

void catalog_checks(Walk& w, const Object& catalog) {
  if (catalog.has("OpenAction")) {
    // An /OpenAction may also be a destination array, which opens a view and runs nothing;
    // walk_pdf_action returns at once for anything that is not a dictionary.
    walk_pdf_action(w, catalog.get("OpenAction"), "Catalog /OpenAction", std::nullopt, 0);
  }
  walk_additional_actions(w, catalog, "Catalog", std::nullopt);
  const Object acroform = catalog.get("AcroForm");
  // The presence of the key is enough for the finding; the form's content is not read.
  if (acroform.is_dictionary() && acroform.has("XFA")) {
    w.out.push_back(finding(translatable("XFA form"), ThreatSeverity::Warning, "Catalog /AcroForm /XFA",
                            "Adobe XFA form (XML/HTML/JS payload)",
                            {std::string(translatable("XFA can carry JavaScript and external references")),
                             std::string(translatable("Modern Adobe Reader disables XFA - legacy / migration only"))},
                            std::nullopt));
  }
  const Object names = catalog.get("Names");
  if (names.is_dictionary()) {
    const Object js = names.get("JavaScript");
    if (js.is_dictionary()) walk_javascript_names(w, js);
    const Object files = names.get("EmbeddedFiles");
    if (files.is_dictionary()) walk_embedded_files(w, files);
  }
}

// All or nothing: four direct numbers give a rectangle, anything else gives none, and the anchor
// then names the page alone.
std::optional<std::array<float, 4>> annotation_rect(const Object& annot) {
  const Object rect = annot.get("Rect");
  if (!rect.is_array() || rect.is_reference() || rect.array_size() != 4) return std::nullopt;
  std::array<float, 4> r{};
  for (std::size_t i = 0; i < 4; ++i) {
    const Object v = rect.array_item(i);
    if (!v.is_number() || v.is_reference()) return std::nullopt;
    r[i] = static_cast<float>(v.number());
  }
  return r;
}

void page_checks(Walk& w, const Object& page, std::size_t n) {
  // Anchors count pages from 0 in 16 bits while the location text keeps the full number. Page 3
  // gives 2; a number that wraps to 0, such as 65536, stays at 0, since subtracting 1 would give
  // 65535.
  const auto wrapped = static_cast<std::uint16_t>(n);
  const PdfAnchor page_anchor{static_cast<std::uint16_t>(wrapped == 0 ? 0 : wrapped - 1), std::nullopt};
  walk_additional_actions(w, page, fmt::format("Page {}", n), page_anchor);
  const Object annots = page.get("Annots");
  if (!annots.is_array()) return;
  const std::size_t count = annots.array_size();
  // Every element that is, or refers to, a dictionary is examined, numbered
  // by its position in the array.
  for (std::size_t i = 0; i < count && !w.budget_reported; ++i) {
    const Object annot = annots.array_item(i);
    // An element that is no dictionary is passed over before the visit is counted, so it costs
    // nothing, yet the numbering still includes it.
    if (!annot.is_dictionary() || !w.visit()) continue;
    const std::string location = fmt::format("Page {} annot {}", n, i + 1);
    const PdfAnchor anchor{page_anchor.page, annotation_rect(annot)};
    if (annot.has("A")) walk_pdf_action(w, annot.get("A"), location, anchor, 0);
    walk_additional_actions(w, annot, location, anchor);
  }
}

// The pages in page-tree order, depth first, each node once; interior
// nodes hold a /Kids array and are not typed /Page.
void walk_pages(Walk& w, const Object& pages_root) {
  struct Item {
    Object node;
    std::size_t depth;
  };
  // An explicit stack replaces recursion, so the depth of the page tree does not use up the call
  // stack.
  std::vector<Item> stack{{pages_root, 0}};
  // Covers the whole walk and not just the current path, so a page listed twice is numbered and
  // checked once and a loop in the tree ends.
  std::set<reader::ObjectId> seen;
  std::size_t n = 0;
  while (!stack.empty() && !w.budget_reported) {
    Item item = std::move(stack.back());
    stack.pop_back();
    if (!item.node.is_dictionary()) continue;
    // Repeats are dropped before the visit is counted. A direct node has no id and passes, bounded
    // by depth and budget.
    if (auto id = item.node.id(); id && !seen.insert(*id).second) continue;
    if (!w.within_depth(item.depth) || !w.visit()) continue;
    const Object kids = item.node.get("Kids");
    const Object type = item.node.get("Type");
    if (kids.is_array() && !(type.is_name() && type.name() == "Page")) {
      const std::size_t k = kids.array_size();
      // Pushed last to first, because the stack hands out the newest item first: with three kids
      // the indexes go in as 2, 1, 0 and come out as 0, 1, 2. The loop form also handles zero kids
      // with an unsigned index.
      for (std::size_t i = k; i-- > 0;) stack.push_back({kids.array_item(i), item.depth + 1});
      continue;
    }
    // Leaves alone raise the counter, and it rises before use, so the first page is "Page 1".
    page_checks(w, item.node, ++n);
  }
}

}  // namespace

// Runs from the outer step to the inner cause, as in "parse PDF: load PDF (qpdf): " followed by
// the reader's own text.
std::string PdfScanError::joined() const {
  std::string out;
  for (const auto& c : chain) {
    if (!out.empty()) out += ": ";
    out += c;
  }
  return out;
}

// Measures nesting on the raw bytes without parsing, so it can run before the reader. Dictionaries
// and arrays share one counter: "<</A[<</B 1>>]>>" counts 1, 2, 3 and returns 3. p is the
// position, d the current depth and m the greatest so far.
std::size_t pdf_nesting_depth(Bytes pdf) {
  const std::string_view b(reinterpret_cast<const char*>(pdf.data()), pdf.size());
  std::size_t p = 0, d = 0, m = 0;
  while (p < b.size()) {
    const std::size_t left = b.size() - p;
    const char c = b[p];
    // The first byte is tested before a keyword is compared.
    if (c == 'e' && left >= 9 && b.compare(p, 9, "endstream") == 0) {
      // Skipped as one word; stepping through it byte by byte would reach its tail "stream" and
      // take that for the start of a stream.
      p += 9;
      continue;
    }
    // Stream bodies are jumped over, because brackets in binary or compressed data say nothing
    // about object nesting.
    if (c == 's' && left >= 6 && b.compare(p, 6, "stream") == 0) {
      if (left - 6 < 9) break;
      const std::size_t end = b.find("endstream", p + 6);
      if (end == std::string_view::npos) break;
      p = end + 9;
      continue;
    }
    if (c == '<' && left >= 2 && b[p + 1] == '<') {
      m = std::max(m, ++d);
      p += 2;
    } else if (c == '>' && left >= 2 && b[p + 1] == '>') {
      // A closer without an opener is ignored, since the unsigned depth would wrap from 0 to a
      // huge value.
      if (d > 0) --d;
      p += 2;
    } else if (c == '[') {
      m = std::max(m, ++d);
      ++p;
    } else if (c == ']') {
      if (d > 0) --d;
      ++p;
    } else {
      ++p;
    }
  }
  return m;
}

std::string decode_pdf_text(std::string_view bytes) {
  if (bytes.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    const bool be = b0 == 0xFE && b1 == 0xFF;
    const bool le = b0 == 0xFF && b1 == 0xFE;
    if (be || le) {
      std::u16string units;
      units.reserve((bytes.size() - 2) / 2);
      // A single byte left at the end is dropped. FE FF 00 41 and FF FE 41 00 both give the unit
      // 0x0041, the letter A.
      for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
        const auto hi = static_cast<unsigned char>(bytes[be ? i : i + 1]);
        const auto lo = static_cast<unsigned char>(bytes[be ? i + 1 : i]);
        units.push_back(static_cast<char16_t>((hi << 8) | lo));
      }
      return platform::utf16_to_utf8(units);
    }
  }
  return platform::sanitize_utf8(bytes);
}

// Tests the start of the text or a part of it, not the whole, so what follows in a chain counts
// too: "Catalog /OpenAction → next" and "Page 2 annot 1 /AA /E" are both automatic, "Page 2 annot
// 1" is not.
bool is_auto_trigger_location(std::string_view location) {
  return location.starts_with("Catalog /OpenAction") || location.starts_with("Catalog /AA") ||
         location.find(" /AA /") != std::string_view::npos;
}

std::string javascript_detail(std::string_view script) {
  std::string preview;
  std::size_t chars = 0, printable = 0;
  for (std::size_t i = 0; i < script.size();) {
    std::size_t len = 1;
    const char32_t cp = uicore::decode_utf8_at(script, i, len);
    // The preview takes the first 200 characters, but the loop runs to the end of the script
    // because the full count appears in the note and decides on the ellipsis.
    if (chars < 200) {
      if (cp == '\t' || cp == '\n' || cp == '\r' || (cp >= 0x20 && cp <= 0x7E)) {
        preview += static_cast<char>(cp);
        ++printable;
      } else {
        preview += "\u00b7";
      }
    }
    ++chars;
    i += len;
  }
  if (chars > 200) preview += "\u2026";
  const std::size_t examined = std::min<std::size_t>(chars, 200);
  // The note needs at least 21 characters, of which fewer than half of those previewed are
  // printable. With 100 characters, 50 printable give 100 >= 100 and the plain preview; 49 give 98
  // and the note.
  if (chars < 21 || printable * 2 >= examined) return preview;
  return fmt::format("(binary content, ~{} chars; not human-readable)\n{}", chars, preview);
}

std::expected<std::vector<ThreatFindingItem>, PdfScanError> scan_pdf_threats(Bytes pdf) {
  const std::size_t depth = pdf_nesting_depth(pdf);
  // Must stay ahead of the load below: a file nested too deeply is refused before the reader sees
  // it.
  if (depth > kMaxNestingDepth) {
    return std::unexpected(PdfScanError{
        {"parse PDF", fmt::format("this file nests arrays or dictionaries {} deep, and this refuses to parse past {}. "
                                  "Parsing it would end the process rather than fail",
                                  depth, kMaxNestingDepth)}});
  }
  std::vector<ThreatFindingItem> out;
  // The reader's exceptions on hostile bytes are caught here and below;
  // none of them writes a crash report.
  auto scanned = office_threat::guarded_parse("PDF object", [&]() -> std::optional<PdfScanError> {
    reader::Document doc;
    std::string error;
    switch (doc.load(pdf.data(), pdf.size(), error)) {
      case reader::LoadStatus::PasswordFailed:
        return PdfScanError{{"parse PDF", std::string(kDecryptContext), error}};
      case reader::LoadStatus::Failed:
        return PdfScanError{{"parse PDF", fmt::format("load PDF ({})", reader::Document::name()), error}};
      case reader::LoadStatus::Ok: break;
    }
    // The findings vector lives outside the lambda, so what the walk has added remains when the
    // lambda is left by an exception.
    Walk w{doc, out};
    const Object trailer = doc.trailer();
    const Object root = trailer.get("Root");
    // A failure in the middle of the walk keeps the findings made so far and adds a coverage
    // warning, where a failed load returns an error for the file.
    try {
      if (root.is_reference() && root.is_dictionary()) catalog_checks(w, root);
      if (!w.budget_reported) walk_pages(w, root.get("Pages"));
    } catch (const std::exception& e) {
      out.push_back(threat_findings::new_warning(
          kCoverageTitle, "whole file",
          fmt::format("the reader failed while walking the document ({}) - the rest was NOT examined", e.what()),
          {kCoverageLine}));
    }
    return std::nullopt;
  });
  // Two layers are unpacked here. No outer value means the guarded call itself failed, which
  // becomes a warning beside the findings; an inner value is a load error and replaces the result;
  // an empty inner value is a finished walk.
  if (!scanned) {
    out.push_back(threat_findings::new_warning(kCoverageTitle, "whole file", scanned.error(), {kCoverageLine}));
  } else if (*scanned) {
    return std::unexpected(std::move(**scanned));
  }
  // Worst first, which relies on the enum giving worse severities greater values, then by title.
  // Findings equal in both keep the order of the walk because the sort is stable.
  std::stable_sort(out.begin(), out.end(), [](const ThreatFindingItem& a, const ThreatFindingItem& b) {
    if (a.severity != b.severity) return a.severity > b.severity;
    return a.title < b.title;
  });
  return out;
}

}  // namespace halvoren::pdf_threat
