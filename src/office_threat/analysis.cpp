/*
 * Sniffs the kind of one attachment's bytes, compares it with the kind its name implies, looks for
 * a PDF that is also a ZIP, and then branches on the sniffed kind. The inspectors it calls append
 * to one shared findings list and may return a note saying why they could not go on. List and note
 * together decide the outcome: no note means examined, a note beside findings becomes one more
 * warning, and a note alone leaves the attachment unexamined. One AttachmentBudget is made per
 * call and handed down through nested archives.
 */
#include "src/office_threat/analysis.hpp"

#include <fmt/format.h>

#include "lib/uicore/translate.hpp"
#include "src/office_threat/other_kinds.hpp"
#include "src/office_threat/script_checks.hpp"
#include "src/office_threat/triage.hpp"

namespace halvoren::office_threat {

using threat_findings::new_finding;
using threat_findings::new_warning;
using uicore::translatable;

namespace {

// Exact comparison against the table, so the extension has to arrive in lower case and without its
// dot. One that is not listed gives nullopt, which the caller takes as no expectation and not as a
// mismatch.
std::optional<ContentKind> implied_kind(std::string_view ext) {
  using K = ContentKind;
  // The container is what gets compared, so many extensions share a kind: a jar renamed to docx
  // still agrees (both Zip), while a docx whose bytes are OleCompound does not.
  static constexpr std::pair<std::string_view, ContentKind> kImplied[] = {
      {"doc", K::OleCompound},  {"dot", K::OleCompound},  {"xls", K::OleCompound}, {"xlt", K::OleCompound},
      {"xla", K::OleCompound},  {"ppt", K::OleCompound},  {"pps", K::OleCompound}, {"pot", K::OleCompound},
      {"msg", K::OleCompound},  {"docx", K::Zip},         {"docm", K::Zip},        {"dotx", K::Zip},
      {"dotm", K::Zip},         {"xlsx", K::Zip},         {"xlsm", K::Zip},        {"xltx", K::Zip},
      {"xltm", K::Zip},         {"xlam", K::Zip},         {"pptx", K::Zip},        {"pptm", K::Zip},
      {"ppsm", K::Zip},         {"potx", K::Zip},         {"potm", K::Zip},        {"zip", K::Zip},
      {"jar", K::Zip},          {"rar", K::Rar},          {"7z", K::Archive7z},    {"iso", K::Iso9660},
      {"vhd", K::Vhd},          {"vhdx", K::Vhdx},        {"exe", K::Executable},  {"dll", K::Executable},
      {"scr", K::Executable},   {"cpl", K::Executable},   {"pdf", K::Pdf},
  };
  for (const auto& [e, k] : kImplied) {
    if (e == ext) return k;
  }
  return std::nullopt;
}

}  // namespace

std::string first_bytes_hex(Bytes bytes) {
  std::string s;
  for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) {
    // The space goes before each byte but the first, so empty input gives an empty string and
    // nothing trails.
    if (i > 0) s += ' ';
    s += fmt::format("{:02x}", bytes[i]);
  }
  return s;
}

