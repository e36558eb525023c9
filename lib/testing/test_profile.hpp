#pragma once
// The private profile every test program runs with (test_main.cpp).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/testing/testing.hpp"

namespace halvoren::testing {

// The per-user folders of a test program: every test program's main()
// points LOCALAPPDATA, APPDATA and XDG_DATA_HOME, XDG_CONFIG_HOME,
// XDG_CACHE_HOME and XDG_STATE_HOME at folders of one private temporary
// folder before the first test and removes it after the last, so nothing a
// test reaches (the custody log and its signing key, settings, caches,
// checkpoints) is ever written into the real user's profile. A test that
// needs folders of its own still sets them with ScopedEnv.
class TestProfile {
 public:
  TestProfile();
  ~TestProfile();
  TestProfile(const TestProfile&) = delete;
  TestProfile& operator=(const TestProfile&) = delete;
  const std::filesystem::path& path() const { return dir_.path(); }
  // The variables set, in order.
  static const std::vector<std::string>& variables();

 private:
  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace halvoren::testing
