// The entry of every test program. The tests run with the per-user folders
// of a private temporary profile (TestProfile), never the real user's.
// After the tests have run it ends the process without running static
// destructors: a worker still finishing (a cancelled job, a dropped
// receiver) must not meet objects that exit is tearing down. The temporary
// folders that statics kept are removed first.
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

#include "lib/testing/test_profile.hpp"
#include "lib/testing/testing.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int rc = 0;
  {
    halvoren::testing::TestProfile profile;
    rc = RUN_ALL_TESTS();
  }
  halvoren::testing::remove_remaining_temp_dirs();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(rc);
}
