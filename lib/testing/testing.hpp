#pragma once
// Test helpers shared by every layer's tests.
//
//   auto snap = EvidenceSnapshot::take(path);   // before touching evidence
//   ... open, read, walk ...
//   snap.expect_unchanged();                    // bytes, size and mtime
//
//   auto dir = samples_dir();                   // ../shared/samples
//   if (!dir) GTEST_SKIP() << kSamplesMissing;
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvoren::testing {

struct EvidenceSnapshot {
  std::filesystem::path path;
  std::string sha256_hex;
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;

  static EvidenceSnapshot take(const std::filesystem::path& p);
  // Adds a GoogleTest failure naming what changed.
  void expect_unchanged() const;
};

std::string sha256_hex_of_file(const std::filesystem::path& p);
std::string sha256_hex_of(const void* data, std::size_t len);

// The source tree root (HALVOREN_SOURCE_DIR, set by CTest).
std::filesystem::path source_dir();
// tests/data under the source root.
std::filesystem::path test_data_dir();
// ../shared/samples beside the checkout, when it exists.
std::optional<std::filesystem::path> samples_dir();
inline constexpr const char* kSamplesMissing =
    "../shared/samples is not present beside the checkout; sample-file test skipped";

// Where tests write artefacts (screenshots): $HALVOREN_TEST_ARTIFACTS, else
// a folder under the build tree's temporary area. Created on demand.
std::filesystem::path artifacts_dir();

// A private temporary folder removed at scope end. One that lives to the
// end of the program (a function's static) is removed by
// remove_remaining_temp_dirs(), which the test entry calls before it ends
// the process without running static destructors.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void remove_remaining_temp_dirs();

// Sets (or with nullopt unsets) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A loopback listener that every proxy variable (http_proxy, https_proxy,
// all_proxy, in both cases) points at for its lifetime: anything that tries
// to reach the network through a proxy connects here instead, and
// `connection_tried` tells whether something did.
class ProxyTrap {
 public:
  ProxyTrap();
  ~ProxyTrap();
  ProxyTrap(const ProxyTrap&) = delete;
  ProxyTrap& operator=(const ProxyTrap&) = delete;
  int port() const { return port_; }
  bool connection_tried() const;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Runs of spaces, tabs, CR, LF and form feeds become one space; leading and
// trailing ones go. With ascii_only, bytes above 0x7F are dropped as well.
std::string collapse_white_space(const std::string& text, bool ascii_only = false);

std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& p);
// The tab-separated fields of one line (a custody entry has eight).
std::vector<std::string> tab_fields(const std::string& line);
void write_file_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes);
// Regular files under `dir`, its subfolders too (0 when it is not there);
// safe to call while another thread writes into it.
std::size_t regular_files_under(const std::filesystem::path& dir);

}  // namespace halvoren::testing
