#pragma once
// EML reader: one RFC 5322 / MIME message to a ParsedEmail. MIME structure,
// transfer encodings, encoded words and dates come from GMime; body choice,
// attachments and names are ours.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/loose/loose_error.hpp"
#include "src/loose/model.hpp"

namespace halvoren::loose {

std::expected<ParsedEmail, LooseError> read_eml_file(const std::filesystem::path& path);
// `file_size` of the result is 0; the caller fills it.
std::expected<ParsedEmail, LooseError> parse_eml_bytes(std::span<const std::uint8_t> bytes,
                                                        std::optional<std::filesystem::path> source_path);

std::vector<AddressEntry> split_recipient_list(std::string_view value);
std::pair<std::string, std::string> split_name_address(std::string_view mailbox);
// Every mailbox of the From field of a stored header block (an MSG's or a
// store message's transport headers), decoded as an EML's own From is;
// empty when the block names no sender.
std::vector<AddressEntry> header_block_senders(std::string_view headers);

}  // namespace halvoren::loose
