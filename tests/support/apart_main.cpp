// The main of the test programs that run our programs, or processes named like them: the run
// keeps its processes to itself (support/apart.h), then goes on as GoogleTest's own main.
#include <gmock/gmock.h>

#include <string_view>

#include "support/apart.h"

int main(int argc, char** argv) {
  bool apart = true;
  // Listing the tests runs none, and a death test's child is inside its parent's run already.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--gtest_list_tests") || arg.starts_with("--gtest_internal_run_death_test"))
      apart = false;
  }
  if (apart) tolbrin::test::RunApart(TOLBRIN_TURN_LOCK);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
