/*
 * Opens ZIP, gzip, Zstandard and tar data, scans disk images as raw bytes, and appends what it
 * sees to one shared findings list. Members that can be read go through name and content checks
 * and then to inspect_nested_member, which sniffs them and calls the inspector for their kind one
 * level deeper; this recursion is bounded by depth. Each ZIP or tar walk has a read budget of its
 * own, while the AttachmentBudget is shared by the gzip and zstd decoding at all levels. A
 * returned note tells the caller why a container could not be examined.
 */
#include "src/office_threat/containers.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "lib/uicore/translate.hpp"
#include "src/attachments/gzip_inflate.hpp"
#include "src/attachments/tar_reader.hpp"
#include "src/office_threat/script_checks.hpp"
#include "src/office_threat/stream_decoders.hpp"
#include "src/office_threat/triage.hpp"
#include "src/office_threat/zip_reader.hpp"

namespace halvoren::office_threat {

using threat_findings::new_finding;
using threat_findings::new_warning;
using uicore::translatable;

namespace {

constexpr std::string_view kPartlyLine = translatable("a scanning limit was reached, so this attachment was only PARTIALLY examined");
constexpr std::string_view kCoverLine = translatable("the items reported cover the part that was read and nothing beyond it");
// Stops the build if this wording and the shared one in threat_findings drift apart.
static_assert(kPartlyLine == threat_findings::kPartlyExaminedLine);
constexpr std::string_view kNotCleanLine = translatable("its contents were NOT examined - this is not a clean result");

constexpr std::uint64_t kMiB = 1048576;

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (s.starts_with(p)) return true;
  }
  return false;
}

// OleCompound is left out, and callers that want it test for it beside this function. Kinds listed
// here without a case of their own in inspect_nested_member (Rar, Bzip2, Xz, Cabinet) land in its
// default, which reports that there is no unpacker.
bool is_nested_container(ContentKind k) {
  switch (k) {
    case ContentKind::Zip:
    case ContentKind::Rar:
    case ContentKind::Archive7z:
    case ContentKind::Iso9660:
    case ContentKind::Gzip:
    case ContentKind::Bzip2:
    case ContentKind::Xz:
    case ContentKind::Zstd:
    case ContentKind::Tar:
    case ContentKind::Cabinet: return true;
    default: return false;
  }
}

}  // namespace

// The location is the generic "whole file", which chained_location replaces with the member's name
// when the archive was found inside another.
ThreatFindingItem no_unpacker_finding(ContentKind kind) {
  return new_warning(
      translatable("Archive contents NOT EXAMINED"), "whole file",
      fmt::format("identified as {} from its signature, but this build cannot enumerate its members. Its CONTENTS WERE NOT EXAMINED - this is an unexamined result, NOT a clean one.",
                  with_article(content_kind_name(kind))),
      {translatable("no unpacker for this format is linked into the viewer"),
       translatable("open it in an isolated environment if the message context warrants it")});
}

namespace {

// What came out of a gzip or Zstandard stream, examined the same way.
Note examine_stream_output(Bytes output, bool gzip, unsigned depth, AttachmentBudget& budget, Findings& out) {
  const ContentKind kind = sniff_content_kind(output);
  const std::string_view where = gzip ? "gzip member" : "zstd frame";
  // The tar is walked at the same depth as the stream around it, so a .tar.gz uses up one nesting
  // level and not two. Its note is passed straight on to the caller.
  if (kind == ContentKind::Tar) return walk_tar_members(output, gzip ? "gzip -> tar" : "zstd -> tar", depth, budget, out);
  // Unknown output gets no identification finding, but it still goes through the embedded-object
  // check below.
  if (kind != ContentKind::Unknown) {
    out.push_back(new_finding(translatable("Compressed payload identified"), ThreatSeverity::Info, std::string(where),
                              fmt::format("the {} contains {}", gzip ? "gzip stream" : "zstd frame", with_article(content_kind_name(kind))), {}));
  }
  check_embedded_object(output, where, out);
  // A container inside the stream (a .zip.gz) is opened like any member.
  if (is_nested_container(kind) || kind == ContentKind::OleCompound) inspect_nested_member(output, where, depth, budget, out);
  return std::nullopt;
}

ThreatFindingItem stream_bomb(bool gzip, std::uint64_t n, std::uint64_t limit) {
  // A lower bound, worked out from the limit because the decoder stopped there: 65536 compressed
  // bytes against a limit of 67108864 give 1024, reported as at least 1024:1. An input larger than
  // the limit gives 0, and an empty one counts as 1 to avoid dividing by zero.
  const std::uint64_t ratio = n > limit ? 0 : limit / std::max<std::uint64_t>(n, 1);
  // Rounded down to whole MiB. The gzip and zstd inspectors refuse to start with less than 1 MiB
  // left, so the text does not say 0.
  const std::uint64_t mib = limit / kMiB;
  if (gzip) {
    return new_finding(
        translatable("Decompression bomb suspected"), ThreatSeverity::Critical, "whole file",
        fmt::format("{} compressed bytes expanded past the {} MiB inspection limit (at least {}:1, and it had not finished). Decompression was STOPPED, so whatever lies past that point was NOT examined.",
                    n, mib, ratio),
        {translatable("a ratio this high is not a document - it is either a bomb or a disk image somebody compressed"),
         translatable("do not unpack it on a workstation; the classic form is 42 KB reaching petabytes")});
  }
  return new_finding(
      translatable("Decompression bomb suspected"), ThreatSeverity::Critical, "whole file",
      fmt::format("{} compressed bytes expanded past the {} MiB inspection limit (at least {}:1). Decompression was STOPPED and the remainder was NOT examined.",
                  n, mib, ratio),
      {translatable("zstd reaches very high ratios cheaply, which is what makes it a good bomb")});
}

constexpr std::string_view kBudgetSpent = "the 64 MiB decompression budget is spent";

}  // namespace

