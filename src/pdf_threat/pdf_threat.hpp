#pragma once
// The static threat scan of one PDF file: where it can act on its own or
// reach outside itself (open action, additional actions, page and
// annotation actions, document JavaScript, XFA forms, embedded files).
// Nothing is rendered, run or followed; the reader (qpdf, kept out of this
// header) only parses, with the empty user password tried on an encrypted
// file. Findings in a page carry its index and, for an annotation, its
// rectangle.
//
//   auto r = pdf_threat::scan_pdf_threats(bytes);
//   if (!r) skip_reason = r.error().joined();   // "parse PDF: load PDF (qpdf): ..."
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/threat_findings/findings.hpp"

namespace halvoren::pdf_threat {

using threat_findings::PdfAnchor;
using threat_findings::ThreatFindingItem;
using threat_findings::ThreatSeverity;
using Bytes = std::span<const std::uint8_t>;

inline constexpr std::size_t kMaxNestingDepth = 64;              // arrays and dictionaries
inline constexpr std::size_t kJavaScriptStreamLimit = 16777216;  // 16 MiB of decoded script
inline constexpr std::size_t kWalkDepthLimit = 64;               // /Next chains, name-tree /Kids, page tree
inline constexpr std::size_t kWalkVisitLimit = 20000;            // actions, annotations and tree nodes per file

// Why a file could not be examined: context texts, outermost first
// ("parse PDF", then the cause, then the reader's own text).
struct PdfScanError {
  std::vector<std::string> chain;
  // The chain on one line, joined by ": ".
  std::string joined() const;
};

// The findings, sorted by severity (highest first), then title; findings
// equal in both keep the order they were found in. An empty list means
// only that no check found an indicator.
std::expected<std::vector<ThreatFindingItem>, PdfScanError> scan_pdf_threats(Bytes pdf);

// The deepest nesting of "[" and "<<" outside stream bodies (strings,
// comments and names are not recognised). One pass, no allocation.
std::size_t pdf_nesting_depth(Bytes pdf);

// PDF string bytes as text: FE FF UTF-16BE, FF FE UTF-16LE (odd last byte
// ignored, unpaired surrogates U+FFFD), anything else UTF-8 with invalid
// sequences replaced.
std::string decode_pdf_text(std::string_view bytes);

// Whether an action at this location fires without a click (document open
// action and additional actions, page and annotation additional actions).
bool is_auto_trigger_location(std::string_view location);

// The "JavaScript" finding's detail: a preview of the first 200 characters
// (others than tab, LF, CR, space and printable ASCII shown as U+00B7, "…"
// after a longer text), behind "(binary content, ~{n} chars; not
// human-readable)" when fewer than half of them are printable.
std::string javascript_detail(std::string_view script);

// The grading of one script text: severity and explanation lines, one per
// recognised interface or payload mark, never an empty list.
struct JavaScriptVerdict {
  ThreatSeverity severity = ThreatSeverity::Info;
  std::vector<std::string> lines;
};
JavaScriptVerdict check_pdf_javascript(std::string_view script);

// Risk labels of one URL (scheme, hidden host, IP host, shortener, mixed
// scripts, punycode, brand impersonation, low-reputation TLD, sign-in
// path), in a fixed order, at most one of each.
std::vector<std::string> classify_pdf_url(std::string_view url);
// The severity of a list of labels (the auto-fire line may stand first).
ThreatSeverity url_label_severity(const std::vector<std::string>& labels);

// The data lists of the URL labels (url_lists.cpp).
struct BrandEntry {
  std::string_view label;
  std::span<const std::string_view> keywords;
  std::span<const std::string_view> canonical_domains;
};
std::span<const std::string_view> url_shortener_hosts();
std::span<const BrandEntry> brand_table();
std::span<const std::string_view> low_reputation_tlds();
std::span<const std::string_view> credential_portal_words();

}  // namespace halvoren::pdf_threat
