#pragma once
// The benchmarks' reading of their own peak resident memory.
#include <fstream>
#include <string>

namespace halvoren::bench {

// VmHWM of this process, in MB (0 when /proc cannot tell).
inline double peak_rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

}  // namespace halvoren::bench
