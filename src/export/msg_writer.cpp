/*
 * Builds an Outlook MSG, a compound file of storages and streams, through libgsf, either in memory
 * (write_msg) or as a file (write_msg_file). Both hand an open compound file to write_into, which
 * stores the text properties, then the attachments block by block, and last the property table
 * that describes them. Closing the compound file finishes its structure, and only then can
 * missing_tail work out the bytes needed to reach whole sectors. The file variant works on a
 * temporary name, hashes the completed file and renames it last, so a failed message never appears
 * under the target name.
 */
#include "src/export/msg_writer.hpp"

#include <cerrno>
#include <fstream>
#include <optional>
#include <span>
#include <utility>

#include <gsf/gsf.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "lib/integrity/hashing.hpp"
#include "lib/platform/atomic_file.hpp"
#include "pst/writer/encoders.hpp"

namespace halvoren::exports {

namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kPtUnicode = 0x001F;
constexpr std::uint16_t kPtBinary = 0x0102;
constexpr std::uint16_t kPtLong = 0x0003;
constexpr std::uint16_t kPtSystime = 0x0040;

// Little-endian whatever the host's byte order: 0x1035 goes out as 35 10.
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(std::vector<std::uint8_t>& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Both entry points call this first; the once flag keeps concurrent exports from initialising
// libgsf twice.
void init_gsf() {
  static std::once_flag once;
  std::call_once(once, [] { gsf_init(); });
}

// One child of a storage, closed and released at scope end.
class Child {
 public:
  // A null parent or a child libgsf refuses leaves `out_` null, and the object then fails every
  // write and close. Check ok() before using storage().
  Child(GsfOutfile* parent, const std::string& name, bool storage)
      : out_(parent ? gsf_outfile_new_child(parent, name.c_str(), storage ? TRUE : FALSE) : nullptr) {}
  ~Child() { close(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool ok() const { return out_ != nullptr; }
  // An empty span succeeds without calling libgsf, so an empty text still gets its stream.
  bool write(std::span<const std::uint8_t> b) {
    return out_ && (b.empty() || gsf_output_write(out_, b.size(), b.data()));
  }
  // Only the first call can return true: it clears `out_`, which also makes the destructor's later
  // call harmless. Callers that need to know whether the data was stored must call this
  // themselves, because the destructor drops the result.
  bool close() {
    if (!out_) return false;
    const bool ok = gsf_output_close(out_);
    g_object_unref(out_);
    out_ = nullptr;
    return ok;
  }
  GsfOutfile* storage() const { return GSF_OUTFILE(out_); }

 private:
  GsfOutput* out_;
};

// The property id and then its type, four upper-case hex digits each: 0x3701 with 0x0102 gives
// "__substg1.0_37010102".
std::string tag_name(std::uint16_t id, std::uint16_t type) { return fmt::format("__substg1.0_{:04X}{:04X}", id, type); }

// The table entry is added only after the stream has closed without error, so the property table
// never lists a stream that failed. The recorded size counts encoded bytes, not characters.
bool string_property(GsfOutfile* storage, std::uint16_t id, std::string_view text, std::vector<MsgPropertyEntry>& list) {
  const writer::Bytes b = writer::encode_utf16le(text);
  Child c(storage, tag_name(id, kPtUnicode), false);
  if (!c.ok() || !c.write(b) || !c.close()) return false;
  list.push_back({0, static_cast<std::uint32_t>(b.size()), id, kPtUnicode});
  return true;
}

// The whole message into an open compound file; false when the file
// itself could not be made; `complete` false when an attachment failed.
bool write_into(GsfOutfile* ole, const bodies::MessageFields& f, const MsgSender& sender,
                std::span<bodies::StreamedAttachment> attachments, bool& complete, std::string& reason) {
  static const std::uint8_t kMsgClsid[16] = {0x0B, 0x0D, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                             0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
  gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(ole), kMsgClsid);
  // These collect what the property table must describe: `streams` for values kept in streams of
  // their own, `fixed` for values that fit in the table row itself. The table is therefore written
  // last.
  std::vector<MsgPropertyEntry> streams, fixed;
  string_property(ole, 0x001A, "IPM.Note", streams);
  string_property(ole, 0x0037, f.subject, streams);
  string_property(ole, 0x0042, f.from, streams);
  string_property(ole, 0x0E04, f.to, streams);
  string_property(ole, 0x0E03, f.cc, streams);
  string_property(ole, 0x1000, f.body_text, streams);
  if (!f.body_html.empty()) string_property(ole, 0x1013, f.body_html, streams);
  if (!f.transport_headers.empty()) string_property(ole, 0x007D, f.transport_headers, streams);
  if (!f.message_id.empty()) string_property(ole, 0x1035, f.message_id, streams);
  // The sender as a reader expects it (its From comes from these).
  const std::string_view sender_name = sender.name.empty() ? std::string_view(sender.address) : sender.name;
  if (!sender_name.empty()) string_property(ole, 0x0C1A, sender_name, streams);
  if (!sender.address.empty()) {
    string_property(ole, 0x0C1E, "SMTP", streams);
    string_property(ole, 0x0C1F, sender.address, streams);
  }
  if (f.date > 0) fixed.push_back({static_cast<std::uint64_t>(f.date), 0, 0x0039, kPtSystime});
  {
    // The named-property map: present and empty.
    Child nameid(ole, "__nameid_version1.0", true);
    if (!nameid.ok() || !nameid.close()) {
      reason = "the named-property storage could not be made";
      return false;
    }
  }
  complete = true;
  // A failed attachment clears `complete` and the loop goes on to the next one. The function still
  // returns true in that case, so callers must look at `complete` as well as the result.
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    bodies::StreamedAttachment& a = attachments[i];
    // The index is eight hex digits counted from 0, so the eleventh attachment is "#0000000A",
    // while the error texts count from 1.
    Child storage(ole, fmt::format("__attach_version1.0_#{:08X}", i), true);
    std::vector<MsgPropertyEntry> as, af;
    if (!storage.ok() || !string_property(storage.storage(), 0x3707, a.file_name, as)) {
      complete = false;
      reason = fmt::format("attachment {} could not be stored", i + 1);
      continue;
    }
    std::uint64_t size = 0;
    bool data_ok = true;
    {
      Child data(storage.storage(), tag_name(0x3701, kPtBinary), false);
      data_ok = data.ok();
      // An empty block means the end of the attachment, an error means its source could not be
      // read. Blocks go straight into the stream, so the attachment is not gathered into one
      // buffer here.
      while (data_ok) {
        auto block = a.next();
        if (!block) {
          reason = block.error();
          data_ok = false;
          break;
        }
        if (block->empty()) break;
        data_ok = data.write(*block);
        size += block->size();
      }
      // close() stands first so that it runs even when a write has already failed; the other way
      // round, && would skip it.
      data_ok = data.close() && data_ok;
    }
    if (!data_ok) {
      complete = false;
      // A read error set in the loop above is more exact, so the general text is used only when
      // there is no reason yet.
      if (reason.empty()) reason = fmt::format("attachment {} could not be stored", i + 1);
      continue;
    }
    as.push_back({0, static_cast<std::uint32_t>(size), 0x3701, kPtBinary});
    af.push_back({1, 0, 0x3705, kPtLong});
    // A size that is negative as a signed 32-bit number is stored as 0 in this property:
    // 3000000000 would read as -1294967296. The stream's own entry above keeps the unsigned value.
    const auto signed_size = static_cast<std::int32_t>(static_cast<std::uint32_t>(size));
    af.push_back({signed_size > 0 ? static_cast<std::uint64_t>(signed_size) : 0, 0, 0x0E20, kPtLong});
    Child props(storage.storage(), "__properties_version1.0", false);
    if (!props.ok() || !props.write(write_msg_property_table(as, af, true)) || !props.close()) complete = false;
  }
  Child props(ole, "__properties_version1.0", false);
  if (!props.ok() ||
      !props.write(write_msg_property_table(streams, fixed, false, static_cast<std::uint32_t>(attachments.size()))) ||
      !props.close()) {
    reason = "the property stream could not be written";
    return false;
  }
  return true;
}

}  // namespace

// An attachment's table starts with 8 zero bytes, the message's with 32 bytes that carry the
// attachment count. Every row after that takes 16 bytes, so an attachment with two fixed and two
// stream entries gives 8 + 4 * 16 = 72 bytes.
std::vector<std::uint8_t> write_msg_property_table(const std::vector<MsgPropertyEntry>& streams,
                                                   const std::vector<MsgPropertyEntry>& fixed, bool is_attachment,
                                                   std::uint32_t attachment_count) {
  std::vector<std::uint8_t> b;
  if (is_attachment) {
    b.assign(8, 0);
  } else {
    put64(b, 0);                 // reserved
    put32(b, 0);                 // next recipient id
    put32(b, attachment_count);  // next attachment id
    put32(b, 0);                 // recipient count
    put32(b, attachment_count);  // attachment count
    put64(b, 0);                 // reserved
  }
  for (const auto& e : fixed) {
    // Type before id, both little-endian, makes the pair read as one 32-bit tag with the id in its
    // upper half: id 0x0037 of type 0x001F is 1F 00 37 00.
    put16(b, e.property_type);
    put16(b, e.property_id);
    put32(b, 6);
    put64(b, e.value);
  }
  for (const auto& e : streams) {
    put16(b, e.property_type);
    put16(b, e.property_id);
    put32(b, 6);
    // The value itself is in its own stream, so the row's 8 value bytes hold the stream's size and
    // four zeros.
    put32(b, e.size);
    put32(b, 0);
  }
  return b;
}

namespace {
// The compound file's sector. libgsf leaves the last sector short and, when
// its FAT needs a further sector that holds only free entries, leaves that
// sector out though the header lists it: strict readers refuse both as cut
// sectors. The file is completed: zeros to the sector's end, then each
// listed FAT sector past the end as free entries (0xFF bytes).
constexpr std::size_t kSector = 4096;

// The bytes to append to a compound file of `size` bytes whose header is
// `header` (512 bytes or more): (zeros, 0xFF bytes).
std::pair<std::size_t, std::size_t> missing_tail(std::span<const std::uint8_t> header, std::uint64_t size) {
  // Rounds up to a whole sector: 10000 bytes become 12288, so 2288 zeros are missing.
  const std::uint64_t aligned = (size + kSector - 1) / kSector * kSector;
  std::uint64_t end = aligned;
  if (header.size() >= 512) {
    // Walks the header's 109 FAT sector slots; ids from 0xFFFFFFFA up are markers, not places in
    // the file. The header fills the first sector, so sector `id` ends at (id + 2) * 4096: id 3
    // ends at 20480, which after an aligned end of 12288 asks for 8192 bytes of 0xFF.
    for (std::size_t at = 0x4C; at + 4 <= 0x200; at += 4) {
      const std::uint32_t id = std::uint32_t(header[at]) | std::uint32_t(header[at + 1]) << 8 |
                               std::uint32_t(header[at + 2]) << 16 | std::uint32_t(header[at + 3]) << 24;
      if (id >= 0xFFFFFFFAu) continue;
      end = std::max<std::uint64_t>(end, (std::uint64_t(id) + 2) * kSector);
    }
  }
  return {static_cast<std::size_t>(aligned - size), static_cast<std::size_t>(end - aligned)};
}

// Returns nothing on success and the error text on failure. The file must already be closed by
// libgsf, since its size and header are read back from disk.
std::optional<std::string> complete_sectors(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return ec.message();
  std::vector<std::uint8_t> header(512, 0);
  {
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char*>(header.data()), static_cast<std::streamsize>(header.size()));
    if (!in) return std::string("the compound file's header could not be read back");
  }
  const auto [zeros, free_entries] = missing_tail(header, size);
  if (zeros + free_entries == 0) return std::nullopt;
  std::ofstream out(file, std::ios::binary | std::ios::app);
  const std::string tail = std::string(zeros, '\0') + std::string(free_entries, '\xFF');
  out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
  // Closed before the check so that an error while flushing the last bytes is seen too.
  out.close();
  if (!out) return std::string("the compound file could not be completed to whole sectors");
  return std::nullopt;
}
}  // namespace

MsgOutcome write_msg(const bodies::MessageFields& fields, const MsgSender& sender,
                     std::span<bodies::StreamedAttachment> attachments) {
  init_gsf();
  MsgOutcome out;
  GsfOutput* mem = gsf_output_memory_new();
  GsfOutfile* ole = mem ? gsf_outfile_msole_new_full(mem, 4096, 64) : nullptr;
  bool complete = false;
  std::string reason;
  const bool made = ole && write_into(ole, fields, sender, attachments, complete, reason);
  // Closed even when write_into failed. The bytes are taken only after this, because closing
  // writes the structures that make the sink a complete compound file.
  const bool closed = ole && gsf_output_close(GSF_OUTPUT(ole));
  if (made && closed) {
    const guint8* b = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(mem));
    out.bytes.assign(b, b + gsf_output_size(mem));
    // Both counts come from the size before any padding; the zeros must go in first, as the free
    // entries start on a sector boundary.
    const auto [zeros, free_entries] = missing_tail(out.bytes, out.bytes.size());
    out.bytes.resize(out.bytes.size() + zeros, 0);
    out.bytes.resize(out.bytes.size() + free_entries, 0xFF);
    out.complete = complete;
  }
  // Closing the compound file closed its sink.
  if (ole) g_object_unref(ole);
  if (mem) g_object_unref(mem);
  return out;
}

