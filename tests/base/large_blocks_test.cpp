#include "base/large_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace alphacut {
namespace {

// Every byte of a block can be written and read back.
void fill_and_check(void* block, size_t size, uint8_t value) {
  std::memset(block, value, size);
  const auto* bytes = static_cast<const uint8_t*>(block);
  EXPECT_EQ(bytes[0], value);
  EXPECT_EQ(bytes[size - 1], value);
}

TEST(LargeBlocks, SmallAndLargeBlocksHoldTheirSize) {
  for (const size_t size :
       {size_t{0}, size_t{1}, kLargeBlockMin - 1, kLargeBlockMin, 3 * kLargeBlockMin + 5}) {
    void* block = allocate_large_block(size);
    ASSERT_NE(block, nullptr) << size;
    if (size > 0) fill_and_check(block, size, 0x5A);
    free_large_block(block, size);
  }
  free_large_block(nullptr, kLargeBlockMin);  // ignored
}

// Test executables run with the checks on: whatever its size, a block is aligned for the
// libraries' vector code and holds the marker wherever nobody wrote, also when it is reused.
TEST(LargeBlocks, EveryBlockIsAlignedAndMarkedWhenHandedOut) {
  ASSERT_TRUE(large_block_checks_enabled());
  EXPECT_TRUE(enable_large_block_checks());  // already on: a second call changes nothing
  for (const size_t size : {size_t{1}, size_t{63}, size_t{64}, size_t{4097}, kLargeBlockMin + 12}) {
    SCOPED_TRACE(size);
    for (int round = 0; round < 2; ++round) {  // new, then from the cache
      auto* block = static_cast<uint8_t*>(allocate_large_block(size));
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kLargeBlockAlign, 0u);
      for (size_t i = 0; i < size; ++i) {
        ASSERT_EQ(block[i], kUnwrittenMarker) << "byte " << i << ", round " << round;
      }
      std::memset(block, 0, size);
      free_large_block(block, size);
    }
  }
}

TEST(LargeBlocks, AFreedBlockServesTheNextRequestOfItsSizeOnly) {
  if (!large_block_cache_enabled()) GTEST_SKIP() << "blocks come from the heap here";
  const size_t size = 2 * kLargeBlockMin + 4096;
  const auto before = large_block_cache_state();
  void* first = allocate_large_block(size);
  ASSERT_NE(first, nullptr);
  fill_and_check(first, size, 0x11);
  free_large_block(first, size);
  EXPECT_EQ(large_block_cache_state().blocks, std::min<size_t>(before.blocks + 1, 8));

  void* other_size = allocate_large_block(size + 4096);
  EXPECT_NE(other_size, first);
  void* again = allocate_large_block(size);
  EXPECT_EQ(again, first);  // the kept mapping, already faulted in
  free_large_block(other_size, size + 4096);
  free_large_block(again, size);
}

TEST(LargeBlocks, TheCacheStaysBounded) {
  if (!large_block_cache_enabled()) GTEST_SKIP() << "blocks come from the heap here";
  std::vector<void*> blocks;
  const size_t size = kLargeBlockMin * 3;
  for (int i = 0; i < 40; ++i) blocks.push_back(allocate_large_block(size + i * 4096));
  for (int i = 0; i < 40; ++i) free_large_block(blocks[i], size + i * 4096);
  const auto state = large_block_cache_state();
  EXPECT_LE(state.blocks, 8u);
  EXPECT_LE(state.bytes, size_t{512} << 20);
}

}  // namespace
}  // namespace alphacut