// Catches the Windows forms that a test for '/' and '../' misses: a leading backslash, '..\'
// anywhere, or a drive letter. "C:x" matches, while "ab:c" does not because the colon must be the
// second character.
bool windows_traversal(std::string_view name) {
  if (name.starts_with('\\') || name.find("..\\") != std::string_view::npos) return true;
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  return name.size() >= 2 && letter(name[0]) && name[1] == ':';
}

ThreatFindingItem partly_read_finding(std::string_view title, std::string location, std::uint64_t read,
                                      std::optional<std::uint64_t> declared, std::uint64_t limit) {
  // Without a declared size the text just says "its bytes". `limit` should be the bound in force
  // at the read, which may be a nearly spent budget and not the fixed per-member limit.
  const std::string size = declared ? fmt::format("its {} declared bytes", *declared) : std::string("its bytes");
  return new_warning(title, std::move(location),
                     fmt::format("only the first {} of {} were read (the scan reads at most {} bytes of one member or "
                                 "stream); the rest was NOT examined",
                                 read, size, limit),
                     {kPartlyLine, kCoverLine});
}

namespace {

// A member larger than this many times its compressed size is no document.
constexpr std::uint64_t kBombRatio = 1000;

// What the central directory declares, judged before anything is read: a
// member that would inflate past any real document, or members that
// together declare more than the scan reads of one archive.
void check_declared_sizes(const ZipArchive& zip, Findings& out) {
  // The worst_ values all describe one member, the one with the highest ratio and the first of
  // them on a tie, so the numbers quoted in the finding belong together.
  std::uint64_t total = 0, bombs = 0, worst_ratio = 0, worst_size = 0, worst_packed = 0;
  std::string worst;
  for (const ZipEntry& e : zip.entries()) {
    if (e.directory) continue;
    // The sizes come from the archive itself, so the sum saturates at UINT64_MAX. A wrapped total
    // could fall below the budget and suppress the warning.
    total = e.uncompressed_size > UINT64_MAX - total ? UINT64_MAX : total + e.uncompressed_size;
    // Method 0 is stored without compression and has no ratio to judge. A member of at most 1000
    // bytes cannot exceed 1000:1 even when packed into a single byte.
    if (e.method == 0 || e.uncompressed_size <= kBombRatio) continue;
    // Whole-number division: 10,000,000 bytes from 5,000 give 2000 and count as a bomb, while
    // 1,000,999 from 1,000 give 1000 and do not, since the ratio has to be above the limit. A
    // compressed size of 0 is taken as 1.
    const std::uint64_t ratio = e.uncompressed_size / std::max<std::uint64_t>(e.compressed_size, 1);
    if (ratio <= kBombRatio) continue;
    ++bombs;
    if (ratio > worst_ratio) {
      worst_ratio = ratio;
      worst_size = e.uncompressed_size;
      worst_packed = e.compressed_size;
      worst = display_safe_text(e.name);
    }
  }
  // The bomb finding already states the total, so the budget warning is kept for archives without
  // such a member.
  if (bombs > 0) {
    out.push_back(new_finding(
        translatable("Decompression bomb suspected"), ThreatSeverity::Critical, "whole file",
        fmt::format("{} member(s) declare more than {} times their compressed size - '{}' declares {} bytes from {} "
                    "({}:1); the members declare {} bytes in all. Only what the read limits allow was decompressed, "
                    "so whatever lies past that was NOT examined.",
                    bombs, kBombRatio, worst, worst_size, worst_packed, worst_ratio, total),
        {translatable("a ratio this high is not a document - it is either a bomb or a disk image somebody compressed"),
         translatable("do not unpack it on a workstation; the classic form is 42 KB reaching petabytes")}));
  } else if (total > kArchiveReadBudget) {
    out.push_back(new_warning(
        translatable("Declared size EXCEEDS the read budget"), "whole file",
        fmt::format("the members declare {} bytes in all, more than the {}-byte read budget of one archive; what lies "
                    "past the budget and the per-member limit was NOT examined",
                    total, kArchiveReadBudget),
        {kPartlyLine, kCoverLine}));
  }
}

bool begins_mz(Bytes b) { return b.size() >= 2 && b[0] == 'M' && b[1] == 'Z'; }

}  // namespace

