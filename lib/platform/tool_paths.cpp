#include "lib/platform/tool_paths.hpp"

#include <cctype>
#include <mutex>

#include "lib/platform/folders.hpp"

namespace halvoren::platform {
namespace fs = std::filesystem;

namespace {
std::mutex g_launcher_mu;
DetachedLauncher g_launcher;

std::expected<void, ProcessError> launch(const fs::path& program,
                                         const std::vector<std::string>& args) {
  DetachedLauncher l;
  {
    std::lock_guard lk(g_launcher_mu);
    l = g_launcher;
  }
  if (l) return l(program, args);
  return spawn_detached(program, args);
}

bool is_existing_folder(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec) return false;
  return st.type() == fs::file_type::directory;
}

std::string file_uri(const fs::path& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : fs::absolute(p).string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}
}  // namespace

void set_detached_launcher(DetachedLauncher launcher) {
  std::lock_guard lk(g_launcher_mu);
  g_launcher = std::move(launcher);
}

bool is_existing_file(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec) return false;
  return st.type() == fs::file_type::regular;
}

fs::path system_file_path(const std::string& name, const fs::path& dir) { return dir / name; }

std::optional<fs::path> system_tool_path(const std::string& name, const fs::path& dir) {
  fs::path p = dir / name;
  if (is_existing_file(p)) return p;
  return std::nullopt;
}

std::optional<fs::path> curl_exe_path() { return system_tool_path("curl"); }
fs::path desktop_opener_path() { return system_file_path("xdg-open"); }
std::optional<fs::path> event_log_tool_path() { return std::nullopt; }

std::vector<fs::path> openssl_candidates() {
  std::vector<fs::path> c;
  if (auto self = own_executable_path(); self && self->has_parent_path()) {
    c.push_back(self->parent_path() / "openssl");
  }
  c.emplace_back("/usr/bin/openssl");
  c.emplace_back("/usr/local/bin/openssl");
  return c;
}

std::optional<fs::path> find_openssl_exe() {
  for (const auto& p : openssl_candidates()) {
    if (is_existing_file(p)) return p;
  }
  return std::nullopt;
}

std::expected<void, ProcessError> open_address_in_browser(const std::string& url) {
  const bool web = url.starts_with("https://") || url.starts_with("http://");
  if (!web || url.find_first_of(" \t\r\n") != std::string::npos)
    return std::unexpected(ProcessError{ProcessErrorKind::SpawnFailed, "not a web address: " + url});
  return launch(desktop_opener_path(), {url});
}

void open_in_explorer(const fs::path& folder) {
  (void)launch(desktop_opener_path(), {folder.string()});
}

void reveal_in_explorer(const fs::path& path) {
  if (is_existing_folder(path)) {
    open_in_explorer(path);
    return;
  }
  // Ask the file manager to show the item selected; without D-Bus, open the
  // containing folder instead.
  if (auto dbus = system_tool_path("dbus-send")) {
    auto r = launch(*dbus, {"--session", "--dest=org.freedesktop.FileManager1", "--type=method_call",
                            "/org/freedesktop/FileManager1",
                            "org.freedesktop.FileManager1.ShowItems",
                            "array:string:" + file_uri(path), "string:"});
    if (r) return;
  }
  fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  (void)launch(desktop_opener_path(), {parent.string()});
}

std::expected<void, ProcessError> open_with_default_app(const fs::path& file) {
  return launch(desktop_opener_path(), {file.string()});
}

}  // namespace halvoren::platform
