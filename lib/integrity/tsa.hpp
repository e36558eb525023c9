#pragma once
// RFC 3161 time stamps: the request is made by the openssl program, sent by
// curl (both started by absolute path), and the reply is checked before it
// is accepted: status granted, a SHA-256 message imprint equal to the hash
// of the data file, and the nonce of our request. A refusal is a failure.
// The query and reply files live in a private folder made for the request.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::integrity {

struct TsaResult {
  std::vector<std::uint8_t> token;  // the DER TimeStampResp as received
  std::string tsa_url;
  std::string data_sha256;
};

struct TsaError {
  enum class Kind {
    BuildRequest,  // openssl missing or failing, or no request made
    Network,       // curl missing or failing to start, reply unreadable (text)
    NonOk,         // curl's non-zero exit code (code)
    Empty,         // empty reply, or one that is not a DER structure
    SaveFile,      // data not hashed or token not saved (text)
    Rejected,      // the authority refused the request (text: its status)
    InvalidReply,  // a reply that does not answer our request (text)
  } kind = Kind::BuildRequest;
  std::string text;
  std::uint32_t code = 0;
  // "BuildRequest", "NonOk(28)" (curl said nothing; with its words: "could
  // not connect to {url}: {reason}"), "Network(\"...\")".
  std::string display() const;
};

struct TsaOptions {
  // Tools to use instead of the installed ones (tests); a path that is not
  // an existing file counts as not found.
  std::optional<std::filesystem::path> openssl;
  std::optional<std::filesystem::path> curl;
  // When set, the reply's signature is also checked against this CA bundle.
  std::optional<std::filesystem::path> ca_file;
  std::chrono::seconds transfer_limit{30};
};

inline constexpr std::uint64_t kTsaReplyLimit = 1048576;

std::expected<TsaResult, TsaError> request_rfc3161_timestamp(
    const std::filesystem::path& data_file, const std::string& tsa_url,
    const TsaOptions& options = {});

// A time stamp of a SHA-256 digest (64 lower-case hexadecimal digits): only
// the digest goes into the request. The whole transfer is limited to
// `options.transfer_limit` plus one second.
std::expected<TsaResult, TsaError> request_rfc3161_digest_timestamp(std::string_view digest_hex,
                                                                    const std::string& tsa_url,
                                                                    const TsaOptions& options = {});

// Whether a kept token (a DER TimeStampResp) grants a time stamp of exactly
// this SHA-256 digest; the error says why not. The token's signature is not
// checked here (that needs the authority's certificate).
std::expected<void, std::string> timestamp_token_matches(std::span<const std::uint8_t> token,
                                                         std::span<const std::uint8_t> digest);

std::expected<void, TsaError> save_timestamp_token(const std::filesystem::path& token_path,
                                                   std::span<const std::uint8_t> token);

// Checks a reply against the request it answers and the digest sent. The
// error is Empty, Rejected or InvalidReply.
std::expected<void, TsaError> check_timestamp_reply(std::span<const std::uint8_t> reply,
                                                    std::span<const std::uint8_t> request,
                                                    std::span<const std::uint8_t> digest,
                                                    const std::optional<std::filesystem::path>& ca_file);

}  // namespace halvoren::integrity
