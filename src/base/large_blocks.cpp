#include "base/large_blocks.h"

#include <sys/mman.h>
#include <unistd.h>
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif
#include <valgrind/memcheck.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

#if defined(__SANITIZE_ADDRESS__)
#define ALPHACUT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ALPHACUT_ASAN 1
#endif
#endif

// The address and thread sanitizers bring their own allocator; glibc's heap is then never set up
// and its trim would walk nothing.
#if defined(ALPHACUT_ASAN) || defined(__SANITIZE_THREAD__)
#define ALPHACUT_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ALPHACUT_OWN_ALLOCATOR 1
#endif
#endif

#if defined(ALPHACUT_ASAN)
#include <sanitizer/asan_interface.h>
#define ALPHACUT_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define ALPHACUT_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define ALPHACUT_POISON(address, size) ((void)(address), (void)(size))
#define ALPHACUT_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace alphacut {
namespace {

#if defined(ALPHACUT_ASAN)
constexpr bool kChecksByDefault = true;
#else
constexpr bool kChecksByDefault = false;
#endif

// Enough for the picture-sized buffers a run frees and allocates again every frame (decoded and
// converted pictures, frames, masks, encoder pictures); beyond it a freed block is unmapped.
constexpr size_t kMaxCachedBlocks = 8;
constexpr size_t kMaxCachedBytes = size_t{512} << 20;
// Written between a block's end and its guard page, and verified when the block is freed.
constexpr uint8_t kSlackCanary = 0xC3;

enum class Checks : int { Undecided, Off, On };
std::atomic<Checks> g_checks{Checks::Undecided};

bool checks_on() {
  Checks state = g_checks.load(std::memory_order_acquire);
  if (state == Checks::Undecided) {
    const Checks chosen = kChecksByDefault ? Checks::On : Checks::Off;
    g_checks.compare_exchange_strong(state, chosen, std::memory_order_acq_rel);
    state = g_checks.load(std::memory_order_acquire);
  }
  return state == Checks::On;
}

size_t page_size() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

size_t round_up(size_t value, size_t step) {
  return (value + step - 1) / step * step;
}

// Where a fenced block of `size` bytes sits: [guard page][head | block | slack][guard page], the
// block aligned to kLargeBlockAlign and its slack (fewer bytes than that) ending at the guard.
struct Fence {
  size_t rounded;  // the block and its slack
  size_t body;     // the accessible pages
  size_t mapped;   // the whole mapping, guards included
  size_t offset;   // from the mapping's start to the block

  static size_t rounded_size(size_t size) {
    return round_up(size == 0 ? 1 : size, kLargeBlockAlign);
  }