std::expected<MsgFileWritten, MsgFileError> write_msg_file(const bodies::MessageFields& fields, const MsgSender& sender,
                                                          std::span<bodies::StreamedAttachment> attachments,
                                                          const fs::path& target, bool replace) {
  init_gsf();
  // In the target's own folder, so the final rename stays within one file system; the process id
  // keeps two processes saving the same name apart.
  const fs::path temp = target.parent_path() / fmt::format(".{}.{}.part", target.filename().string(), ::getpid());
  GError* err = nullptr;
  GsfOutput* file = gsf_output_stdio_new(temp.c_str(), &err);
  if (!file) {
    std::string e = err ? err->message : "the file could not be made";
    if (err) g_error_free(err);
    return std::unexpected(MsgFileError{e, false});
  }
  GsfOutfile* ole = gsf_outfile_msole_new_full(file, 4096, 64);
  bool complete = false;
  std::string reason;
  const bool made = ole && write_into(ole, fields, sender, attachments, complete, reason);
  const bool closed = ole && gsf_output_close(GSF_OUTPUT(ole));  // closes the file too
  // Without a compound file nothing else has closed the sink, so it is closed here before its
  // reference is dropped.
  if (ole) g_object_unref(ole);
  else gsf_output_close(file);
  g_object_unref(file);
  std::error_code ec;
  // Unlike write_msg, which hands back an incomplete message with its flag, this refuses one: a
  // single failed attachment removes the temporary file and sets `not_whole`.
  if (!made || !closed || !complete) {
    fs::remove(temp, ec);
    return std::unexpected(MsgFileError{reason, true});
  }
  if (auto e = complete_sectors(temp)) {
    fs::remove(temp, ec);
    return std::unexpected(MsgFileError{*e, false});
  }
  // The hash of what is on disk: libgsf wrote it, and the sectors were
  // completed after it.
  MsgFileWritten out;
  auto hash = integrity::sha256_file_hex(temp);
  if (!hash) {
    fs::remove(temp, ec);
    return std::unexpected(MsgFileError{hash.error().message(), false});
  }
  out.sha256 = std::move(*hash);
  out.size = fs::file_size(temp, ec);
  if (replace) {
    fs::rename(temp, target, ec);
    if (ec) {
      // The clean-up gets an error code of its own, so that `ec` still holds the rename's failure
      // for the message below.
      std::error_code ignored;
      fs::remove(temp, ignored);
      return std::unexpected(MsgFileError{ec.message(), false});
    }
    return out;
  }
  // The check for an existing target is part of the rename, so a file that appears at the last
  // moment is not overwritten. EEXIST sets `exists`, which tells a taken name from other failures.
  if (const int e = platform::rename_no_replace(temp, target); e != 0) {
    fs::remove(temp, ec);
    return std::unexpected(MsgFileError{std::error_code(e, std::generic_category()).message(), false, e == EEXIST});
  }
  return out;
}

}  // namespace halvoren::exports
