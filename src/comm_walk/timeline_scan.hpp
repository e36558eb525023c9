#pragma once
// The whole-archive timeline scan: the delivery time of every message from
// the top folder down (the top folder's own messages included, a message
// node id taken once), read from the contents tables through an evidence
// source on the caller's thread (a job). Times that are 0 are left out;
// the folders whose messages could not be read are named.
#include <cstdint>
#include <string>
#include <vector>

#include "lib/platform/job.hpp"
#include "src/comm_walk/map_walk.hpp"
#include "src/evidence/context/evidence_source.hpp"

namespace halvoren::comm_walk {

struct TimelineScan {
  std::vector<std::uint64_t> filetimes;  // collection order: folder by folder, rows in table order
  std::vector<std::string> skipped_folders;
  std::uint64_t folders = 0;
  std::uint64_t messages = 0;  // rows seen
  std::uint64_t undated = 0;   // rows without a delivery time
  bool cancelled = false;
};

TimelineScan scan_timeline(evidence::EvidenceSource& source, const platform::CancelFlag& cancel,
                           const MapWalkProgress& progress = {});

// The folders a walk could not read, each once, by path: the top folder's
// mark, every folder's "not read" mark and every contents table not read.
std::vector<std::string> unread_folders(const evidence::EvidenceSource& source, const evidence::WalkSummary& summary);

}  // namespace halvoren::comm_walk