std::string chained_location(std::string_view member, std::string_view inner) {
  if (inner.empty() || inner == "whole file" || inner == "whole archive") return std::string(member);
  if (inner.starts_with(member)) return std::string(inner);  // a tar walk labels its members with the member
  return fmt::format("{} \u203a {}", member, inner);
}

namespace {

}  // namespace

// ---------------------------------------------------------------- ZIP

Note inspect_zip_container(Bytes bytes, unsigned depth, AttachmentBudget& stream_budget, Findings& out) {
  // Two results are nested here: the outer one belongs to guarded_parse, the inner one to
  // ZipArchive::open. Hence two error tests and the double dereference.
  auto opened = guarded_parse("ZIP central directory", [&] { return ZipArchive::open(bytes, kArchiveMemberLimit); });
  if (!opened) return opened.error();
  if (!*opened) return fmt::format("the ZIP central directory could not be read ({}) - contents NOT examined", opened->error());
  const ZipArchive& zip = **opened;
  const std::uint64_t declared = zip.declared_count();
  // Only used for the "N of M" text of the encrypted summary, so that M is the number listed and
  // not the number declared.
  const std::uint64_t enumerated = std::min<std::uint64_t>(declared, kArchiveMemberLimit);
  if (declared > kArchiveMemberLimit) {
    out.push_back(new_warning(
        translatable("Enumeration incomplete"), "whole file",
        fmt::format("the archive declares {} members; only the first {} were enumerated and the rest were NOT examined", declared, kArchiveMemberLimit),
        {kPartlyLine, kCoverLine}));
  }
  check_declared_sizes(zip, out);
  // An Office package (it lists its parts' types) keeps the document
  // wording; members of a plain archive are judged as archive members.
  const bool package = std::any_of(zip.entries().begin(), zip.entries().end(),
                                   [](const ZipEntry& e) { return ascii_lower(e.name) == "[content_types].xml"; });
  // Each ZIP starts with a full budget, nested ones included. Only stream_budget is shared across
  // levels.
  std::uint64_t budget = kArchiveReadBudget;
  std::size_t encrypted = 0;
  for (std::size_t i = 0; i < zip.entries().size(); ++i) {
    const ZipEntry& e = zip.entries()[i];
    // A member without a readable header skips the name checks too, which is why its finding goes
    // by index.
    auto data = zip.locate(i);
    if (!data) {
      out.push_back(new_warning(translatable("Archive member NOT examined"), fmt::format("member #{}", i),
                                fmt::format("the member's header could not be read ({})", data.error()),
                                {translatable("neither its name nor its contents were examined")}));
      continue;
    }
    const std::string display = display_safe_text(e.name);
    // Either separator ends the folder part, since stored names may use backslashes:
    // "docs\a.pdf.exe" gives "a.pdf.exe". `base` is a view into e.name and copies nothing.
    const auto slash = e.name.find_last_of("/\\");
    const std::string_view base = slash == std::string::npos ? std::string_view(e.name) : std::string_view(e.name).substr(slash + 1);
    const std::string lower = ascii_lower(e.name);
    // Searches the raw name, not `display`, for the UTF-8 forms of U+202E, U+202D and U+200F,
    // characters that change the direction in which text is shown.
    if (e.name.find("\u202e") != std::string::npos || e.name.find("\u202d") != std::string::npos ||
        e.name.find("\u200f") != std::string::npos) {
      out.push_back(new_finding(
          translatable("Right-to-left override in name"), ThreatSeverity::Critical, display,
          "the member name contains a Unicode bidirectional override character",
          {translatable("reverses how the rest of the name is DISPLAYED, so the extension the victim reads is not the extension that runs"),
           translatable("the location above shows the raw name with the override made visible")}));
    }
    // The lure test comes first and shuts out the plain extension tests, so a double extension is
    // not reported a second time as an executable or script.
    if (auto lure = double_extension_lure(base)) {
      out.push_back(new_finding(
          translatable("Double extension"), ThreatSeverity::Critical, display,
          fmt::format("name ends .{0}.{1} - it presents as a {0} and runs as a {1}", lure->first, lure->second),
          {translatable("Windows hides known extensions by default, so the recipient sees only the first one"),
           translatable("there is no benign reason to name a file this way")}));
    } else if (auto ext = attachment_extension(base)) {
      if (is_executable_extension(*ext)) {
        out.push_back(new_finding(translatable("Executable in archive"), ThreatSeverity::Critical, display,
                                  fmt::format("archive member with an executable extension (.{})", *ext),
                                  {translatable("runs native code when opened straight out of the archive")}));
      } else if (is_script_extension(*ext)) {
        out.push_back(new_warning(translatable("Script in archive"), display,
                                  fmt::format("archive member with a script extension (.{})", *ext),
                                  {translatable("runs through a Windows-resident interpreter (wscript, powershell, cmd) with no compiler and no signature to check")}));
      }
    }
    // Judged on the text as stored, without resolving the path: a leading slash or backslash, '..'
    // or a colon anywhere is enough. The test for an empty name must stay first because front()
    // needs a character.
    if (!e.name.empty() && (e.name.front() == '/' || e.name.front() == '\\' || e.name.find("..") != std::string::npos ||
                            e.name.find(':') != std::string::npos)) {
      out.push_back(new_warning(
          translatable("Path traversal in member name"), display,
          "the stored path is absolute or contains '..' - extracting it would write outside the target directory",
          {translatable("used to drop a file into Startup or overwrite a system file during extraction"),
           translatable("nothing was extracted here; this is a property of the archive as stored")}));
    }
    // Goes by the part's name alone. Its bytes are scanned for auto-run entry points further down,
    // once they have been read.
    if (is_vba_project_part(e.name)) {
      out.push_back(new_finding(
          translatable("VBA macro project"), ThreatSeverity::Critical, display,
          "the Office package carries a VBA macro project (vbaProject.bin)",
          {translatable("only the macro-enabled formats (.docm/.xlsm/.pptm) are supposed to contain this part - a .docx that does has been renamed"),
           translatable("auto-run entry points found inside it are reported separately")}));
    } else if (starts_with_any(lower, {"word/embeddings/", "xl/embeddings/", "ppt/embeddings/"})) {
      const auto ls = lower.find_last_of("/\\");
      // The prefix that just matched contains a slash, so `ls` points at a real separator and the
      // rest is the bare file name.
      const auto ext = attachment_extension(lower.substr(ls + 1));
      const bool risky = ext && is_executable_or_script_extension(*ext);
      out.push_back(new_finding(
          translatable("Embedded object in Office package"), risky ? ThreatSeverity::Critical : ThreatSeverity::Info, display,
          risky ? "an embedded object with an executable or script extension"
                : "an embedded object (an OLE object stored inside the document)",
          {translatable("embedded objects run when the icon in the document is double-clicked"),
           translatable("the icon's caption in the document has no relation to what the object is")}));
    }
    // Folders have been through the name checks by now; everything after this line needs contents.
    if (e.directory) continue;
    if (e.encrypted) {
      // Counted for the summary after the loop. An encrypted member is not read and so costs no
      // budget.
      ++encrypted;
      out.push_back(new_finding(
          translatable("Encrypted archive member"), ThreatSeverity::Critical, display,
          "this member is password-protected, so ITS CONTENTS COULD NOT BE EXAMINED. A password sent in the covering email defeats every scanner between the sender and the recipient while costing the recipient nothing - that is the point of doing it, and it is not a clean result.",
          {translatable("deliberate evasion of gateway antivirus, which cannot decrypt it either"),
           translatable("the member name above is readable, but nothing inside it was")}));
      continue;
    }
    // Tested when the next readable member comes up, not when the budget runs out. An archive
    // whose last file uses it up exactly therefore gives no warning.
    if (budget == 0) {
      out.push_back(new_warning(
          translatable("Enumeration incomplete"), "whole file",
          fmt::format("the {}-byte read budget was exhausted at member '{}'; this member and those after it were NOT examined", kArchiveReadBudget, display),
          {kPartlyLine, kCoverLine}));
      break;
    }
    if (auto can = zip.can_open(i); !can) {
      out.push_back(new_warning(translatable("Archive member NOT examined"), display,
                                fmt::format("the member could not be opened ({})", can.error()), {kNotCleanLine}));
      continue;
    }
    // The smaller bound caps the read and is kept in a variable, so that partly_read_finding can
    // quote the limit that applied to this member.
    const std::uint64_t limit = std::min(budget, kMemberReadLimit);
    Decoded got = zip.read(*data, e.method, limit);
    if (got.error) {
      out.push_back(new_warning(translatable("Archive member NOT examined"), display,
                                fmt::format("the member could not be decompressed ({})", *got.error), {kNotCleanLine}));
      continue;
    }
    // The budget is unsigned, so the min keeps it from wrapping round if more bytes came back than
    // remained.
    budget -= std::min<std::uint64_t>(budget, got.bytes.size());
    // Not a reason to skip the member: the part that was read still goes through the checks below.
    if (got.over_limit) {
      out.push_back(partly_read_finding(translatable("Archive member PARTLY EXAMINED"), display, got.bytes.size(),
                                        e.uncompressed_size, limit));
    }
    const auto ext = attachment_extension(base);
    // Limited to plain archives. In an Office package, a part that begins with MZ goes to
    // check_embedded_object like the other parts.
    if (!package && begins_mz(got.bytes)) {
      // A program in a plain archive: its executable name was reported
      // above; any other name disguises it.
      if (!ext || !is_executable_extension(*ext)) {
        out.push_back(new_finding(
            translatable("Archive member name and content disagree"), ThreatSeverity::Critical, display,
            fmt::format("the member is named {} but its contents begin with an MZ/PE header - a Windows executable is "
                        "stored inside this archive under another kind of file's name",
                        display),
            {translatable("the extension is what the recipient sees and the content is what runs"),
             translatable("runs native code when opened straight out of the archive")}));
      }
    } else {
      check_embedded_object(got.bytes, display, out);
    }
    // Runs in addition to the branch above, so a script member gets the script checks as well as
    // the embedded-object check.
    if (auto ext = attachment_extension(e.name); ext && is_script_extension(*ext)) {
      check_script_content(e.name, got.bytes, display, out);
    }
    if (is_vba_project_part(e.name)) find_vba_autorun_entry_points(got.bytes, display, out);
    // Parts in the usual Office folders are left to the checks above. A member elsewhere, such as
    // payload.zip at the top level, is sniffed and opened if it is a container.
    if (!starts_with_any(lower, {"word/", "xl/", "ppt/", "docprops/", "_rels/"}) && lower != "[content_types].xml") {
      inspect_nested_member(got.bytes, display, depth, stream_budget, out);
    }
  }
  // One summary on top of the finding per member. Its location "whole archive" turns into the
  // member's name when this ZIP was nested.
  if (encrypted > 0) {
    out.push_back(new_finding(
        translatable("Archive contents NOT EXAMINED"), ThreatSeverity::Critical, "whole archive",
        fmt::format("{} of {} enumerated member(s) are encrypted and their contents were NOT examined. Any 'no threats found' for this attachment covers only the members that were readable.",
                    encrypted, enumerated),
        {translatable("an encrypted attachment plus a password in the message body is the standard way to hand malware through a filtered gateway"),
         translatable("unpack it in an isolated environment with the password from the message")}));
  }
  // Also reached after the budget stopped the loop: the directory could be read, and the gaps are
  // already in `out` as warnings.
  return std::nullopt;
}

