#pragma once
// A custody log read back the way an examiner's tool reads it: line by
// line, each line's eight tab fields; and the check a test of a job cut
// short makes on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/custody_seal.hpp"
#include "lib/testing/testing.hpp"

namespace halvoren::testing {

// Every line of the log of `key` (all its segments, in order) that has the
// eight fields of an entry.
inline std::vector<std::vector<std::string>> custody_entries(const std::string& key) {
  std::vector<std::vector<std::string>> out;
  for (const auto& p : integrity::custody_segment_paths(key)) {
    std::ifstream in(p, std::ios::binary);
    for (std::string l; std::getline(in, l);)
      if (auto f = tab_fields(l); f.size() == 8) out.push_back(std::move(f));
  }
  return out;
}

// A job cut short (`why`: "program quit" or "evidence closed"): after its
// begin line the log holds one JOB_STOPPED line for it, on the begin line's
// target, and none of the job's own end lines (`ends`); the newest segment
// is sealed and verifies. Returns the stop line's detail.
inline std::string expect_job_stopped(const std::string& key, const std::string& begin,
                                      const std::vector<std::string>& ends, const std::string& why) {
  const auto entries = custody_entries(key);
  std::vector<std::string> job_lines;
  std::string begin_target, stopped_detail;
  for (const auto& e : entries) {
    const bool end = std::find(ends.begin(), ends.end(), e[2]) != ends.end();
    if (e[2] == begin) begin_target = e[6];
    if (e[2] == "JOB_STOPPED") stopped_detail = e[7];
    if (e[2] == begin || end || e[2] == "JOB_STOPPED")
      job_lines.push_back(e[2] + (e[2] == "JOB_STOPPED" ? " " + e[7].substr(0, e[7].find(" done=")) : std::string()));
  }
  EXPECT_EQ(job_lines, (std::vector<std::string>{begin, "JOB_STOPPED job=" + begin + " stopped=" + why}));
  for (const auto& e : entries) {
    if (e[2] == "JOB_STOPPED") {
      EXPECT_EQ(e[6], begin_target);
    }
  }
  EXPECT_NE(stopped_detail.find(" done="), std::string::npos) << stopped_detail;
  const auto segments = integrity::custody_segment_paths(key);
  EXPECT_FALSE(segments.empty());
  if (!segments.empty()) {
    EXPECT_EQ(integrity::verify_custody_segment(segments.back()).kind, integrity::SegmentVerdict::Kind::Verified);
  }
  return stopped_detail;
}

}  // namespace halvoren::testing
