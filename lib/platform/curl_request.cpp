#include "lib/platform/curl_request.hpp"

namespace halvoren::platform {

CurlRunner real_curl_runner() {
  return [](const ProcessSpec& spec) { return run_process(spec); };
}

bool is_loopback_literal_address(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  // The authority ends at the first '/', '?' or '#'.
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return false;  // user info: never exempt
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return host == "127.0.0.1" || host == "[::1]";
}

std::vector<std::string> curl_leading_args(std::string_view url, std::string_view ca_file) {
  std::vector<std::string> a{"--disable"};
  if (!is_loopback_literal_address(url)) {
    a.insert(a.end(), {"--proto", "=https", "--proto-redir", "=https"});
  }
  if (!ca_file.empty()) {
    a.emplace_back("--cacert");
    a.emplace_back(ca_file);
  }
  return a;
}

std::string user_agent(std::string_view product_id, std::string_view version) {
  std::string ua(product_id);
  ua += '/';
  ua.append(version);
  return ua;
}

}  // namespace halvoren::platform
