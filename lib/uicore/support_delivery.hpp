#pragma once
// What the program sends to the maker's support service, and how: feature
// requests and the two diagnostic submissions (a header-only sample of an
// unopenable file, a message diagnostic) as the four-member request body,
// crash logs as the five-member problem report. Every body is built first,
// shown to the examiner exactly as it will leave (address and body), and
// only sent after the examiner confirms; it goes to curl on standard input.
//
// The service's address is the setting support_url (nothing is built in);
// the path is "/api/feature-request.php".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/curl_request.hpp"
#include "lib/uicore/settings.hpp"

namespace halvoren::uicore {

// One POST as the examiner confirms it: where it goes and the exact bytes.
struct PreparedPost {
  std::string endpoint;
  std::string body;
};

// JSON string escaping of one value (without the quotes): \\ \" \n \r \t,
// other controls below U+0020 as \u00xx, everything else unchanged.
std::string json_escape_text(std::string_view text);

// <support_url>/api/feature-request.php; empty when no address is set.
std::string support_endpoint(const SharedSettings& settings);

// {"product","version","email","request"}: email and request trimmed.
std::string feature_request_body(std::string_view product_id, std::string_view version, std::string_view email,
                                 std::string_view request);
// The same four members followed by "kind":"crash".
std::string support_report_body(std::string_view product_id, std::string_view version, std::string_view email,
                                std::string_view request);

// ---- Feature requests and diagnostic submissions ----
enum class Delivery : std::uint8_t { Delivered = 0, NotDelivered = 1 };
std::vector<std::string> feature_request_args(std::string_view endpoint, std::string_view user_agent,
                                              std::string_view ca_file);
// The status after the last "HTTP_STATUS:" of curl's output, read as an
// unsigned 32-bit number ("+" allowed); 0 when missing or unreadable.
std::uint32_t feature_request_status(std::string_view curl_stdout);
// Blocking (workers only). 2xx is Delivered; otherwise the reason goes to
// diagnostics.log ("feature-request: exit=...").
Delivery send_feature_request(const PreparedPost& post, std::string_view product_id, std::string_view version,
                              std::string_view ca_file, const platform::CurlRunner& run);

// ---- Problem reports (crash logs) ----
inline constexpr std::size_t kReportRequestLimit = 262'144;  // bytes of the request text
// The request text over the limit gives its refusal text.
std::optional<std::string> report_size_refusal(std::string_view request);
std::vector<std::string> support_report_args(std::string_view endpoint, std::string_view user_agent,
                                             std::string_view ca_file);
// curl's result read back: absent when the server confirmed receipt
// (2xx and a JSON object whose "success" is true), else the sentence to show.
std::optional<std::string> parse_report_reply(bool exit_ok, int exit_code, std::string_view out,
                                              std::string_view err);
// Blocking (workers only). Absent: delivered.
std::optional<std::string> send_support_report(const PreparedPost& post, std::string_view product_id,
                                               std::string_view version, std::string_view ca_file,
                                               const platform::CurlRunner& run);

// ---- Report texts ----
// The trimmed text, or "(none)" when nothing is left.
std::string none_if_blank(std::string_view text);
std::string crash_report_text(std::string_view email, std::string_view note, std::string_view log_text);
std::string unsupported_report_text(std::string_view file_name, std::uint64_t file_size,
                                    const std::optional<std::string>& detected_as, std::string_view parser_error,
                                    std::string_view note, std::string_view header_hex);
// The "[RAW_BODY_0x1009_BASE64 n chars]" block that follows the diagnostic.
std::string raw_body_block(std::string_view raw_body_base64);
std::string diagnostic_report_text(std::string_view email, std::string_view diagnostic,
                                   const std::optional<std::string>& raw_body_base64, bool include_raw_body);

// Control characters (U+0000..U+001F, U+007F..U+009F) dropped, at most 400
// characters kept.
std::string clean_reply_text(std::string_view text);

}  // namespace halvoren::uicore
