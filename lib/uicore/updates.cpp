#include "lib/uicore/updates.hpp"

#include <cstdint>
#include <limits>

#include "lib/platform/tool_paths.hpp"
#include "lib/platform/utf.hpp"
#include "lib/uicore/text_util.hpp"

namespace halvoren::uicore {

std::string update_folder_name(std::string_view product_id) {
  constexpr std::string_view maker = "halvoren-";
  if (product_id.size() > 8 && product_id.substr(0, maker.size()) == maker)
    return std::string(product_id.substr(maker.size()));
  return std::string(product_id);
}

namespace {
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

std::string joined(std::string_view base, std::string_view path) {
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  out.append(path);
  return out;
}
}  // namespace

std::string update_url(std::string_view templ, std::string_view product_id) {
  return replace_all(replace_all(std::string(templ), "{folder}", update_folder_name(product_id)), "{product}",
                     product_id);
}

std::string version_text_url(std::string_view base, std::string_view product_id) {
  return update_url(joined(base, "/downloads/{folder}/{product}.txt"), product_id);
}

std::optional<std::string> parse_version_text(std::string_view text) {
  std::string_view t = trim_unicode(text);
  if (t.empty() || t.size() > 32) return std::nullopt;
  if (t.find_first_of("\n\r <>/") != std::string_view::npos) return std::nullopt;
  if (t.front() == 'v') t.remove_prefix(1);
  if (t.empty() || t.front() < '0' || t.front() > '9') return std::nullopt;
  for (char c : t) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(t);
}

namespace {
std::vector<std::uint32_t> version_numbers(std::string_view v) {
  std::vector<std::uint32_t> out;
  std::size_t i = 0;
  while (i < v.size()) {
    if (v[i] < '0' || v[i] > '9') {
      ++i;
      continue;
    }
    std::uint64_t n = 0;
    bool fits = true;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
      n = n * 10 + static_cast<std::uint64_t>(v[i] - '0');
      if (n > std::numeric_limits<std::uint32_t>::max()) {
        fits = false;
        n = 0;  // keeps the running value small; the run is dropped
      }
      ++i;
    }
    if (fits) out.push_back(static_cast<std::uint32_t>(n));
  }
  return out;
}
}  // namespace

bool is_newer_version(std::string_view candidate, std::string_view running) {
  const auto a = version_numbers(candidate);
  const auto b = version_numbers(running);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint32_t x = i < a.size() ? a[i] : 0;
    const std::uint32_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::vector<std::string> update_check_args(std::string_view url, std::string_view user_agent,
                                           std::string_view ca_file) {
  std::vector<std::string> a = platform::curl_leading_args(url, ca_file);
  a.insert(a.end(), {"-sfL", "--max-time", "8", "--max-filesize", "256", "-A", std::string(user_agent),
                     std::string(url)});
  return a;
}

UpdateResult check_for_update(std::string_view product_id, std::string_view version, const SharedSettings& settings,
                              const platform::CurlRunner& run) {
  if (settings.update_base_url.empty()) return {};
  const auto curl = platform::curl_exe_path();
  if (!curl) return {};
  const std::string url = version_text_url(settings.update_base_url, product_id);
  platform::ProcessSpec spec;
  spec.program = *curl;
  spec.args = update_check_args(url, platform::user_agent(product_id, version), settings.support_ca_file);
  spec.timeout = std::chrono::milliseconds(15000);
  auto r = run(spec);
  if (!r || !r->success()) return {};
  auto published = parse_version_text(platform::sanitize_utf8(r->stdout_text));
  if (!published) return {};
  if (is_newer_version(*published, version)) return {UpdateStatus::Available, *published};
  return {UpdateStatus::UpToDate, {}};
}

}  // namespace halvoren::uicore