// ---------------------------------------------------------------- gzip, zstd

namespace {

// What a gzip or Zstandard decode gave: the bomb or ended-early finding, or
// the reason when nothing came out; then the output is examined.
Note examine_decoded(Decoded r, bool gzip, std::uint64_t n, std::uint64_t limit, unsigned depth, AttachmentBudget& budget,
                     Findings& out) {
  // Charged before the output is examined, so that streams inside it see the reduced amount: with
  // 40 MiB left, an output of 10 MiB leaves 30 MiB for them.
  budget.stream_left -= std::min<std::uint64_t>(budget.stream_left, r.bytes.size());
  // The order of the tests matters. Output cut off at the limit is still examined, empty output
  // returns a reason at once, and an error after some output only adds a warning, so that a usable
  // front part is not thrown away.
  if (r.over_limit) {
    out.push_back(stream_bomb(gzip, n, limit));
  } else if (r.bytes.empty()) {
    if (gzip) {
      return r.error ? fmt::format("gzip stream could not be decompressed ({}) - NOT examined", *r.error)
                     : std::string("gzip stream decompressed to nothing - NOT examined");
    }
    return r.error ? fmt::format("zstd frame decompressed to nothing ({}) - NOT examined", *r.error)
                   : std::string("zstd frame decompressed to nothing - NOT examined");
  } else if (r.error) {
    out.push_back(new_warning(
        translatable("Compressed stream ENDED EARLY"), "whole file",
        fmt::format("decompression failed partway through ({}) after {} bytes. What came before was examined; the rest was NOT.", *r.error, r.bytes.size()),
        {translatable("a truncated or corrupt archive can still carry a complete payload at the front")}));
  }
  return examine_stream_output(r.bytes, gzip, depth, budget, out);
}

}  // namespace

