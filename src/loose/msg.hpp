#pragma once
// MSG reader: an Outlook item saved as a compound file to a ParsedEmail.
// The compound file is read by libgsf, and by our own bounded reader
// (compound_file.hpp) when libgsf refuses it; properties, recipients,
// attachments and text decoding are ours. Streams that could not be read are
// named in the record's not_read.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/loose/loose_error.hpp"
#include "src/loose/model.hpp"

namespace halvoren::loose {

inline constexpr std::uint16_t kPtShort = 0x0002, kPtLong = 0x0003, kPtBoolean = 0x000B,
                               kPtString8 = 0x001E, kPtUnicode = 0x001F, kPtSystime = 0x0040,
                               kPtBinary = 0x0102;

struct MsgUnicode { std::vector<std::uint8_t> bytes; };
struct MsgString8 { std::vector<std::uint8_t> bytes; };
struct MsgBytes { std::vector<std::uint8_t> bytes; };
struct MsgInt32 { std::int32_t value; };
struct MsgInt16 { std::int16_t value; };
struct MsgBoolean { bool value; };
struct MsgTime { std::int64_t value; };
using MsgPropValue = std::variant<MsgUnicode, MsgString8, MsgBytes, MsgInt32, MsgInt16, MsgBoolean, MsgTime>;
using MsgPropertyMap = std::map<std::uint16_t, MsgPropValue>;

// One recipient or attachment storage.
struct MsgSubstorage {
  std::vector<std::string> streams;
  std::vector<std::string> storages;
  MsgPropertyMap props;
  // An attachment's embedded message: the bytes its streams hold, and the
  // message read from its storage.
  std::optional<std::uint64_t> embedded_bytes;
  std::shared_ptr<const ParsedEmail> embedded;
};

// DamagedMsg: a compound file whose structures could not be read; `what`
// is the English phrase (translated where it is drawn, loose_error_text).
LooseError damaged_msg_error(std::string_view what);

// Errors: NotCompoundFile (the bytes are no compound file), DamagedMsg, or
// ReaderFailed (the file could not be read).
std::expected<ParsedEmail, LooseError> read_msg_file(const std::filesystem::path& path);
// `file_size` of the result is 0; the caller fills it.
std::expected<ParsedEmail, LooseError> parse_msg_bytes(std::span<const std::uint8_t> bytes,
                                                        std::optional<std::filesystem::path> source_path);

// A copy of the compound file whose root directory entry has its sibling
// links cleared, or nothing when they already are clear (or the header does
// not locate the directory). The format allows no siblings there; libgsf
// builds the entries they name but never frees them, so a damaged root
// entry would leak memory on every file read.
std::optional<std::vector<std::uint8_t>> without_root_siblings(std::span<const std::uint8_t> bytes);

// (property id, property type) of a "__substg1.0_IIIITTTT" stream name;
// only the last path component is looked at.
std::optional<std::pair<std::uint16_t, std::uint16_t>> parse_substg_name(std::string_view path);
// Fixed-size entries of a __properties_version1.0 stream after its header;
// the first entry for an id wins.
void parse_property_stream(std::span<const std::uint8_t> bytes, std::size_t header_size, MsgPropertyMap& map);
// A variable-length property stream; String8 never replaces Unicode.
void insert_stream_property(MsgPropertyMap& map, std::uint16_t id, std::uint16_t type,
                            std::vector<std::uint8_t> bytes);

// Trailing zero bytes dropped, then the code-page table (with byte-order
// marks); no known code page means Windows-1252.
std::string decode_string8(std::span<const std::uint8_t> bytes, std::optional<std::uint32_t> codepage);
std::string decode_unicode_prop(std::span<const std::uint8_t> bytes);
std::optional<std::string> msg_string_prop(const MsgPropertyMap& map, std::uint16_t id,
                                           std::optional<std::uint32_t> codepage);

// Builds the record from the maps read out of the compound file.
ParsedEmail build_msg_record(const MsgPropertyMap& root, const std::vector<MsgSubstorage>& recipients,
                             const std::vector<MsgSubstorage>& attachments);

}  // namespace halvoren::loose
