// main() of every GoogleTest program here: listing the tests is harmless
// anywhere; running them needs the private /dev/shm testbox makes.
#include <gtest/gtest.h>

#include "private_shm.h"

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!testing::GTEST_FLAG(list_tests)) {
    quollex::test::require_private_shm(argv[0]);
  }
  return RUN_ALL_TESTS();
}