Note inspect_gzip_stream(Bytes bytes, unsigned depth, AttachmentBudget& budget, Findings& out) {
  // With less than 1 MiB left the stream is not started at all, and the reason says that the
  // budget is the cause.
  if (budget.stream_left < kMiB) return std::string(kBudgetSpent);
  // Taken before decoding, because examine_decoded lowers stream_left while the bomb finding must
  // quote the amount in force at the start.
  const std::uint64_t limit = budget.stream_left;
  attachments::CappedInflate r = attachments::inflate_gzip_capped(bytes, limit);
  // The inflater's result is repacked as a Decoded, so that gzip and zstd share the handling of
  // limits, errors and output.
  return examine_decoded(Decoded{std::move(r.bytes), r.over_limit, std::move(r.error)}, true, bytes.size(), limit, depth, budget, out);
}

Note inspect_zstd_stream(Bytes bytes, unsigned depth, AttachmentBudget& budget, Findings& out) {
  // The header is tested before the budget, so damaged data is reported as damaged even when
  // nothing is left to spend. The outer result is guarded_parse's own failure, the inner optional
  // is the header error.
  auto start = guarded_parse("zstd frame", [&] { return zstd_frame_header_error(bytes); });
  if (!start) return start.error();
  if (*start) return fmt::format("zstd frame could not be read ({}) - NOT examined", **start);
  if (budget.stream_left < kMiB) return std::string(kBudgetSpent);
  const std::uint64_t limit = budget.stream_left;
  return examine_decoded(decode_zstd(bytes, limit), false, bytes.size(), limit, depth, budget, out);
}

