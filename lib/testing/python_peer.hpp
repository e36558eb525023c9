#pragma once
// A Python script run as an independent reader for a test: its standard
// output is read as JSON. None when /usr/bin/python3 is missing; a script
// that fails is a test failure (and none).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/platform/process.hpp"

namespace halvoren::testing {

inline std::optional<nlohmann::json> python_json(const std::string& script, const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  if (!std::filesystem::exists(spec.program)) return std::nullopt;
  spec.args = {"-c", script};
  for (const auto& a : args) spec.args.push_back(a);
  spec.timeout = std::chrono::milliseconds(120000);
  auto run = platform::run_process(spec);
  if (!run || !run->success()) {
    ADD_FAILURE() << "python failed: " << (run ? run->stderr_text : run.error().text);
    return std::nullopt;
  }
  return nlohmann::json::parse(run->stdout_text);
}

}  // namespace halvoren::testing
