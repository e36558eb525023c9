// The grading of one PDF JavaScript text: the names of the viewer's
// scripting interfaces that reach the network, the disk, the printer or the
// user, and the marks of hidden payloads. The script is never run or parsed;
// each recognised pattern adds one fixed line, the worst sets the severity.
#include <array>

#include "lib/uicore/helpers.hpp"
#include "lib/uicore/translate.hpp"
#include "src/pdf_threat/pdf_threat.hpp"

namespace halvoren::pdf_threat {

using uicore::translatable;

namespace {

// One line per row of the table, in row order.
constexpr std::array<std::string_view, 27> kLines = {
    translatable("app.launchURL: opens a web URL in the operator's browser. Legitimate for documentation links; the favourite phishing trick in malicious PDFs because the URL can be picked at runtime and is invisible until the script fires."),
    translatable("getURL: fetches a remote URL from the PDF (often used to load an external image or beacon). Lets a script call home when the document opens."),
    translatable("submitForm: sends every form field's value to a remote URL. Legitimate for online forms; abused to exfiltrate whatever the operator typed into a fake-form PDF."),
    translatable("SOAP.*: low-level SOAP/HTTP calls from inside the PDF. Almost never legitimate in modern documents; classic exfiltration / command-and-control vehicle."),
    translatable("Net.HTTP / Net.streamFromString: explicit network I/O. There is no benign reason for a PDF to do its own HTTP requests."),
    translatable("XMLHTTPRequest: AJAX-style network request from the PDF. Same risk profile as SOAP / Net.HTTP."),
    translatable("mailDoc / mailForm: emails the entire document (or just the form data) to a recipient the script chooses. Used both for benign 'submit by email' workflows and for silent exfiltration of filled forms."),
    translatable("Collab.collectEmailInfo: harvests email-address-like text from the host system. No legitimate use case in untrusted PDFs; presence is a strong attribution signal."),
    translatable("importDataObject / exportDataObject: reads or writes files on the operator's local disk via the PDF's embedded-file API. Filesystem I/O from inside a viewer is treated as external."),
    translatable("eval(): runs a string as JavaScript at runtime. Whatever the rest of the script does, eval lets it construct any other call (including network ones) from data. Standard obfuscation primitive."),
    translatable("util.printf: format-string primitive that historically allowed remote code execution in Adobe Reader (CVE-2008-2992). Modern Reader patched it but its presence in a PDF is a red flag."),
    translatable("Collab.getIcon* / getIconFromRelativePath: historical exploit primitive. Modern viewers blocked it, but malware analysts still use its presence as an attribution signal."),
    translatable("unescape(): pre-eval decoder commonly paired with hex-escaped payloads. Almost always means the script is hiding what it really runs."),
    translatable("Many hex / unicode escape sequences: the script body looks like obfuscated bytes (shellcode-style payload or hidden URL)."),
    translatable("this.print with bSilent:true or bUI:false: would print without showing the dialog. A legitimate PDF wouldn't bypass the user's print confirmation."),
    translatable("this.print: opens the print dialog. Common in fillable forms ('print after fill') and benign by itself, but the operator should be aware their printer is about to be prompted."),
    translatable("saveAs: writes a copy of the document to a path the script chooses. Modern viewers prompt for the destination, but the operator should know a save is being requested."),
    translatable("app.execMenuItem: triggers any built-in Acrobat menu command (Save, Print, Close, etc.) without going through its UI. Used legitimately by some workflows; abused to chain destructive operations."),
    translatable("app.openDoc: opens another PDF in the same viewer instance. Lets a script chain into a second document the operator didn't pick."),
    translatable("getDataObjectContents: reads the bytes of a file embedded inside this PDF. Not external by itself, but combined with a network call becomes an exfiltration channel."),
    translatable("Identity.* (corporation, name, email, loginName): reads metadata Acrobat stores about the operator. Legitimate for auto-filling 'submitted by' fields; abused to fingerprint the recipient."),
    translatable("xfa.* access: XFA (XML Forms Architecture) scripting. The XFA stack itself is deprecated in modern viewers and has a long exploit history; presence in untrusted PDFs is worth scrutiny."),
    translatable("setField: writes values into form fields without operator input. Legitimate for cascading form logic; abused to pre-fill hidden fields the operator submits later."),
    translatable("app.alert: pops a dialog the script controls. Phishing PDFs use it to imitate Adobe / OS prompts; benign forms use it for validation messages."),
    translatable("getField: reads a form field's value. Read-only operation, stays inside the document."),
    translatable("util.printd: formats a date for display. Pure formatting, no side effects."),
    translatable("event.value: form-field validation reading the value the user typed. No external effect."),

};

// Stands in when no row of the table matched, so a verdict carries at least one line even for an
// empty or unknown script.
constexpr std::string_view kNoMatchLine = translatable(
    "JavaScript present with no recognised API patterns. The body may still do something useful or harmful; inspect "
    "the source manually via the JavaScript Inspector panel.");

// Spelled in lower case because they are compared with the lower-cased script. Matching is by
// plain substring, so each accepted spacing around the colon is listed on its own.
constexpr std::array<std::string_view, 6> kSilentPrintOptions = {"bsilent:true", "bsilent: true", "bsilent : true",
                                                                 "bui:false",    "bui: false",    "bui : false"};

// What a matched row does to the severity: Critical sets it outright, AtLeastWarning lifts Info to
// Warning and leaves anything higher alone, Unchanged adds the line without touching it.
enum class Effect { Critical, AtLeastWarning, Unchanged };

// A case-sensitive substring test; check_pdf_javascript passes lower-cased text, so the parts it
// looks for must be lower case too.
bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Counts matches that do not overlap, since the search resumes behind each one: "aaaa" holds "aa"
// twice. The part must not be empty, or the position would not advance and the loop would not end.
std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t p = text.find(part); p != std::string_view::npos; p = text.find(part, p + part.size())) ++n;
  return n;
}