// ---------------------------------------------------------------- tar

Note walk_tar_members(Bytes bytes, std::string_view label, unsigned depth, AttachmentBudget& stream_budget, Findings& out) {
  // `position` is the offset of the current header. A tar is a run of 512-byte headers, each
  // followed by its member's data padded to full blocks.
  std::uint64_t position = 0, count = 0, budget = kArchiveReadBudget;
  std::vector<std::string> traversal;
  const std::string lab(label);
  while (auto header = attachments::tar_header_at(bytes, position)) {
    const auto h = *header;
    // A block of zeros marks the regular end of a tar. It has to be tested before the magic, or a
    // normal end would be reported as a malformed header.
    if (attachments::tar_zero_block(h)) break;
    // The ustar magic sits at offset 257 of the header. Without it the size field means nothing
    // and the next header cannot be found, so the walk ends here.
    if (std::string_view(reinterpret_cast<const char*>(h.data() + 257), 5) != "ustar") {
      out.push_back(new_warning(
          translatable("Archive structure NOT UNDERSTOOD"), lab,
          fmt::format("the header at offset {} is not a tar header; enumeration stopped after {} member(s) and the remainder was NOT examined", position, count),
          {translatable("a deliberately malformed header is a way to hide members behind a parser")}));
      break;
    }
    const std::string name = attachments::tar_field_text(h.subspan(0, 100));
    const std::string shown = display_safe_text(name);
    // The size is octal text, so "00000001000" means 512 bytes. An unreadable one ends the walk,
    // since it also tells where the next header lies.
    const auto size = attachments::tar_octal(attachments::tar_field_text(h.subspan(124, 12)));
    if (!size) {
      out.push_back(new_warning(translatable("Archive structure NOT UNDERSTOOD"), lab,
                                fmt::format("member {} has an unreadable size field; enumeration stopped", shown), {}));
      break;
    }
    // Counted before the comparison, so the limit itself is still allowed and the member after it
    // stops the walk.
    if (++count > kArchiveMemberLimit) {
      out.push_back(new_finding(
          translatable("Archive member count EXCEEDS LIMIT"), ThreatSeverity::Critical, lab,
          fmt::format("more than {} members; enumeration stopped and the rest were NOT examined", kArchiveMemberLimit),
          {translatable("a tar carries no compression, so a vast member count is how the tar version of a bomb works")}));
      break;
    }
    // Only collected here. One finding after the loop gives the number and the first path, so an
    // archive full of such names does not flood the list.
    if (name.find("../") != std::string::npos || name.starts_with('/') || windows_traversal(name)) traversal.push_back(shown);
    const std::uint64_t take = std::min({*size, budget, kMemberReadLimit});
    const std::uint64_t data_at = position + 512;
    const std::string location = fmt::format("{} / {}", lab, shown);
    // Compares `take`, not the declared size, so a member cut short by a limit is still read if
    // that part lies within the data. Subtracting on the right avoids adding a huge declared size
    // to an offset. Empty members take neither branch.
    if (*size > 0 && take <= bytes.size() - data_at) {
      budget -= take;
      const Bytes member = bytes.subspan(static_cast<std::size_t>(data_at), static_cast<std::size_t>(take));
      // `take` is added back because the budget was reduced just above; the text must name the
      // bound that applied to this read.
      if (take < *size)
        out.push_back(partly_read_finding(translatable("Archive member PARTLY EXAMINED"), location, take, *size,
                                          std::min(budget + take, kMemberReadLimit)));
      check_embedded_object(member, location, out);
      check_archive_member_name(name, member, location, out);
      // Streams nested in the member draw on the shared stream_budget, while `budget` only counts
      // the bytes taken from this tar.
      inspect_nested_member(member, location, depth, stream_budget, out);
    } else if (*size > 0 && *size > bytes.size() - data_at) {
      out.push_back(new_warning(
          translatable("Archive member NOT examined"), location,
          fmt::format("the member's data runs past the end of the archive ({} bytes declared) - its contents were NOT examined", *size),
          {kNotCleanLine}));
    }
    // Steps by the declared size and not by `take`, so a partly read member is still passed over
    // whole. A 700-byte member with its header at 0 fills two data blocks, which puts the next
    // header at 1536.
    const auto next = attachments::tar_next_position(position, *size);
    if (!next) break;
    position = *next;
    // Going on would give take = 0 for each later member, so the walk stops and says how many it
    // reached.
    if (budget == 0) {
      out.push_back(new_warning(
          translatable("Archive contents PARTLY EXAMINED"), lab,
          fmt::format("the {} MiB read budget was reached after {} member(s); the remainder was NOT examined", kArchiveReadBudget / kMiB, count), {}));
      break;
    }
  }
  if (!traversal.empty()) {
    out.push_back(new_finding(
        translatable("Member paths ESCAPE the archive"), ThreatSeverity::Critical, lab,
        fmt::format("{} member path(s) traverse outside the extraction directory, e.g. {}", traversal.size(), traversal.front()),
        {translatable("an absolute or ../ path overwrites files elsewhere on the machine when the archive is unpacked - this is how an archive writes into a startup folder"),
         translatable("do not extract this with a tool that does not refuse traversing members")}));
  }
  // Happens when the very first header is missing, zero or malformed. The caller then gets a
  // reason even if a finding was added on the way.
  if (count == 0) return fmt::format("{} contained no readable members - NOT examined", lab);
  return std::nullopt;
}

