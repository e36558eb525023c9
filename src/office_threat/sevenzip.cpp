// 7-Zip inspection over libarchive's reader (7-Zip format only, from
// memory, no passphrase). The 32-byte start header is read first, so an
// archive whose header lies past its bytes or would unpack past 16 MiB is
// refused before the reader decodes anything.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <bit>
#include <memory>

#include <fmt/format.h>

#include "lib/platform/utf.hpp"
#include "lib/uicore/translate.hpp"
#include "src/office_threat/containers.hpp"
#include "src/office_threat/script_checks.hpp"

namespace halvoren::office_threat {

using threat_findings::new_finding;
using threat_findings::new_warning;
using uicore::translatable;

namespace {

// Reads forward through a byte range and throws Overrun instead of passing its end. The parser
// below relies on this: it checks few lengths itself and treats the exception as a record it does
// not understand.
struct Cursor {
  Bytes b;
  std::uint64_t at = 0;
  struct Overrun {};
  std::uint8_t byte() {
    if (at >= b.size()) throw Overrun{};
    return b[at++];
  }
  void skip(std::uint64_t n) {
    // Compares `n` with what is left instead of adding it to `at`, because a huge `n` from the
    // file could wrap the sum.
    if (n > b.size() - std::min<std::uint64_t>(at, b.size())) throw Overrun{};
    at += n;
  }
  // The 7-Zip variable-length number.
  std::uint64_t number() {
    // The leading one bits of the first byte say how many bytes follow, lowest first, and its
    // remaining bits become the top of the value. For 81 02 the first round stores 02, the second
    // meets a zero bit and adds 1 << 8, which gives 258. A first byte below 0x80 is the value
    // itself, and 0xFF means eight full bytes follow.
    const std::uint8_t first = byte();
    std::uint8_t mask = 0x80;
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
      if ((first & mask) == 0) return value + (static_cast<std::uint64_t>(first & (mask - 1)) << (8 * i));
      value |= static_cast<std::uint64_t>(byte()) << (8 * i);
      mask >>= 1;
    }
    return value;
  }
};

// The largest unpack size an encoded header's streams declare; none when
// the record is not understood (the reader then judges it itself).
std::optional<std::uint64_t> encoded_header_unpack_size(Bytes header) {
  try {
    Cursor c{header};
    // Only an encoded header declares an unpack size. A plain one takes no more than its stored
    // size, which start_header_error has already compared with the limit.
    if (c.byte() != 0x17) return std::nullopt;
    std::uint64_t largest = 0;
    std::uint64_t folders = 0;
    std::vector<std::uint64_t> outs;
    for (;;) {
      const std::uint8_t id = c.byte();
      if (id == 0x00) break;
      if (id == 0x06) {  // pack info
        // Read only to move past it; the stream count that follows is what the sizes and digests
        // depend on.
        c.number();
        const std::uint64_t streams = c.number();
        for (;;) {
          const std::uint8_t p = c.byte();
          if (p == 0x00) break;
          if (p == 0x09) {
            // Each number takes at least one byte, so a false stream count ends in Overrun at the
            // end of the header.
            for (std::uint64_t i = 0; i < streams; ++i) c.number();
          } else if (p == 0x0A) {
            std::uint64_t defined = streams;
            // A non-zero byte means every stream has a digest. Otherwise a bit vector follows, one
            // bit per stream in whole bytes, and each set bit stands for a four-byte digest. Ten
            // streams take two bytes; if those are A0 00, two bits are set and 8 bytes are
            // skipped.
            if (c.byte() == 0) {
              defined = 0;
              for (std::uint64_t i = 0; i < (streams + 7) / 8; ++i) defined += static_cast<std::uint64_t>(std::popcount(c.byte()));
            }
            c.skip(4 * defined);
          } else {
            return std::nullopt;
          }
        }
      } else if (id == 0x07) {  // unpack info
        if (c.byte() != 0x0B) return std::nullopt;
        folders = c.number();
        // The byte after the folder count must be zero, meaning the folder records follow in
        // place; other layouts are left to the reader.
        if (folders > 4096 || c.byte() != 0) return std::nullopt;
        for (std::uint64_t f = 0; f < folders; ++f) {
          const std::uint64_t coders = c.number();
          if (coders == 0 || coders > 64) return std::nullopt;
          std::uint64_t in_total = 0, out_total = 0;
          for (std::uint64_t k = 0; k < coders; ++k) {
            // The low four bits give the length of the coder id, 0x10 announces explicit stream
            // counts, and 0x20 a property block with its own length. A flag of 0x23 therefore
            // means three id bytes, one stream in, one out, and properties to skip.
            const std::uint8_t flag = c.byte();
            c.skip(flag & 0x0F);
            std::uint64_t in = 1, out = 1;
            if ((flag & 0x10) != 0) {
              in = c.number();
              out = c.number();
            }
            if (in > 64 || out > 64) return std::nullopt;
            if ((flag & 0x20) != 0) c.skip(c.number());
            in_total += in;
            out_total += out;
          }
          if (out_total == 0) return std::nullopt;
          // All outputs but one are bound to an input inside the folder, and each binding is two
          // numbers.
          for (std::uint64_t k = 0; k + 1 < out_total; ++k) {
            c.number();
            c.number();
          }
          // Inputs not bound to an output are fed from packed streams, and their indexes are
          // stored only when there is more than one. With 7 inputs and 4 outputs there are 3
          // bindings and 4 packed streams, so 4 indexes are skipped. The min keeps a malformed
          // record from wrapping below zero.
          const std::uint64_t packed = in_total - std::min(in_total, out_total - 1);
          if (packed > 1) {
            for (std::uint64_t k = 0; k < packed; ++k) c.number();
          }
          // The sizes come after all the folder records, so the number of outputs of each folder
          // is kept until then.
          outs.push_back(out_total);
        }
        if (c.byte() != 0x0C) return std::nullopt;
        for (std::uint64_t total : outs) {
          // Takes the largest single output, not the sum, and includes the outputs of coders that
          // only feed another coder.
          for (std::uint64_t k = 0; k < total; ++k) largest = std::max(largest, c.number());
        }
        // Nothing after the sizes matters here, so the rest of the header is left unread.
        return largest;
      } else {
        return std::nullopt;
      }
    }
    return std::nullopt;
  } catch (const Cursor::Overrun&) {
    // A record that ends too soon gives no size, the same answer as one with an unknown layout.
    return std::nullopt;
  }
}

// Builds the value from the highest byte down. There is no bounds check, so the caller must have
// made sure that at + 8 lies within the data.
std::uint64_t le64(Bytes b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
  return v;
}

// The start header's refusals; none when the reader may go on.
std::optional<std::string> start_header_error(Bytes b) {
  // Too short to hold a start header; the reader will report it in its own words.
  if (b.size() < 32) return std::nullopt;
  // The offset at byte 12 counts from the end of the 32-byte start header, which is why 32 is
  // added wherever it is used.
  const std::uint64_t offset = le64(b, 12), size = le64(b, 20);
  const std::uint64_t n = b.size();
  // Written as subtractions so that large values from the file cannot wrap. The second is reached
  // only when the first has shown that the offset fits. With n = 100, an offset of 60 passes (68
  // allowed), but a size of 10 is refused because 8 bytes are left.
  if (offset > n - 32 || size > n - 32 - offset) {
    return fmt::format("the header lies past the end of the archive ({} bytes at offset {} of {})", size, 32 + offset, n);
  }
  if (size > k7zHeaderLimit) return fmt::format("the header would expand to {} bytes, above the 16 MiB limit", size);
  const Bytes header = b.subspan(static_cast<std::size_t>(32 + offset), static_cast<std::size_t>(size));
  if (auto unpacked = encoded_header_unpack_size(header); unpacked && *unpacked > k7zHeaderLimit) {
    return fmt::format("the header would expand to {} bytes, above the 16 MiB limit", *unpacked);
  }
  return std::nullopt;
}

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// Null only when the reader could not be created. A failed open still returns the handle, so the
// caller meets the failure at its first archive_read_next_header and takes the message from the
// same handle. The reader does not copy the bytes; they must outlive it.
ArchivePtr open_7z(Bytes b) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) return a;
  archive_read_support_format_7zip(a.get());
  if (archive_read_open_memory(a.get(), b.data(), b.size()) != ARCHIVE_OK) return a;
  return a;
}

