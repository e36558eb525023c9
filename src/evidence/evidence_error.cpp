/*
 * Turns an evidence error, which is a kind plus named text values, into the sentence the examiner
 * reads. evidence_error_text switches on the kind, fetches the values that kind uses by name and
 * fills them into a translated template. Lookups go through placeholder_value, where a missing
 * name reads as an empty string, so an incomplete error still gives a text and never fails. Some
 * kinds build an inner phrase first and place it in an outer sentence.
 */
#include "src/evidence/evidence_error.hpp"

#include <charconv>
#include <optional>

namespace halvoren::evidence {
namespace {

// The node database's structure names, in the examiner's language.
std::string structure_text(std::string_view name) {
  // The names stay in English here because they are compared with the English name the error
  // carries; only the one that matches is translated.
  static constexpr std::string_view kNames[] = {
      uicore::translatable("header"), uicore::translatable("page"), uicore::translatable("block"),
      uicore::translatable("data tree"), uicore::translatable("sub-node tree")};
  // The match is exact, including case and the hyphen in "sub-node tree".
  for (const std::string_view n : kNames)
    if (n == name) return std::string(uicore::translate(n));
  // A name outside the table is shown as it came, so the sentence still says which structure was
  // meant.
  return std::string(name);
}

}  // namespace

EvidenceError evidence_error(EvidenceErrorKind kind, uicore::Placeholders values) {
  return EvidenceError{kind, std::move(values)};
}

std::string placeholder_value(const uicore::Placeholders& values, std::string_view name) {
  // The first entry wins if a name occurs twice.
  for (const auto& [k, v] : values)
    if (k == name) return v;
  // An absent name and a name with an empty value look the same to callers; the extension and
  // reader-text cases below test for empty on that basis.
  return {};
}

std::string evidence_error_value(const EvidenceError& e, std::string_view name) { return placeholder_value(e.values, name); }

std::string evidence_error_text(const EvidenceError& e) {
  using uicore::translate_fill;
  // There is no default branch: each kind returns from its own case, and the empty string after
  // the switch is left for a value outside the enum.
  switch (e.kind) {
    case EvidenceErrorKind::UnsupportedType: {
      std::string ext = evidence_error_value(e, "ext");
      // The template supplies the dot, so the value must come without one: "pdf" is shown as
      // ".pdf". An empty extension is replaced by a word, or the sentence would show a bare dot.
      if (ext.empty()) ext = std::string(uicore::translate("(none)"));
      return translate_fill("Unsupported file type: .{p0} - expected .pst, .ost, .olm, .msg, or .eml", {{"p0", ext}});
    }
    case EvidenceErrorKind::EmptyFile:
      return std::string(uicore::translate("empty file (0 bytes)"));
    case EvidenceErrorKind::CannotOpen:
      return translate_fill("Cannot open {p0}: {p1}",
                            {{"p0", evidence_error_value(e, "path")}, {"p1", evidence_error_value(e, "reason")}});
    case EvidenceErrorKind::CannotOpenSeeReport:
      return translate_fill(
          "Cannot open {p0} - see the REPORT UNSUPPORTED FILE TO HALVOREN window for diagnosis, workaround, "
          "and one-click sample submission.",
          {{"p0", evidence_error_value(e, "path")}});
    case EvidenceErrorKind::Locked:
      return translate_fill(
          "Cannot open {p0} - the file is locked or in use by another process, usually Outlook with this PST "
          "open. Close Outlook, or copy the file and open the copy (which also preserves the original).",
          {{"p0", evidence_error_value(e, "path")}});
    case EvidenceErrorKind::FolderEnumFailed:
      return translate_fill("folder enum failed: {e}", {{"e", evidence_error_value(e, "reason")}});
    case EvidenceErrorKind::SourceHashFailed:
      return translate_fill("source hash failed: {e}", {{"e", evidence_error_value(e, "reason")}});
    case EvidenceErrorKind::IndexPagesSkipped:
      return translate_fill(
          "WARNING: {skipped} B-tree page(s) were unreadable and skipped - enumeration is PARTIAL; see the "
          "diagnostics pane.",
          {{"skipped", evidence_error_value(e, "skipped")}});
    case EvidenceErrorKind::EvidenceChanged:
      return std::string(uicore::translate("The evidence file changed while it was open."));
    case EvidenceErrorKind::PstFileEnds: {
      // The structure's name is the node database's English one; it is
      // translated here, with the sentence around it.
      const std::string structure = evidence_error_value(e, "structure");
      // A structure that starts at or after the end is not "inside" it.
      const auto number = [](const std::string& text) -> std::optional<std::uint64_t> {
        std::uint64_t v = 0;
        // from_chars does not accept a 0x prefix even in base 16, so the prefix is recognised and
        // stepped over by hand: "0x1F" is parsed from "1F" and gives 31.
        const bool hex = text.starts_with("0x") || text.starts_with("0X");
        const char* first = text.data() + (hex ? 2 : 0);
        const auto [end, ec] = std::from_chars(first, text.data() + text.size(), v, hex ? 16 : 10);
        // The whole text has to be a number. "12 bytes" stops early, a bare "0x" has no digits and
        // a value above 64 bits is out of range; each gives no number.
        if (ec != std::errc() || end != text.data() + text.size() || first == end) return std::nullopt;
        return v;
      };
      // The numbers only choose the wording; the sentence shows the original texts. With n "4096",
      // an offset of "0x1000" equals the size and is reported as past the end, while "0xFFF" is
      // 4095 and is reported as inside. If either text does not parse, the "inside" wording is
      // used.
      const auto n = number(evidence_error_value(e, "n")), at = number(evidence_error_value(e, "offset"));
      const std::string reason = translate_fill(
          n && at && *at >= *n ? uicore::translatable("the file ends at byte {n}, before {structure} at {offset}, which lies past its end")
                               : uicore::translatable("the file ends at byte {n}, inside {structure} at {offset}"),
          {{"n", evidence_error_value(e, "n")},
           {"structure", structure_text(structure)},
           {"offset", evidence_error_value(e, "offset")}});
      // The reason is already translated and filled, so it goes in as a plain value of the outer
      // sentence.
      return translate_fill("Cannot open {p0}: {p1}", {{"p0", evidence_error_value(e, "path")}, {"p1", reason}});
    }
    case EvidenceErrorKind::NotAPstFile:
      return translate_fill(
          "Cannot open {p0}: {p1}",
          {{"p0", evidence_error_value(e, "path")},
           {"p1", std::string(uicore::translate("not a PST or OST file: it does not begin with \"!BDN\""))}});
    case EvidenceErrorKind::NotCompoundFile:
      return "not a compound file: " + evidence_error_value(e, "reason");
    case EvidenceErrorKind::DamagedMsg:
      // The phrase is the compound-file reader's English one; it is
      // translated here, with the sentence around it.
      // Its values fill the phrase's own placeholders ("the file ends at
      // {size} bytes, ...").
      return translate_fill("damaged MSG: {what}",
                            {{"what", uicore::translate_fill(evidence_error_value(e, "what"), e.values)}});
    // Any cause other than "checksum", a missing one included, gets the wording about a field's
    // value.
    case EvidenceErrorKind::DamagedHeader: {
      // The examiner's words first; the header field and its value on a
      // line of their own below.
      const std::string cause(uicore::translate(
          evidence_error_value(e, "cause") == "checksum"
              ? uicore::translatable("The file's header is damaged (its checksum does not match).")
              : uicore::translatable("The file's header is damaged (a field holds a value the format does not allow).")));
      return translate_fill("Cannot open {p0}: {p1}", {{"p0", evidence_error_value(e, "path")}, {"p1", cause}}) + "\n" +
             translate_fill("Header field {field}: {value}",
                            {{"field", evidence_error_value(e, "field")}, {"value", evidence_error_value(e, "value")}});
    }
    case EvidenceErrorKind::NotOutlookMessage:
      return std::string(uicore::translate("This compound file is not an Outlook message."));
    // Both kinds share one rule: "text" is returned if it is not empty, otherwise "reason".
    // Neither is translated here, so the result is empty when both are.
    case EvidenceErrorKind::DialogFailed:
    case EvidenceErrorKind::ReaderFailed:
      return evidence_error_value(e, "text").empty() ? evidence_error_value(e, "reason")
                                                     : evidence_error_value(e, "text");
  }
  return {};
}

}  // namespace halvoren::evidence