// ---------------------------------------------------------------- nesting

void inspect_nested_member(Bytes bytes, std::string_view location, unsigned depth, AttachmentBudget& budget, Findings& out) {
  // Callers may pass any member: data that is no container returns without a finding.
  const ContentKind kind = sniff_content_kind(bytes);
  const bool ole = kind == ContentKind::OleCompound;
  if (!is_nested_container(kind) && !ole) return;
  // A member of the attachment itself (depth 0) is at level 1. The limit itself is still opened,
  // and the level after it is only reported.
  const unsigned level = depth + 1;
  const std::string loc(location);
  if (level > kNestingLimit) {
    out.push_back(new_warning(
        translatable("Nested archive NOT EXAMINED"), loc,
        fmt::format("this member is itself {} at nesting depth {}, which is the limit this build follows. NOTHING inside it was examined.", with_article(content_kind_name(kind)), level),
        {translatable("nesting this deep is not how documents are normally packaged"),
         translatable("an archive nested past the point a scanner follows is a deliberate act")}));
    return;
  }
  Note note;
  // Remembers where this member's findings begin, so the relocation below leaves those of its
  // siblings alone.
  const std::size_t first = out.size();
  switch (kind) {
    // Takes neither level nor budget, and writes the member's name in front of entry paths itself,
    // as in "a.doc /Macros".
    case ContentKind::OleCompound: note = walk_compound_file(bytes, loc + " ", out); break;
    case ContentKind::Zip: note = inspect_zip_container(bytes, level, budget, out); break;
    case ContentKind::Archive7z: note = inspect_7z_archive(bytes, level, budget, out); break;
    case ContentKind::Gzip: note = inspect_gzip_stream(bytes, level, budget, out); break;
    case ContentKind::Zstd: note = inspect_zstd_stream(bytes, level, budget, out); break;
    // `loc` serves as the label, so the locations already begin with it and chained_location does
    // not add it a second time.
    case ContentKind::Tar: note = walk_tar_members(bytes, loc, level, budget, out); break;
    // Returns no note, because its first finding already says that the filesystem was not parsed.
    case ContentKind::Iso9660: inspect_disk_image(bytes, "ISO 9660 disk image", out); break;
    default: out.push_back(no_unpacker_finding(kind)); break;
  }
  // What the inner inspection found is located through this member: the
  // chain of members from here down to the finding (compound-file entries
  // already carry the member's name).
  if (!ole)
    for (std::size_t i = first; i < out.size(); ++i) out[i].location = chained_location(loc, out[i].location);
  // The inner reason becomes a warning on this member, so one container that will not open does
  // not end the walk of the archive around it.
  if (note) {
    out.push_back(new_warning(translatable("Nested archive NOT EXAMINED"), loc,
                              fmt::format("this member is {} and could not be opened: {}", with_article(content_kind_name(kind)), *note),
                              {translatable("a container that will not parse is an unexamined result, not a clean one")}));
  }
}

// Name checks for tar members; the ZIP walk has its own. The executable test comes first and
// returns, so an extension known to both lists is judged as a program and its text is not scanned.
void check_archive_member_name(std::string_view name, Bytes content, std::string_view location, Findings& out) {
  const auto ext = attachment_extension(name);
  if (!ext) return;
  const std::string shown = display_safe_text(name);
  if (is_executable_extension(*ext)) {
    out.push_back(new_finding(translatable("Executable inside archive"), ThreatSeverity::Critical, std::string(location),
                              fmt::format("{} runs native code when opened", shown),
                              {translatable("an executable delivered inside an archive is the end of a delivery chain")}));
    return;
  }
  if (is_script_extension(*ext)) {
    out.push_back(new_warning(translatable("Script inside archive"), std::string(location),
                              fmt::format("{} is an interpreted script", shown),
                              {translatable("one interpreter away from running native code")}));
    check_script_content(shown, content, location, out);
  }
}

// ---------------------------------------------------------------- disk images

