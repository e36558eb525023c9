/*
 * Writes compound files into memory with libgsf. The chained setters only collect streams and
 * fixed values in a MsgStorageSpec; build_msg then writes the root, the recipients and the
 * attachments through write_storage, which recurses into sub-storages. build_compound_file writes
 * just the streams it is given. Both finish in close_compound, which turns the open file into a
 * byte vector.
 */
#include "src/loose/tests/msg_builder.hpp"

#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-utils.h>

#include <fmt/format.h>

#include "lib/platform/utf.hpp"

namespace halvoren::loose::test_support {
namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Appends the low n bytes of v, lowest first: 0x0037 with n = 2 gives 37 00. n must not exceed 8,
// the width of v.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void write_child(GsfOutfile* dir, const std::string& name, const std::vector<std::uint8_t>& data) {
  GsfOutput* child = gsf_outfile_new_child(dir, name.c_str(), FALSE);
  // Empty data still leaves a stream of 0 bytes, which a reader can tell from a missing one.
  if (!data.empty()) gsf_output_write(child, data.size(), data.data());
  gsf_output_close(child);
  g_object_unref(child);
}

// header is the number of zero bytes before the first property entry: 32 for the root, 8 for a
// recipient or attachment, 24 for a sub-storage. The caller closes dir.
void write_storage(GsfOutfile* dir, const MsgStorageSpec& s, std::size_t header) {
  std::vector<std::uint8_t> props(header, 0);
  for (const auto& f : s.fixed) {
    // Each entry takes 16 bytes (2 + 2 + 4 + 8), type before id: int32(0x0C15, 2) starts 03 00 15
    // 0C.
    put_le(props, f.type, 2);
    put_le(props, f.id, 2);
    put_le(props, 6, 4);
    put_le(props, f.value, 8);
  }
  write_child(dir, "__properties_version1.0", props);
  for (const auto& [name, data] : s.streams) write_child(dir, name, data);
  for (std::size_t i = 0; i < s.storages.size(); ++i) {
    // storage_names runs parallel to storages and must be at least as long; the index is not
    // checked.
    GsfOutput* d = gsf_outfile_new_child(dir, s.storage_names[i].c_str(), TRUE);
    write_storage(GSF_OUTFILE(d), s.storages[i], 24);
    gsf_output_close(d);
    g_object_unref(d);
  }
}

}  // namespace

MsgStorageSpec& MsgStorageSpec::unicode(std::uint16_t id, const std::string& utf8) {
  std::string u = platform::utf8_to_utf16le(utf8);
  // Id 0x0037 gives "__substg1.0_0037001F". Setting the same id again replaces the stream.
  streams[fmt::format("__substg1.0_{:04X}001F", id)] = bytes_of(u);
  return *this;
}
MsgStorageSpec& MsgStorageSpec::string8(std::uint16_t id, const std::string& b) {
  // The bytes go in unconverted, so the caller picks the code page. The 001E suffix lets this
  // stand beside the Unicode form of the same id.
  streams[fmt::format("__substg1.0_{:04X}001E", id)] = bytes_of(b);
  return *this;
}
MsgStorageSpec& MsgStorageSpec::binary(std::uint16_t id, const std::string& b) {
  streams[fmt::format("__substg1.0_{:04X}0102", id)] = bytes_of(b);
  return *this;
}
MsgStorageSpec& MsgStorageSpec::int32(std::uint16_t id, std::int32_t v) {
  // Going through uint32 keeps a negative value from filling the upper four bytes with ones.
  // Repeated ids are appended, not replaced.
  fixed.push_back({0x0003, id, static_cast<std::uint32_t>(v)});
  return *this;
}
MsgStorageSpec& MsgStorageSpec::time(std::uint16_t id, std::int64_t v) {
  fixed.push_back({0x0040, id, static_cast<std::uint64_t>(v)});
  return *this;
}

namespace {

// Takes over both references. The root is closed first so that the file is complete in mem, and
// the bytes are copied before mem, which owns them, is released.
std::vector<std::uint8_t> close_compound(GsfOutput* mem, GsfOutfile* root) {
  gsf_output_close(GSF_OUTPUT(root));
  g_object_unref(root);
  const guint8* b = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(mem));
  std::vector<std::uint8_t> out(b, b + gsf_output_size(mem));
  g_object_unref(mem);
  return out;
}

}  // namespace

std::vector<std::uint8_t> build_compound_file(const std::map<std::string, std::vector<std::uint8_t>>& streams) {
  gsf_init();
  GsfOutput* mem = gsf_output_memory_new();
  GsfOutfile* root = gsf_outfile_msole_new(mem);
  for (const auto& [name, data] : streams) write_child(root, name, data);
  return close_compound(mem, root);
}

std::vector<std::uint8_t> build_msg(const MsgSpec& spec) {
  gsf_init();
  GsfOutput* mem = gsf_output_memory_new();
  GsfOutfile* root = gsf_outfile_msole_new(mem);
  write_storage(root, spec.root, 32);
  for (std::size_t i = 0; i < spec.recipients.size(); ++i) {
    // The index is written as eight hex digits, so recipient 10 ends in #0000000A.
    GsfOutput* d = gsf_outfile_new_child(root, fmt::format("__recip_version1.0_#{:08X}", i).c_str(), TRUE);
    write_storage(GSF_OUTFILE(d), spec.recipients[i], 8);
    gsf_output_close(d);
    g_object_unref(d);
  }
  for (std::size_t i = 0; i < spec.attachments.size(); ++i) {
    GsfOutput* d = gsf_outfile_new_child(root, fmt::format("__attach_version1.0_#{:08X}", i).c_str(), TRUE);
    write_storage(GSF_OUTFILE(d), spec.attachments[i], 8);
    gsf_output_close(d);
    g_object_unref(d);
  }
  return close_compound(mem, root);
}

}  // namespace halvoren::loose::test_support
