#pragma once
// For tests that run the vision engine's test stand-in
// (tests/vision_stand_in.cpp, whose path the test target defines as
// HALVOREN_VISION_STAND_IN): a folder of the test's own holding it as
// llama-server with two small model files and its "stand-in.conf", and
// what it logged.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/testing/testing.hpp"
#include "src/local_ai/vision/vision_engine.hpp"

namespace halvoren::testing {

// The stand-in as llama-server with two small model files, behaving as `conf` says.
struct VisionStandIn {
  TempDir dir;
  local_ai::VisionEngineSetup setup;
  explicit VisionStandIn(const std::string& conf = "") {
    namespace fs = std::filesystem;
    const fs::path d = dir.path() / "vision";
    fs::create_directories(d);
    fs::copy_file(HALVOREN_VISION_STAND_IN, d / "llama-server");
    std::ofstream(d / "vision-lo-v1.bin") << "model";
    std::ofstream(d / "vision-lo-proj-v1.bin") << "projector";
    std::ofstream(d / "stand-in.conf") << conf;
    setup = {d / "llama-server", d / "vision-lo-v1.bin", d / "vision-lo-proj-v1.bin"};
  }
  std::filesystem::path file(const char* name) const { return setup.engine.parent_path() / name; }
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    std::ifstream in(file("stand-in.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& l : log()) n += l.starts_with(prefix);
    return n;
  }
};

}  // namespace halvoren::testing
