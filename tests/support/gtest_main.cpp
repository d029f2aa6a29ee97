// Test entry shared by the test executables: makes the source and build folders known to the
// tests through ZARN_SOURCE_DIR and ZARN_BINARY_DIR (unless the environment sets them), so a
// test binary runs the same under CTest and on its own.

#include <cstdlib>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  setenv("ZARN_SOURCE_DIR", ZARN_SOURCE_DIR_DEFAULT, 0);
  setenv("ZARN_BINARY_DIR", ZARN_BINARY_DIR_DEFAULT, 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
