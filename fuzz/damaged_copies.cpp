// The damaged-copies run of the sanitizer build: three hundred cut and
// three hundred flipped copies of each of three EML and three MSG samples,
// parsed under ASan and UBSan (any fault aborts the run). Each copy opens or
// gives a named error, and a cut copy that lost something says what was not
// read; the same check runs as a unit test in the normal build.
//
//   damaged_copies SAMPLES_DIR    # exit 0 when every copy passes
#include <cstdio>
#include <filesystem>

#include "src/loose/tests/damaged_copies.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: damaged_copies SAMPLES_DIR\n");
    return 2;
  }
  const auto report = halvoren::loose::test_support::run_damaged_copies(argv[1], 300, 2027);
  for (const auto& f : report.failures) std::fprintf(stderr, "FAIL %s\n", f.c_str());
  std::printf("damaged copies: %zu parsed, %zu opened (%zu saying what was not read), %zu refused with a named error, %zu failures\n",
              report.copies, report.opened, report.said_not_read, report.refused, report.failures.size());
  return report.failures.empty() && report.copies > 0 ? 0 : 1;
}
