#pragma once
// How every call to the maker's server starts curl: by absolute path with
// an argument vector, "--disable" first (no configuration file is read),
// HTTPS only (also for redirects) except for the literal loopback
// addresses 127.0.0.1 and [::1] that tests serve, never "-k", the examiner's
// CA file when one is set, and any body on standard input.
//
// The runner is a seam: the program uses run_process, tests pass a fake
// that records the call and answers.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/process.hpp"

namespace halvoren::platform {

using CurlRunner = std::function<std::expected<ProcessResult, ProcessError>(const ProcessSpec&)>;
// Runs the process description with run_process.
CurlRunner real_curl_runner();

// True when the address's host is exactly the literal 127.0.0.1 or [::1]
// (the name localhost is not exempt: it may resolve elsewhere).
bool is_loopback_literal_address(std::string_view url);

// The arguments every call starts with: "--disable", then "--proto =https
// --proto-redir =https" unless the address is a loopback literal, then
// "--cacert <file>" when `ca_file` is not empty.
std::vector<std::string> curl_leading_args(std::string_view url, std::string_view ca_file);

// "<product id>/<version>".
std::string user_agent(std::string_view product_id, std::string_view version);

}  // namespace halvoren::platform
