#include "base/large_blocks.h"

#include <sys/mman.h>
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include <cstdlib>
#include <mutex>
#include <vector>

namespace alphacut {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUseCache = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUseCache = false;
#else
constexpr bool kUseCache = true;
#endif
#else
constexpr bool kUseCache = true;
#endif

// Enough for the picture-sized buffers a run frees and allocates again every frame (decoded and
// converted pictures, frames, masks, encoder pictures); beyond it a freed block is unmapped.
constexpr size_t kMaxCachedBlocks = 8;
constexpr size_t kMaxCachedBytes = size_t{512} << 20;

struct Block {
  void* address;
  size_t size;
};

class BlockCache {
 public:
  // Room made up front: keeping a block is called from deallocation, which must not fail.
  BlockCache() { blocks_.reserve(kMaxCachedBlocks); }

  void* take(size_t size) {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < blocks_.size(); ++i) {
      if (blocks_[i].size != size) continue;
      void* address = blocks_[i].address;
      bytes_ -= size;
      blocks_.erase(blocks_.begin() + static_cast<ptrdiff_t>(i));
      return address;
    }
    return nullptr;
  }

  // Keeps the block for reuse; false when the cache is full.
  bool keep(void* address, size_t size) {
    std::lock_guard lock(mutex_);
    if (blocks_.size() >= kMaxCachedBlocks || size > kMaxCachedBytes - bytes_) return false;
    blocks_.push_back({address, size});
    bytes_ += size;
    return true;
  }

  LargeBlockCacheState state() {
    std::lock_guard lock(mutex_);
    return {blocks_.size(), bytes_};
  }

 private:
  std::mutex mutex_;
  std::vector<Block> blocks_;
  size_t bytes_ = 0;
};

BlockCache& cache() {
  static BlockCache instance;
  return instance;
}

}  // namespace

void keep_large_heap_blocks() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);
  mallopt(M_ARENA_MAX, 1);
#endif
}

void* allocate_large_block(size_t size) {
  if (!kUseCache || size < kLargeBlockMin) return std::malloc(size == 0 ? 1 : size);
  if (void* reused = cache().take(size)) return reused;
  void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return mapped == MAP_FAILED ? nullptr : mapped;
}

void free_large_block(void* block, size_t size) {
  if (block == nullptr) return;
  if (!kUseCache || size < kLargeBlockMin) {
    std::free(block);
    return;
  }
  if (!cache().keep(block, size)) munmap(block, size);
}

bool large_block_cache_enabled() {
  return kUseCache;
}

LargeBlockCacheState large_block_cache_state() {
  return cache().state();
}

}  // namespace alphacut
