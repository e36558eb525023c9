#pragma once
// The real samples the tool windows that chart a whole evidence (the
// timeline, the communication map) are tested on: enron's PST, the folder
// of loose messages and an OST, with enron's bytes snapshot to check it
// unchanged. `skip` says why such a window test cannot run.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/testing/testing.hpp"

namespace halvoren::testing {

struct ChartSamples {
  std::string skip;
  std::filesystem::path pst, eml, ost;
  std::optional<EvidenceSnapshot> snap;

  ChartSamples() {
    const auto samples = samples_dir();
    if (!std::getenv("DISPLAY")) skip = "no display (run under xvfb-run)";
    else if (!samples) skip = kSamplesMissing;
    else if (!std::filesystem::exists(*samples / "pst/npm-pst-extractor/enron.pst"))
      skip = "enron.pst is not among the samples";
    if (!skip.empty()) return;
    pst = *samples / "pst/npm-pst-extractor/enron.pst";
    eml = *samples / "eml";
    ost = *samples / "ost/aspose/SampleOstFile.ost";
    snap = EvidenceSnapshot::take(pst);
  }
};

}  // namespace halvoren::testing