// The message can be null and may quote bytes from the archive, hence the fallback and the
// sanitising.
std::string error_text(archive* a) {
  const char* e = archive_error_string(a);
  return platform::sanitize_utf8(e ? e : "unknown 7-Zip reader error");
}

struct Member {
  std::string name;
  std::uint64_t size = 0;
  bool directory = false;
};

// Falls back to the undecoded path when no UTF-8 form exists, and to an empty name when there is
// neither. The result is a copy because the entry is reused for the next header.
std::string entry_name(archive_entry* e) {
  const char* u = archive_entry_pathname_utf8(e);
  if (u == nullptr) u = archive_entry_pathname(e);
  return platform::sanitize_utf8(u ? u : "");
}

}  // namespace

// Goes through the archive twice. The first pass only lists members, so that the count and the
// declared total can refuse the archive before any member is expanded; the second reads contents
// under a budget. A returned text means the archive was not examined; nullopt means that the
// findings tell the whole story, including the refusals.
Note inspect_7z_archive(Bytes bytes, unsigned depth, AttachmentBudget& stream_budget, Findings& out) {
  // Step 1: the header, listed without decoding member data.
  auto listed = guarded_parse("7z header", [&]() -> std::expected<std::vector<Member>, std::string> {
    if (auto refused = start_header_error(bytes)) return std::unexpected(*refused);
    ArchivePtr a = open_7z(bytes);
    if (!a) return std::unexpected(std::string("the 7-Zip reader did not start"));
    std::vector<Member> members;
    archive_entry* e = nullptr;
    int r;
    // ARCHIVE_WARN still delivers a usable entry, so it does not end the listing.
    while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
      Member m;
      m.name = entry_name(e);
      // A missing or negative size counts as 0, so the total below can be too low. The second pass
      // therefore limits what it really reads and does not rely on these figures.
      m.size = archive_entry_size_is_set(e) ? static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0)) : 0;
      m.directory = archive_entry_filetype(e) == AE_IFDIR;
      members.push_back(std::move(m));
    }
    // Any end other than EOF discards the members gathered so far, as a partial list must not pass
    // for the full one.
    if (r != ARCHIVE_EOF) return std::unexpected(error_text(a.get()));
    return members;
  });
  // Two layers of failure: the outer one comes from guarded_parse itself, the inner one is the
  // refusal or reader error returned by the lambda.
  if (!listed) return listed.error();
  if (!*listed) {
    const std::string lower = ascii_lower(listed->error());
    // Encryption is recognised by the wording of the reader's message. It becomes a finding and
    // not a note, because the user can act on it.
    if (lower.find("password") != std::string::npos || lower.find("encrypt") != std::string::npos) {
      out.push_back(new_finding(
          translatable("Archive contents NOT EXAMINED"), ThreatSeverity::Critical, "whole archive",
          "this 7-Zip archive is encrypted, including its list of members, so NOTHING inside it was examined - not even the filenames.",
          {translatable("an encrypted attachment with the password in the message body is the standard way past a filtering gateway"),
           translatable("unpack it in an isolated environment with the password from the message")}));
      return std::nullopt;
    }
    return fmt::format("7-Zip header could not be read ({}) - NOT examined", listed->error());
  }
  const std::vector<Member>& members = **listed;
  std::uint64_t files = 0, total = 0;
  for (const Member& m : members) {
    if (!m.directory) ++files;
    // Stops at the maximum instead of wrapping, so that huge declared sizes cannot add up to a
    // small total and slip under the limit.
    total = m.size > UINT64_MAX - total ? UINT64_MAX : total + m.size;
  }
  // Tested before the loops that can add findings for every member.
  if (files > kArchiveMemberLimit) {
    out.push_back(new_finding(translatable("Archive member count EXCEEDS LIMIT"), ThreatSeverity::Critical, "whole archive",
                              fmt::format("{} members declared, past the {} limit - NOT examined", files, kArchiveMemberLimit),
                              {translatable("an absurd member count is an exhaustion attempt, not a document")}));
    return std::nullopt;
  }
  if (total > kDecompressedLimit) {
    // The max avoids a division by zero; the ratio is rounded down and serves only the message.
    const std::uint64_t ratio = total / std::max<std::uint64_t>(bytes.size(), 1);
    out.push_back(new_finding(
        translatable("Decompression bomb suspected"), ThreatSeverity::Critical, "whole archive",
        fmt::format("{} compressed bytes declare {} bytes of contents ({}:1), past the {} MiB inspection limit. NOTHING was expanded, so nothing inside was examined.",
                    bytes.size(), total, ratio, kDecompressedLimit / 1048576),
        {translatable("the archive's own header declares this, so it was refused without decompressing anything"),
         translatable("do not unpack it on a workstation")}));
    // The names are already known from the listing, so they are still checked although no contents
    // will be.
    for (const Member& m : members) {
      if (!m.directory) check_archive_member_name(m.name, {}, "7z (not expanded)", out);
    }
    return std::nullopt;
  }
  // Collected so that the archive gets one finding with a count and an example, not one for each
  // member.
  std::vector<std::string> traversal;
  for (const Member& m : members) {
    if (m.directory) continue;
    const std::string shown = display_safe_text(m.name);
    const std::string location = "7z / " + shown;
    // Tests the raw name but stores the display form. "../" matches anywhere in the path, so
    // "a/../b" counts as well, and ":\" catches drive paths such as C:\x.
    if (m.name.find("../") != std::string::npos || m.name.starts_with('/') || m.name.find(":\\") != std::string::npos ||
        windows_traversal(m.name)) {
      traversal.push_back(shown);
    }
    check_archive_member_name(m.name, {}, location, out);
    if (auto lure = double_extension_lure(m.name)) {
      out.push_back(new_finding(translatable("Disguised filename inside archive"), ThreatSeverity::Critical, location,
                                fmt::format("{} presents as a .{} and is really a .{} - the trailing extension is what runs", shown, lure->first, lure->second),
                                {translatable("a document extension followed by an executable one is not an accident")}));
    }
  }
  if (!traversal.empty()) {
    out.push_back(new_finding(translatable("Member paths ESCAPE the archive"), ThreatSeverity::Critical, "whole archive",
                              fmt::format("{} member path(s) traverse outside the extraction directory, e.g. {}", traversal.size(), traversal.front()),
                              {translatable("an absolute or ../ path writes outside the directory it is unpacked into")}));
  }
  // Step 7: expansion, member by member, with bounded reads.
  auto expanded = guarded_parse("7z members", [&]() -> std::optional<std::string> {
    // The reader only moves forward and the first one has been read to its end, so a second is
    // opened.
    ArchivePtr a = open_7z(bytes);
    if (!a) return std::string("the 7-Zip reader did not start");
    // Shared by all members and reduced by what was really read, not by the declared sizes.
    std::uint64_t budget = kArchiveReadBudget;
    bool passed_over = false;
    std::vector<std::uint8_t> buf;
    archive_entry* e = nullptr;
    int r;
    while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
      if (archive_entry_filetype(e) == AE_IFDIR) continue;
      const std::string name = entry_name(e);
      const std::string shown = display_safe_text(name);
      const std::string location = "7z / " + shown;
      // The loop goes on over the remaining headers without reading their data, and the flag
      // limits this to one warning, which names the first member left out.
      if (budget == 0) {
        if (!passed_over) {
          passed_over = true;
          out.push_back(new_warning(
              translatable("Enumeration incomplete"), "whole file",
              fmt::format("the {}-byte read budget was exhausted at member '{}'; this member and those after it were NOT examined", kArchiveReadBudget, shown),
              {translatable("a scanning limit was reached, so this attachment was only PARTIALLY examined"),
               translatable("the items reported cover the part that was read and nothing beyond it")}));
        }
        continue;
      }
      // The smaller of what is left overall and the limit for one member: with 10 bytes left and a
      // member limit of 100, at most 10 are read.
      const std::uint64_t take = std::min(budget, kMemberReadLimit);
      buf.resize(static_cast<std::size_t>(take));
      std::size_t got = 0;
      std::optional<std::string> read_error;
      // archive_read_data may return less than asked for, so it is called until the buffer is
      // full, the member ends (0) or it fails (negative).
      while (got < take) {
        const la_ssize_t n = archive_read_data(a.get(), buf.data() + got, static_cast<std::size_t>(take) - got);
        if (n < 0) {
          read_error = error_text(a.get());
          break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      // Cuts the buffer to what arrived, so the checks below do not see leftovers of an earlier
      // member or padding zeros.
      buf.resize(got);
      budget -= got;
      // There is no early exit here: bytes that came out before the error still go through the
      // checks below.
      if (read_error) {
        out.push_back(new_warning(translatable("Archive member NOT examined"), location,
                                  fmt::format("the member could not be decompressed ({})", *read_error),
                                  {translatable("its contents were NOT examined - this is not a clean result")}));
      }
      check_embedded_object(buf, location, out);
      if (auto ext = attachment_extension(name); ext && is_script_extension(*ext)) check_script_content(shown, buf, location, out);
      inspect_nested_member(buf, location, depth, stream_budget, out);
    }
    // A text means the loop stopped early; findings pushed before that stay in `out`.
    if (r != ARCHIVE_EOF) return error_text(a.get());
    return std::nullopt;
  });
  if (!expanded) return expanded.error();
  // The listing succeeded by this point, so an early stop is a warning about contents and not a
  // note that the archive was unreadable.
  if (*expanded) {
    out.push_back(new_warning(
        translatable("Archive contents PARTLY EXAMINED"), "whole archive",
        fmt::format("member extraction stopped early ({}). The member list above is complete; the CONTENTS of the remaining members were NOT examined.", **expanded),
        {translatable("an unsupported coder or a corrupt block stops expansion but not enumeration")}));
  }
  // Directories do not count as files, so an archive holding only folders is reported as empty
  // too.
  if (files == 0) {
    out.push_back(new_finding(translatable("Archive is empty"), ThreatSeverity::Info, "whole archive",
                              "the 7-Zip archive declares no file members", {}));
  }
  return std::nullopt;
}

}  // namespace halvoren::office_threat
