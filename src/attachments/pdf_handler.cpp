/*
 * Finds out which program the desktop opens PDFs with, names the copies made of PDF attachments
 * and opens a PDF. find_pdf_handler asks xdg-mime for the default entry's id, and
 * pdf_handler_from_entry looks that id up in the application directories, parses the entry and
 * derives the program, its name and whether it is trusted. The result only describes the handler:
 * open_pdf_externally leaves the choice of program to the desktop.
 */
#include "src/attachments/pdf_handler.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <variant>

#include "lib/integrity/authenticode.hpp"
#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/platform/utf.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/text_util.hpp"

namespace halvoren::attachments {

namespace fs = std::filesystem;

namespace {

// A desktop entry is a small text file; anything larger is not one.
constexpr std::size_t kEntryLimit = 256 * 1024;

std::optional<std::string> read_small_file(const fs::path& p) {
  std::error_code ec;
  // The error-code overloads report failure without throwing; directories, pipes and missing files
  // all end here.
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  const auto size = fs::file_size(p, ec);
  if (ec || size > kEntryLimit) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(size));
  // The file may have shrunk since its size was taken, so the text is cut to what was really read.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  // A relative value is treated as unset, as the XDG base directory rules ask.
  if (!v || !*v || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

// A bare program name of an Exec line, where the system keeps programs
// (display only: the handler is started through the desktop opener).
std::optional<fs::path> program_path(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.front() == '/') return fs::path(program);
  if (program.find('/') != std::string::npos) return fs::path(program);
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
    if (auto p = platform::system_tool_path(program, dir)) return p;
  // A program found in none of these directories keeps its bare name, so none is returned only for
  // an empty name.
  return fs::path(program);
}

}  // namespace

std::optional<DesktopEntry> parse_desktop_entry(std::string_view text) {
  DesktopEntry e;
  bool in_group = false, seen = false;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Other groups, such as "[Desktop Action new-window]", have a Name and Exec of their own
      // that must not be taken for the application's; their lines are skipped.
      in_group = line == "[Desktop Entry]";
      seen = seen || in_group;
      continue;
    }
    if (!in_group) continue;
    // Only the first '=' splits the line: "Exec=viewer --mode=pdf %f" gives the value "viewer
    // --mode=pdf %f".
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = uicore::trim_unicode(line.substr(0, eq));
    const std::string value(uicore::trim_unicode(line.substr(eq + 1)));
    // The first value of a key counts; localised keys (Name[de]) are not these.
    if (key == "Name" && e.name.empty()) e.name = value;
    else if (key == "GenericName" && e.generic_name.empty()) e.generic_name = value;
    else if (key == "Exec" && e.exec.empty()) e.exec = value;
    else if (key == "TryExec" && e.try_exec.empty()) e.try_exec = value;
  }
  // Tells a file that is no desktop entry from an entry whose keys are all missing; the caller
  // goes on searching after the former.
  if (!seen) return std::nullopt;
  return e;
}

// Takes the first word of an Exec value and drops the arguments: `viewer %U` gives viewer, and
// `"/opt/My Viewer/view" %f` gives /opt/My Viewer/view. A quoted word without its closing quote
// runs to the end of the value.
std::string exec_program(std::string_view exec) {
  exec = uicore::trim_unicode(exec);
  std::string out;
  if (exec.empty()) return out;
  if (exec.front() == '"') {
    // A quoted word: \" \` \$ \\ stand for the character.
    for (std::size_t i = 1; i < exec.size(); ++i) {
      if (exec[i] == '\\' && i + 1 < exec.size()) {
        out += exec[++i];
        continue;
      }
      if (exec[i] == '"') break;
      out += exec[i];
    }
    return out;
  }
  const std::size_t end = exec.find_first_of(" \t");
  return std::string(exec.substr(0, end));
}

// The order is the precedence: the user's own directory comes first, so an entry there hides one
// of the same id in the system directories.
std::vector<fs::path> application_dirs() {
  std::vector<fs::path> dirs;
  if (auto home = absolute_env("XDG_DATA_HOME")) dirs.push_back(*home / "applications");
  else if (auto h = absolute_env("HOME")) dirs.push_back(*h / ".local" / "share" / "applications");
  const char* list = std::getenv("XDG_DATA_DIRS");
  std::string_view rest = list && *list ? std::string_view(list) : std::string_view("/usr/local/share:/usr/share");
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view one = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // Empty and relative items are dropped: "/a::b:/c" gives /a/applications and /c/applications.
    if (!one.empty() && one.front() == '/') dirs.push_back(fs::path(std::string(one)) / "applications");
  }
  return dirs;
}

