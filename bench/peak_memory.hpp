#pragma once
// The benchmarks' reading of their own peak resident memory.
#include <fstream>
#include <string>

namespace halvoren::bench {

// A field of /proc/self/status given in kB ("VmHWM:", "VmRSS:"), in MB (0
// when /proc cannot tell).
inline double status_mb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
  return 0;
}

// VmHWM of this process, in MB.
inline double peak_rss_mb() { return status_mb("VmHWM:"); }

}  // namespace halvoren::bench
