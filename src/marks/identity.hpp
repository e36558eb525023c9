#pragma once
// The identities marks are filed under. An archive file (PST, OST) is its
// SHA-256, computed once by the evidence context's hash job (never a second
// hash of the file). A loose source (a folder of .msg/.eml files, an OLM
// archive, one message file) is the SHA-256 of "halvoren-loose-folder", a
// line feed and its canonical path text. A loose message has no node id: it
// gets a 31-bit id from its listing key.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace halvoren::marks {

// The bytes hashed before the path text of a loose source (21 bytes and LF).
inline constexpr std::string_view kLooseIdentityPrefix = "halvoren-loose-folder\n";

// (identity, path text): the path made canonical when it can be (else as
// given), its "\\?\" prefix dropped, invalid UTF-8 replaced by U+FFFD.
std::pair<std::string, std::string> loose_folder_identity(const std::filesystem::path& path);

// The id of a listing key: SHA-256 of the key (backslashes read as
// slashes) and, for a salt above 0, the salt's 4 bytes little-endian; the
// first 4 digest bytes big-endian with the top bit cleared; 0 becomes 1.
std::uint32_t loose_file_id(std::string_view key, std::uint32_t salt);

}  // namespace halvoren::marks
