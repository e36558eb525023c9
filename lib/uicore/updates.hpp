#pragma once
// The manual update check: a GET of the version text the maker publishes
// for this product, sent only when the examiner presses "CHECK FOR
// UPDATES". It sends nothing but the address and the user agent (product
// id and version). Nothing in the program starts a check by itself.
//
// There is no self-update on this platform: a downloaded program could only
// be run after its signature was verified, and the signature check is not
// available here, so the About window offers the downloads page instead.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/curl_request.hpp"
#include "lib/uicore/settings.hpp"

namespace halvoren::uicore {

enum class UpdateStatus : std::uint8_t { UpToDate, Available, Failed };
struct UpdateResult {
  UpdateStatus status = UpdateStatus::Failed;
  std::string version;  // Available: the published version, without a leading "v"
  bool operator==(const UpdateResult&) const = default;
};

// The product id without a leading "halvoren-" (an id longer than 8 bytes
// whose first 9 are "halvoren-"); any other id stays whole.
std::string update_folder_name(std::string_view product_id);
// Every "{folder}" of the template replaced by the folder name, then every
// "{product}" by the id.
std::string update_url(std::string_view templ, std::string_view product_id);
// <update_base_url>/downloads/{folder}/{product}.txt (one '/' between).
std::string version_text_url(std::string_view base, std::string_view product_id);

// A published version text: trimmed, at most 32 bytes, no line break,
// space, '<', '>' or '/', one leading lower-case 'v' dropped, then a digit
// first and only ASCII letters, digits, '.' and '-'.
std::optional<std::string> parse_version_text(std::string_view text);
// Digit runs compared as unsigned 32-bit numbers (missing ones count 0).
bool is_newer_version(std::string_view candidate, std::string_view running);

// The curl arguments of the check.
std::vector<std::string> update_check_args(std::string_view url, std::string_view user_agent,
                                           std::string_view ca_file);
// Blocking (a worker only). Failed when no address is set, curl is absent
// or fails, or the reply is not a version.
UpdateResult check_for_update(std::string_view product_id, std::string_view version, const SharedSettings& settings,
                              const platform::CurlRunner& run);

// The diagnostics line written once for every Available result.
inline constexpr const char* kAutoUpdateRefusedLine =
    "auto-update REFUSED: the signature check is not available on this platform";

}  // namespace halvoren::uicore
