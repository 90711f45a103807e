// The main of every test executable. Frame buffers get their guard pages and the unwritten-byte
// marker whatever their size, before anything is allocated, so that the tests' small pictures are
// fenced as a real run's large ones are.
#include <gtest/gtest.h>

#include <cstdio>

#include "base/large_blocks.h"

int main(int argc, char** argv) {
  if (!alphacut::enable_large_block_checks()) {
    std::fprintf(stderr, "large-block checks could not be enabled: a block was allocated first\n");
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