// The dot counts as part of a name, so a member call such as obj.eval( is not taken for the bare
// function.
bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// "eval(" at the start of the text or after a byte that cannot end a name.
bool has_bare_eval(std::string_view text) {
  // A rejected hit moves the search on by one byte instead of ending it. In "medieval(x); eval(y)"
  // the first hit follows an 'i' and is passed over, the second follows a space and returns true.
  for (std::size_t p = text.find("eval("); p != std::string_view::npos; p = text.find("eval(", p + 1)) {
    if (p == 0 || !is_word_byte(text[p - 1])) return true;
  }
  return false;
}

// An option counts only when it stands near the call: the search covers at most 300 bytes from the
// first this.print, so the same words far away in the script do not mark the print as silent.
bool has_silent_print(std::string_view text) {
  const std::size_t at = text.find("this.print");
  if (at == std::string_view::npos) return false;
  // Clamped to the text for short scripts. The loop below then moves the end back while it points
  // at a UTF-8 continuation byte (10xxxxxx), so the window does not cut a character in half.
  std::size_t end = std::min(text.size(), at + 300);
  while (end > at && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  const std::string_view window = text.substr(at, end - at);
  for (auto o : kSilentPrintOptions) {
    if (has(window, o)) return true;
  }
  return false;
}

}  // namespace

JavaScriptVerdict check_pdf_javascript(std::string_view script) {
  // Lower-casing once lets each test below use a lower-case part whatever case the script uses, so
  // app.launchURL is found as app.launchurl.
  const std::string t = uicore::unicode_lower(script);
  JavaScriptVerdict v;
  // Row numbers start at 1 and index kLines with row - 1, so a row added to or moved in the table
  // needs the calls below changed with it. Severity never drops: a Critical from row 10 stays when
  // row 24 matches later.
  auto apply = [&](bool matched, std::size_t row, Effect e) {
    if (!matched) return;
    v.lines.emplace_back(kLines[row - 1]);
    if (e == Effect::Critical) {
      v.severity = ThreatSeverity::Critical;
    } else if (e == Effect::AtLeastWarning && v.severity == ThreatSeverity::Info) {
      v.severity = ThreatSeverity::Warning;
    }
  };
  apply(has(t, "app.launchurl"), 1, Effect::Critical);
  apply(has(t, "geturl("), 2, Effect::Critical);
  apply(has(t, "submitform"), 3, Effect::Critical);
  apply(has(t, "soap."), 4, Effect::Critical);
  apply(has(t, "net.http") || has(t, "net.streamfromstring"), 5, Effect::Critical);
  apply(has(t, "xmlhttp") || has(t, "xmlhttprequest"), 6, Effect::Critical);
  apply(has(t, "maildoc") || has(t, "mailform"), 7, Effect::Critical);
  apply(has(t, "collab.collectemail"), 8, Effect::Critical);
  apply(has(t, "importdataobject") || has(t, "exportdataobject"), 9, Effect::Critical);
  apply(has_bare_eval(t), 10, Effect::Critical);
  // One letter separates this row from row 26: util.printf is graded Critical, while util.printd
  // leaves the severity as it is.
  apply(has(t, "util.printf"), 11, Effect::Critical);
  apply(has(t, "collab.geticon"), 12, Effect::Critical);
  apply(has(t, "unescape("), 13, Effect::Critical);
  apply(count_of(t, "\\x") >= 4 || count_of(t, "\\u00") >= 8, 14, Effect::Critical);
  // Worked out once because it chooses between rows 15 and 16, of which at most one is reported.
  // Row 16 also needs the opening bracket directly after the name.
  const bool silent = has_silent_print(t);
  apply(silent, 15, Effect::AtLeastWarning);
  apply(!silent && has(t, "this.print("), 16, Effect::AtLeastWarning);
  apply(has(t, "saveas"), 17, Effect::AtLeastWarning);
  apply(has(t, "app.execmenuitem"), 18, Effect::AtLeastWarning);
  apply(has(t, "app.opendoc"), 19, Effect::AtLeastWarning);
  apply(has(t, "getdataobjectcontents"), 20, Effect::AtLeastWarning);
  apply(has(t, "identity."), 21, Effect::AtLeastWarning);
  apply(has(t, "xfa."), 22, Effect::AtLeastWarning);
  apply(has(t, "setfield"), 23, Effect::AtLeastWarning);
  apply(has(t, "app.alert"), 24, Effect::AtLeastWarning);
  // The three rows from here on add their line without raising the severity. They still count as a
  // match, so a script with nothing but getField does not get the fallback line.
  apply(has(t, "getfield"), 25, Effect::Unchanged);
  apply(has(t, "util.printd"), 26, Effect::Unchanged);
  apply(has(t, "event.value"), 27, Effect::Unchanged);
  // The calls above run in row order, so the lines come out in table order and not in the order of
  // the script.
  if (v.lines.empty()) v.lines.emplace_back(kNoMatchLine);
  return v;
}

}  // namespace halvoren::pdf_threat
