/*
 * Decides what kind of mail file a path holds from its leading bytes, for names whose extension
 * does not settle it. sniff_file_content reads the prefix and hands it to content_kind_of_head,
 * which tries fixed signatures first and the header-block test last. A ZIP signature stays
 * undecided there, so the sniffer opens the archive itself when its caller allows that. No state
 * is kept between calls.
 */
#include "src/loose/content_route.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "lib/uicore/translate.hpp"
#include "src/loose/evidence_io.hpp"
#include "src/loose/olm.hpp"

namespace halvoren::loose {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_zip(std::span<const std::uint8_t> head) {
  return head.size() >= 4 && head[0] == 'P' && head[1] == 'K' && head[2] == 3 && head[3] == 4;
}

}  // namespace

bool routes_by_content(std::string_view extension) {
  return extension != "pst" && extension != "ost" && extension != "olm" && extension != "msg" && extension != "eml";
}

bool looks_like_header_block(std::string_view head) {
  std::size_t pos = 0;
  int fields = 0;
  bool known = false;
  while (pos < head.size()) {
    std::size_t eol = head.find('\n', pos);
    const bool last = eol == std::string_view::npos;
    std::string_view line = head.substr(pos, last ? std::string_view::npos : eol - pos);
    pos = last ? head.size() : eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the end of the header block
    if (line.front() == ' ' || line.front() == '\t') {
      // A continuation line needs a field to continue, so indented text at the start is no header
      // block.
      if (fields == 0) return false;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      // The prefix can cut a field name in half: "From: a", a newline, then "Subj" still counts as
      // a header block with one field.
      if (last) break;  // the bytes end inside this line
      return false;
    }
    // Space is refused as well as control and non-ASCII bytes, so a prose line such as "See also:
    // x" ends the test.
    for (char c : line.substr(0, colon))
      if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127) return false;
    static constexpr std::string_view kFields[] = {"from", "to", "subject", "date", "message-id",
                                                   "received", "return-path", "mime-version"};
    const std::string name = lower(line.substr(0, colon));
    if (std::find(std::begin(kFields), std::end(kFields), name) != std::end(kFields)) known = true;
    ++fields;
  }
  // Well-formed fields alone are not enough: "note: milk" gives one field but no known name, so
  // the result is false.
  return fields > 0 && known;
}

ContentKind content_kind_of_head(std::span<const std::uint8_t> head) {
  static constexpr std::uint8_t kCompound[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (head.empty()) return ContentKind::Empty;
  if (head.size() >= 4 && head[0] == '!' && head[1] == 'B' && head[2] == 'D' && head[3] == 'N') return ContentKind::PstOrOst;
  if (head.size() >= 8 && std::equal(kCompound, kCompound + 8, head.begin())) return ContentKind::Msg;
  std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  // A byte-order mark in front of the header block.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (looks_like_header_block(text)) return ContentKind::Eml;
  return ContentKind::Unknown;
}

ContentKind sniff_file_content(const std::filesystem::path& path, bool with_archives) {
  auto prefix = read_evidence_prefix(path, kContentSniffBytes);
  if (!prefix) return ContentKind::Unknown;
  // No bytes from a file of non-zero size says nothing about its content, so that is Unknown, not
  // Empty.
  if (prefix->bytes.empty()) return prefix->file_size == 0 ? ContentKind::Empty : ContentKind::Unknown;
  const ContentKind kind = content_kind_of_head(prefix->bytes);
  if (kind != ContentKind::Unknown || !with_archives || !is_zip(prefix->bytes)) return kind;
  auto index = olm_open_archive(path);
  // Opening as an archive is not proof enough; at least one folder or calendar must be found.
  if (index && (!index->folders.empty() || !index->calendars.empty())) return ContentKind::Olm;
  return ContentKind::Unknown;
}

std::string opened_by_content_text(const std::string& extension) {
  const std::string ext = extension.empty() ? std::string(uicore::translate("(none)")) : "." + extension;
  return uicore::translate_fill("Opened by content: the extension says {ext}", {{"ext", ext}});
}

}  // namespace halvoren::loose