  explicit Fence(size_t size)
      : rounded(rounded_size(size)),
        body(round_up(rounded, page_size())),
        mapped(body + 2 * page_size()),
        offset(page_size() + body - rounded) {}
};

bool fits_a_fence(size_t size) {
  return size <= SIZE_MAX / 4;
}

void* map_fenced(size_t size) {
  const Fence fence(size);
  void* mapping = mmap(nullptr, fence.mapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  auto* base = static_cast<uint8_t*>(mapping);
  if (mprotect(base + page_size(), fence.body, PROT_READ | PROT_WRITE) != 0) {
    munmap(mapping, fence.mapped);
    return nullptr;
  }
  return base + fence.offset;
}

void unmap_fenced(void* block, size_t size) {
  const Fence fence(size);
  auto* mapping = static_cast<uint8_t*>(block) - fence.offset;
  ALPHACUT_UNPOISON(mapping + page_size(), fence.body);  // the addresses may be mapped again
  munmap(mapping, fence.mapped);
}

// A block leaving the cache or a new mapping, about to be handed out.
void prepare(void* block, size_t size) {
  const Fence fence(size);
  auto* bytes = static_cast<uint8_t*>(block);
  uint8_t* head = bytes - (fence.offset - page_size());
  ALPHACUT_UNPOISON(head, fence.body);
  if (checks_on()) {
    std::memset(block, kUnwrittenMarker, size);
    std::memset(bytes + size, kSlackCanary, fence.rounded - size);
    ALPHACUT_POISON(head, static_cast<size_t>(bytes - head));
    ALPHACUT_POISON(bytes + size, fence.rounded - size);
  }
  // For memcheck, a reused block holds nothing anyone wrote, and nothing around it is ours.
  VALGRIND_MAKE_MEM_NOACCESS(head, static_cast<size_t>(bytes - head));
  VALGRIND_MAKE_MEM_NOACCESS(bytes + size, fence.rounded - size);
  VALGRIND_MAKE_MEM_UNDEFINED(block, size);
}

// A block coming back. With checks on, its slack must still hold the canary.
void retire(void* block, size_t size) {
  const Fence fence(size);
  auto* bytes = static_cast<uint8_t*>(block);
  if (checks_on()) {
#if !defined(ALPHACUT_ASAN)  // there the slack is poisoned instead, and reading it would report
    VALGRIND_MAKE_MEM_DEFINED(bytes + size, fence.rounded - size);
    for (size_t i = size; i < fence.rounded; ++i) {
      if (bytes[i] != kSlackCanary) {
        std::fprintf(stderr, "large block of %zu bytes at %p was written %zu bytes past its end\n",
                     size, block, i - size + 1);
        std::abort();
      }
    }
#endif
  }
  ALPHACUT_POISON(block, size);
  VALGRIND_MAKE_MEM_NOACCESS(block, size);
}

struct Block {
  void* address;
  size_t size;
};

// Blocks a cache gave up to make room (never more than it holds), unmapped outside its lock.
struct Evicted {
  std::array<Block, kMaxCachedBlocks> blocks;
  size_t count = 0;
};

class BlockCache {
 public:
  // Room made up front: keeping a block is called from deallocation, which must not fail.
  BlockCache() { blocks_.reserve(kMaxCachedBlocks); }

  void* take(size_t size) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    for (size_t i = 0; i < blocks_.size(); ++i) {
      if (blocks_[i].size != size) continue;
      void* address = blocks_[i].address;
      bytes_ -= size;
      blocks_.erase(blocks_.begin() + static_cast<ptrdiff_t>(i));
      return address;
    }
    return nullptr;
  }

  // Keeps the block for reuse, making room by giving up the blocks kept longest; false when it
  // alone is over the bound. What was given up is in `evicted`, for the caller to unmap.
  bool keep(void* address, size_t size, Evicted* evicted) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (size > kMaxCachedBytes) return false;
    while (blocks_.size() >= kMaxCachedBlocks || size > kMaxCachedBytes - bytes_) {
      evicted->blocks[evicted->count++] = blocks_.front();
      bytes_ -= blocks_.front().size;
      blocks_.erase(blocks_.begin());
    }
    blocks_.push_back({address, size});
    bytes_ += size;
    return true;
  }

  LargeBlockCacheState state() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return {blocks_.size(), bytes_};
  }

 private:
  Mutex mutex_;
  std::vector<Block> blocks_ GUARDED_BY(mutex_);
  size_t bytes_ GUARDED_BY(mutex_) = 0;
};

BlockCache& cache() {
  static BlockCache instance;
  return instance;
}

bool fenced(size_t size) {
  return checks_on() || size >= kLargeBlockMin;
}

}  // namespace

void keep_large_heap_blocks() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);
  mallopt(M_ARENA_MAX, 1);
#endif
}

void release_free_heap_pages() {
#if defined(__GLIBC__) && !defined(ALPHACUT_OWN_ALLOCATOR)
  malloc_trim(0);
#endif
}

bool enable_large_block_checks() {
  Checks expected = Checks::Undecided;
  g_checks.compare_exchange_strong(expected, Checks::On, std::memory_order_acq_rel);
  return g_checks.load(std::memory_order_acquire) == Checks::On;
}

bool large_block_checks_enabled() {
  return checks_on();
}

void* allocate_large_block(size_t size) {
  if (!fits_a_fence(size)) return nullptr;
  // Aligned as a fenced block is, for the libraries' vector code.
  if (!fenced(size)) return std::aligned_alloc(kLargeBlockAlign, Fence::rounded_size(size));
  void* block = cache().take(size);
  if (block == nullptr) block = map_fenced(size);
  if (block != nullptr) prepare(block, size);
  return block;
}

void free_large_block(void* block, size_t size) {
  if (block == nullptr) return;
  if (!fenced(size)) {
    std::free(block);
    return;
  }
  retire(block, size);
  Evicted evicted;
  if (!cache().keep(block, size, &evicted)) unmap_fenced(block, size);
  for (size_t i = 0; i < evicted.count; ++i) {
    unmap_fenced(evicted.blocks[i].address, evicted.blocks[i].size);
  }
}

bool large_block_cache_enabled() {
  return true;
}

LargeBlockCacheState large_block_cache_state() {
  return cache().state();
}

}  // namespace alphacut