std::vector<std::string> executable_names_in(Bytes head) {
  // Slashes, backslashes, colons and quotes are not name characters, so the walk backwards below
  // stops where a path or a quoted string hands over to the file name.
  const auto name_char = [](std::uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view(" #$%&'()+-._~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  std::vector<std::string> names;
  image_name_needles().for_each_non_overlapping(
      std::string_view(reinterpret_cast<const char*>(head.data()), head.size()), [&](const text_search::PatternSpan& m) {
        // The needles come in groups of three, one per encoding, so the remainder tells which
        // matched: pattern 7 gives 1, UTF-16LE. A change to the needle table has to keep that
        // order.
        const int form = static_cast<int>(m.pattern % 3);  // 0 ASCII, 1 UTF-16LE, 2 UTF-16BE
        const std::size_t step = form == 0 ? 1 : 2;
        std::size_t begin = m.start;
        // At most 64 characters are added in front of a match, which bounds the work on long runs
        // of name characters.
        for (int taken = 0; taken < 64; ++taken) {
          // Must come before the subtraction, which would wrap round at the start of the data.
          if (begin < step) break;
          const std::size_t at = begin - step;
          // UTF-16LE stores a plain character as the character byte followed by zero, UTF-16BE the
          // other way round. A pair that does not fit ends the name.
          const bool ok = form == 0   ? name_char(head[at])
                          : form == 1 ? name_char(head[at]) && head[at + 1] == 0
                                      : head[at] == 0 && name_char(head[at + 1]);
          if (!ok) break;
          begin = at;
        }
        std::string raw;
        // Keeps only the character byte of each unit, which is the second one in UTF-16BE, so all
        // three encodings yield the same plain text and the duplicate test can compare them.
        for (std::size_t i = begin; i < m.end; i += step) raw += static_cast<char>(form == 2 ? head[i + 1] : head[i]);
        // A space is a name character, so the walk backwards may have picked up padding in front
        // of the name.
        std::size_t a = 0, b = raw.size();
        while (a < b && (raw[a] == ' ' || raw[a] == '\t')) ++a;
        while (b > a && (raw[b - 1] == ' ' || raw[b - 1] == '\t')) --b;
        std::string name = display_safe_text(raw.substr(a, b - a));
        // A bare ".exe" has four characters and names no file, while "a.exe" has five and passes.
        // Returning true continues the search, so short or repeated names are skipped without
        // ending it.
        if (name.size() < 5 || std::find(names.begin(), names.end(), name) != names.end()) return true;
        names.push_back(std::move(name));
        // False ends the search once the list is full, which also keeps the linear duplicate test
        // short.
        return names.size() < kImageNameLimit;
      });
  return names;
}

void inspect_disk_image(Bytes bytes, std::string_view label, Findings& out) {
  const std::uint64_t scanned = std::min<std::uint64_t>(bytes.size(), kDiskImageScanLimit);
  // Added whatever the scan below finds, so an image without visible names still leaves a finding.
  out.push_back(new_warning(
      translatable("Disk image attachment"), "whole file",
      fmt::format("the attachment is {}. Its FILESYSTEM WAS NOT PARSED - only the first {} raw bytes were scanned for executable-looking names, so the absence of findings below is NOT evidence the image is empty or safe.", with_article(label), scanned),
      {translatable("Windows mounts a double-clicked image as a drive, and files copied off that drive historically lost the mark-of-the-web that triggers the SmartScreen warning"),
       translatable("a disk image is a common wrapper precisely because gateways that unpack zips do not unpack these"),
       translatable("mount it read-only in an isolated environment to see the real contents")}));
  if (bytes.size() > kDiskImageScanLimit) {
    out.push_back(new_warning(translatable("Enumeration incomplete"), "whole file",
                              fmt::format("the image is {} bytes; only the first {} were scanned", bytes.size(), kDiskImageScanLimit),
                              {kPartlyLine, kCoverLine}));
  }
  // `scanned` is at most bytes.size(), so first() stays in range.
  const Bytes head = bytes.first(static_cast<std::size_t>(scanned));
  const std::vector<std::string> names = executable_names_in(head);
  if (!names.empty()) {
    std::string shown;
    // Only the first names are written out. The count in the text covers the whole list, which
    // itself stops at kImageNameLimit.
    for (std::size_t i = 0; i < names.size() && i < kImageNamesShown; ++i) {
      if (i > 0) shown += ", ";
      shown += names[i];
    }
    out.push_back(new_finding(
        translatable("Executable names inside disk image"), ThreatSeverity::Critical, "raw byte scan",
        fmt::format("{} executable/script filename(s) visible in the image bytes: {}{}", names.size(), shown,
                    names.size() > kImageNamesShown ? ", ..." : ""),
        {translatable("recovered from raw bytes, not from a parsed directory tree - the list may be incomplete and is not a full inventory"),
         translatable("an image whose payload is an executable is a delivery wrapper, not a backup")}));
  }
}

}  // namespace halvoren::office_threat
