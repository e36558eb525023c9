#pragma once
// The live records of a threat scan. Every check reports what it found as a
// `ThreatFindingItem`; the scan job ties each one to its message (and, for
// an attachment, to the attachment) as a `ScanFinding`, records what it
// could not examine as a `ScanSkip`, and hands the whole `ThreatScanResults`
// to the shell. The checkpoint keeps the stored form of the same records.
//
// Texts are English as the check made them; the window passes the title,
// the detail and the explanation lines through the translation lookup, the
// CSV export writes them unchanged.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::threat_findings {

// Ordered by number; Critical is the highest.
enum class ThreatSeverity : std::uint8_t { Info = 0, Warning = 1, Critical = 2 };

// "info", "warning", "critical" (the CSV export's words).
std::string_view severity_word(ThreatSeverity s);
// A stored number back to a severity: 1 Warning, 2 Critical, any other Info.
ThreatSeverity severity_from_number(std::uint8_t n);

struct PdfAnchor {
  std::uint16_t page = 0;
  std::optional<std::array<float, 4>> rect_pt;
};

struct ThreatFindingItem {
  std::string title;
  ThreatSeverity severity = ThreatSeverity::Info;
  std::string location;
  std::string detail;
  std::vector<std::string> explanation;
  std::optional<PdfAnchor> anchor;
};

// One finding with the message (and attachment) it came from.
// `filename` is the attachment's output name, or "(message)" for a finding
// of the message itself. `attachment_id` is the attachment-table row id in
// an archive scan, or the attachment's position in a loose message; absent
// for message findings and for records saved before the id was kept.
struct ScanFinding {
  std::string message_label;
  std::uint32_t node_id = 0;
  std::string filename;
  ThreatFindingItem item;
  std::optional<std::uint32_t> attachment_id;
};

struct ScanSkip {
  std::string message_label;
  std::uint32_t node_id = 0;
  std::string filename;
  std::string reason;
  std::optional<std::uint32_t> attachment_id;
};

// Every attachment of a scanned message ends in exactly one of three
// states: examined (a check read it to its end: `examined`), partly
// examined (a check ran but did not read it to its end, or one of its
// checks could not run: `partly_examined`), or not examined (one or more
// skips carrying its attachment id, with the reason; "no check for this
// kind" when no check applies to it).
struct ThreatScanResults {
  std::vector<ScanFinding> findings;
  std::vector<ScanSkip> skips;
  // Attachments a check read to their end (empty lists of findings
  // included).
  std::uint64_t examined = 0;
  // Messages whose sender and authentication headers were analysed, and
  // HTML bodies the body scan read to their end: the message-level checks'
  // own items.
  std::uint64_t headers_examined = 0;
  std::uint64_t bodies_examined = 0;
  // Attachments and HTML bodies a check ran on without reading them to
  // their end (`is_partial_finding` holds for one of their findings).
  std::uint64_t partly_examined = 0;
  std::uint64_t bodies_partly = 0;
};

// Every item a check read to its end: headers, HTML bodies and
// attachments.
std::uint64_t items_examined(const ThreatScanResults& results);

// Attachments not examined: the distinct (message, attachment id) pairs of
// the skips that carry an attachment id.
std::uint64_t attachments_not_examined(const ThreatScanResults& results);
// Every item not examined: those attachments, plus each skip of a message,
// a folder or a body (a skip without an attachment id).
std::uint64_t items_not_examined(const ThreatScanResults& results);

// The counts of THREAT_SCAN_COMPLETE and THREAT_SCAN_REUSED: "examined={}
// partly={} unexamined={} findings={} headers={} bodies={} attachments={}
// attachments_partly={} attachments_unexamined={}" (examined: every item
// read to its end; partly: attachments and bodies read part-way;
// unexamined: `items_not_examined`).
std::string coverage_custody_detail(const ThreatScanResults& results);

// A finding without an anchor; the explanation lines are fixed texts.
ThreatFindingItem new_finding(std::string_view title, ThreatSeverity severity, std::string location,
                              std::string detail, std::initializer_list<std::string_view> lines);
// The same with the severity fixed at Warning.
ThreatFindingItem new_warning(std::string_view title, std::string location, std::string detail,
                              std::initializer_list<std::string_view> lines);

// Display order: stably by severity, highest first, then by filename in
// ascending byte order; the findings of one attachment keep their order.
void sort_for_display(std::vector<ScanFinding>& findings);

// The flag of every finding that says a limit stopped the reading of an
// attachment part-way.
inline constexpr std::string_view kPartlyExaminedLine =
    "a scanning limit was reached, so this attachment was only PARTIALLY examined";

// The one rule for "not read to its end": the finding carries
// `kPartlyExaminedLine`, or its title says so (NOT EXAMINED, PARTLY, NOT
// fully examined, ENDED EARLY) or names a stop of its own (a decompression
// stopped at its budget, an encrypted member, a structure or a member count
// the walk stopped at, a body too large to read whole).
bool is_partial_finding(const ThreatFindingItem& item);

// Attachments and HTML bodies read only part-way (`partly_examined` plus
// `bodies_partly`).
std::size_t partly_examined_count(const ThreatScanResults& results);

// Counted again from the findings by `is_partial_finding` (each
// attachment once): for results saved before the partly examined ones were
// counted apart.
std::size_t partly_examined_from_findings(const ThreatScanResults& results);

// "{e} item(s) examined · {c} critical, {w} warning, {i} info" ({e} every
// item, with " ({h} message header(s), {b} HTML body(ies), {a}
// attachment(s))" after "examined" when a message-level check counted),
// followed by
// " · {p} PARTLY EXAMINED (only what the limits allowed was read)" when some
// attachments or bodies were read part-way, and " · {u} NOT EXAMINED (see
// below - these are not clean results)" with `items_not_examined` when
// there are skips. One line, never
// translated (it fills "Threat scan: {p0}").
std::string threat_scan_summary(const ThreatScanResults& results);

// Whether a record belongs to one attachment of a message: the same node id
// and, when both sides carry an attachment id, the same id; else the same
// filename.
bool same_attachment(std::uint32_t node_id, const std::optional<std::uint32_t>& attachment_id,
                     std::string_view filename, std::uint32_t other_node,
                     const std::optional<std::uint32_t>& other_id, std::string_view other_filename);

// The findings of one attachment, in result order.
std::vector<const ScanFinding*> findings_for_attachment(const ThreatScanResults& results,
                                                        std::uint32_t node_id,
                                                        const std::optional<std::uint32_t>& attachment_id,
                                                        std::string_view filename);

}  // namespace halvoren::threat_findings
