#pragma once
// The program registered for PDF files and the hand-off of a PDF copy to
// it. The desktop answers which application opens application/pdf
// (`xdg-mime query default application/pdf`, by absolute path); its
// desktop entry names the program and its display name. A handler is
// trusted only when its file name carries the trusted viewer's fragment
// and its signature verifies for the expected publisher; this platform
// cannot verify a signature, so no handler is ever trusted here and the
// check window always shows.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::attachments {

// The trusted PDF viewer: a sandboxed reader without scripts or network.
inline constexpr std::string_view kTrustedPdfViewerFragment = "halvoren-pdf-viewer";
inline constexpr std::string_view kTrustedPdfViewerPublisher = "Halvoren";

struct PdfHandlerInfo {
  std::string exe_name_lower;  // the program's file name, A-Z lower-cased; empty when unknown
  std::string signature_text;  // the signature verdict's text; empty when not checked
  std::optional<std::filesystem::path> exe_path;
  std::optional<std::string> display_name;  // the entry's Name, else its GenericName (trimmed)
  bool is_trusted = false;
  bool operator==(const PdfHandlerInfo&) const = default;
};

// What a desktop entry says of its program ([Desktop Entry] group only,
// keys without a locale).
struct DesktopEntry {
  std::string name, generic_name, exec, try_exec;
};
std::optional<DesktopEntry> parse_desktop_entry(std::string_view text);
// The program of an Exec line: its first word, quotes removed ("" when
// there is none).
std::string exec_program(std::string_view exec);

// Where the desktop entries live: $XDG_DATA_HOME (else ~/.local/share),
// then each of $XDG_DATA_DIRS (else /usr/local/share and /usr/share), each
// with "applications".
std::vector<std::filesystem::path> application_dirs();

// The handler named by desktop entry `desktop_id` ("foo.desktop"), found in
// the first of `dirs` that holds it. An id that is not a plain
// "*.desktop" file name, or that no folder holds, gives no handler.
PdfHandlerInfo pdf_handler_from_entry(std::string_view desktop_id, const std::vector<std::filesystem::path>& dirs);

// Asks the desktop (`xdg_mime`, absolute) for the default application of
// application/pdf and reads its entry. Blocks for the child process (at
// most 20 seconds): call it on a job.
PdfHandlerInfo find_pdf_handler(const std::filesystem::path& xdg_mime = "/usr/bin/xdg-mime");

// "halvoren-pst-" and the attachment's name made safe for a file name.
std::string pdf_copy_name(std::string_view attachment_name);

// Hands the file to the desktop's opener as one argument (no command
// interpreter sees it); does not wait. A path that is not valid UTF-8 is
// refused with "PDF path is not valid UTF-16 / UTF-8".
std::expected<void, std::string> open_pdf_externally(const std::filesystem::path& path);

}  // namespace halvoren::attachments