PdfHandlerInfo pdf_handler_from_entry(std::string_view id, const std::vector<fs::path>& dirs) {
  PdfHandlerInfo info;
  id = uicore::trim_unicode(id);
  // ".desktop" alone has 8 characters, so something must stand before it. With no slash, no NUL
  // and no leading dot, the id remains a plain file name inside the directories searched.
  if (id.size() <= 8 || !id.ends_with(".desktop") || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos || id.front() == '.')
    return info;
  std::optional<DesktopEntry> entry;
  for (const fs::path& dir : dirs) {
    // An id "vendor-app.desktop" may also live as "vendor/app.desktop".
    std::vector<fs::path> candidates{dir / std::string(id)};
    // Only the first dash is turned into a directory: "a-b-c.desktop" is also tried as
    // "a/b-c.desktop", but not as "a/b/c.desktop".
    if (const std::size_t dash = id.find('-'); dash != std::string_view::npos && dash > 0)
      candidates.push_back(dir / std::string(id.substr(0, dash)) / std::string(id.substr(dash + 1)));
    for (const fs::path& c : candidates)
      if (auto text = read_small_file(c)) {
        // A file that does not parse as an entry does not end the search; the next candidate or
        // directory is tried.
        entry = parse_desktop_entry(*text);
        if (entry) break;
      }
    if (entry) break;
  }
  if (!entry) return info;
  info.exe_path = program_path(exec_program(entry->exec));
  // TryExec is used only when Exec names no program.
  if (!info.exe_path) info.exe_path = program_path(exec_program(entry->try_exec));
  if (!entry->name.empty()) info.display_name = entry->name;
  else if (!entry->generic_name.empty()) info.display_name = entry->generic_name;
  if (info.exe_path) {
    const std::string file = info.exe_path->filename().string();
    // A file name that is not valid UTF-8 leaves exe_name_lower empty, which also skips the
    // signature check below.
    if (platform::is_valid_utf8(file)) info.exe_name_lower = lower_ascii(file);
  }
  // Only a program that claims to be the trusted viewer has its signature
  // checked; any verdict but a verified one by the publisher leaves it
  // untrusted.
  if (!info.exe_name_lower.empty() && info.exe_name_lower.find(kTrustedPdfViewerFragment) != std::string::npos) {
    const integrity::SignatureVerdict v = integrity::verify_authenticode_file(info.exe_path->string());
    // The report text is set for whatever verdict came back, so it can be shown for an untrusted
    // program too.
    info.signature_text = integrity::signature_report_text(v);
    const auto* s = std::get_if<integrity::SignatureSigned>(&v);
    // Trust takes both a signed verdict and a matching publisher; the file name alone only leads
    // to the check.
    info.is_trusted = s && integrity::publisher_matches(s->subject, kTrustedPdfViewerPublisher);
  }
  return info;
}

PdfHandlerInfo find_pdf_handler(const fs::path& xdg_mime) {
  platform::ProcessSpec spec;
  spec.program = xdg_mime;
  spec.args = {"query", "default", "application/pdf"};
  spec.capture_stderr = false;
  spec.timeout = std::chrono::seconds(20);  // a shell script: slow on a busy machine
  auto r = platform::run_process(spec);
  // When the query does not start or does not succeed, the result is an empty info, the same as
  // for an unknown id.
  if (!r || !r->success()) return {};
  std::string_view out = r->stdout_text;
  // Only the first line is the id. The view points into `r`, which therefore has to outlive the
  // call below.
  out = out.substr(0, out.find('\n'));
  return pdf_handler_from_entry(out, application_dirs());
}

std::string pdf_copy_name(std::string_view attachment_name) {
  // Control characters go too (a file name is shown and passed on), and a
  // name is kept below the file system's 255 bytes, cut between characters.
  std::string name = uicore::sanitize_file_name_strict(attachment_name);
  if (name.size() > 200) {
    // If a three-byte character fills bytes 199 to 201, byte 200 is a continuation byte, so the
    // cut moves back to 199 and drops the whole character. With the 13-byte prefix the result has
    // at most 213 bytes.
    std::size_t n = 200;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    name.resize(n);
  }
  return "halvoren-pst-" + name;
}

std::expected<void, std::string> open_pdf_externally(const fs::path& path) {
  if (!platform::is_valid_utf8(path.string())) return std::unexpected(std::string("PDF path is not valid UTF-16 / UTF-8"));
  auto r = platform::open_with_default_app(path);
  if (!r) return std::unexpected(r.error().text);
  return {};
}

}  // namespace halvoren::attachments