AnalysisOutcome analyse_attachment_bytes(std::string_view name, Bytes bytes) {
  AnalysisOutcome result;
  if (bytes.empty()) {
    result.reason = "attachment has zero bytes - there was nothing to examine";
    return result;
  }
  const ContentKind kind = sniff_content_kind(bytes);
  const auto ext = attachment_extension(name);
  Findings& findings = result.findings;
  const std::string who(name);
  // Both sides must be known before they can contradict each other. A name ending in .pdf on bytes
  // sniffed as Executable gives this finding, and the switch below then adds the executable one.
  if (kind != ContentKind::Unknown && ext) {
    if (auto implied = implied_kind(*ext); implied && *implied != kind) {
      findings.push_back(new_finding(
          translatable("Content does not match extension"), ThreatSeverity::Critical, who,
          fmt::format("named .{} (which implies {}) but the bytes are {}", *ext, content_kind_name(*implied), with_article(content_kind_name(kind))),
          {translatable("the extension is what the recipient sees and the content is what runs"),
           translatable("a deliberate mismatch is disguise, not a mislabelled export")}));
    }
  }
  // The sniffed kind names a single format, so both markers are searched for separately. The size
  // guards are the lengths of the two signatures, five bytes for the PDF one and four for the ZIP
  // one.
  const bool pdf = bytes.size() >= 5 && has_pdf_marker(bytes, 4096);
  const bool zip = bytes.size() >= 4 && has_zip_local_header(bytes, 4096);
  if (pdf && zip) {
    findings.push_back(new_finding(
        translatable("Polyglot file"), ThreatSeverity::Critical, who,
        "the first 4 KB contain both a PDF header (%PDF-) and a ZIP local file header",
        {translatable("one file that two different applications each parse as their own format"),
         translatable("used to slip past a gateway that only inspects the format it detected first")}));
  }
  AttachmentBudget budget;
  Note reason;
  switch (kind) {
    case ContentKind::OleCompound: reason = walk_compound_file(bytes, "", findings); break;
    case ContentKind::Zip: reason = inspect_zip_container(bytes, 0, budget, findings); break;
    case ContentKind::Archive7z: reason = inspect_7z_archive(bytes, 0, budget, findings); break;
    case ContentKind::Gzip: reason = inspect_gzip_stream(bytes, 0, budget, findings); break;
    case ContentKind::Zstd: reason = inspect_zstd_stream(bytes, 0, budget, findings); break;
    case ContentKind::Tar: reason = walk_tar_members(bytes, "tar", 0, budget, findings); break;
    case ContentKind::Rar:
    case ContentKind::Bzip2:
    case ContentKind::Xz:
    case ContentKind::Cabinet:
      // No reason is set here, so the outcome counts as examined and this warning carries the news
      // that the contents were not.
      findings.push_back(no_unpacker_finding(kind));
      break;
    case ContentKind::Iso9660:
    case ContentKind::Vhd:
    case ContentKind::Vhdx: inspect_disk_image(bytes, content_kind_name(kind), findings); break;
    case ContentKind::Executable:
      findings.push_back(new_finding(
          translatable("Executable attachment"), ThreatSeverity::Critical, who,
          "the attachment itself is a Windows executable image (MZ/PE header)",
          {translatable("runs native code on a double-click - no document, no macro prompt in the way"),
           translatable("most mail gateways strip these, so one that arrived intact is worth explaining")}));
      break;
    case ContentKind::Pdf:
      // A polyglot sniffed as PDF is opened through its ZIP side, so its members are inspected; a
      // plain PDF only yields a reason.
      if (pdf && zip) {
        reason = inspect_zip_container(bytes, 0, budget, findings);
      } else {
        reason = "this attachment is a PDF; it belongs to the PDF analyser and was NOT examined here";
      }
      break;
    case ContentKind::Unknown:
      // Without a signature only the name is left to go by. The first branch that fits wins:
      // script, program, disk image, and last a reason that quotes the leading bytes.
      if (ext && is_script_extension(*ext)) {
        check_script_content(name, bytes, "whole file", findings);
      } else if (ext && is_executable_extension(*ext)) {
        // A program known by its name (an .hta, a .pif of no known format):
        // Windows runs it by that name.
        findings.push_back(executable_by_name_finding(name, *ext));
        // An HTML application is run by its name but consists of script, so its text gets the
        // script checks too.
        if (*ext == "hta") check_script_content(name, bytes, "whole file", findings);
      } else if (ext && (*ext == "img" || *ext == "iso" || *ext == "vhd" || *ext == "vhdx")) {
        inspect_disk_image(bytes, "disk image (format not identified)", findings);
      } else {
        reason = fmt::format("no recognised container signature in the first bytes ({}) - the attachment could NOT be examined",
                             first_bytes_hex(bytes));
      }
      break;
  }
  // A finding inside a nested archive names the whole chain, from this
  // attachment down.
  for (auto& f : findings)
    if (f.location.find("\u203a") != std::string::npos) f.location = chained_location(who, f.location);
  if (!reason) {
    result.examined = true;
    return result;
  }
  // A reason alone would drop what was already found, so it joins the list as a warning. A plain
  // PDF named .zip ends here, with its mismatch finding followed by this one.
  if (!findings.empty()) {
    findings.push_back(new_warning(translatable("Container NOT fully examined"), who, *reason,
                                   {translatable("the findings above are partial"),
                                    translatable("the rest of this attachment was NOT examined and is NOT a clean result")}));
    result.examined = true;
    return result;
  }
  result.reason = std::move(*reason);
  return result;
}

}  // namespace halvoren::office_threat
