#pragma once
// Damaged copies of sample messages: each file cut short at random points
// and with random bytes flipped, every copy parsed. Shared by the unit test
// and the sanitizer build's run (fuzz/damaged_copies.cpp); no test
// framework here, the caller reports the failures.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace halvoren::loose::test_support {

// Three EML and three MSG samples, relative to the samples folder.
std::vector<std::string> damaged_copy_samples();

struct DamageReport {
  std::size_t copies = 0;
  std::size_t opened = 0;
  std::size_t refused = 0;          // with an error (a failure unless it is named)
  std::size_t said_not_read = 0;    // opened copies that name what was not read
  std::vector<std::string> failures;
};

// `copies` cut copies and `copies` flipped copies of each sample. A copy
// passes when it opens or gives a named error ("GMime: ..." for EML, "not
// a compound file: ..." or "damaged MSG: ..." for MSG); an EML cut inside
// its header block opens with the header-cut note; a cut MSG that opens with
// less than the intact file gives names what it did not read.
DamageReport run_damaged_copies(const std::filesystem::path& samples, int copies, std::uint32_t seed);

}  // namespace halvoren::loose::test_support
