// Frame-sized memory kept apart from the heap, reused, and fenced by guard pages. The program keeps
// the heap's freed memory (large blocks are never handed back, so the model's per-run tensors do
// not fault in fresh pages); frame buffers that come and go between those tensors fragmented that
// heap, and how much it grew depended on thread timing. Here they are mappings of their own, and a
// freed one waits, mapped and already faulted in, for the next buffer of its size.
//
// Libraries the sanitizers do not instrument (the codecs, the scaler) write into these blocks, so
// every block ends at an inaccessible page: a write past its end faults at once instead of landing
// in a neighbour. With checks on (test executables and the sanitizer build), every block is fenced
// whatever its size, is filled with kUnwrittenMarker whenever it is handed out, so that a byte
// nobody wrote shows, and the few bytes between its end and the guard page are verified when it is
// freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace alphacut {

// The process-wide allocator setting the program makes at start-up (glibc; elsewhere nothing). The
// model's large intermediate tensors are allocated and freed on every run; by default each is a
// fresh mapping whose pages are faulted in and zeroed again every frame, which costs more than the
// run's arithmetic. Kept in the heap and never handed back, the same memory is reused. One arena
// serves every thread: a buffer filled on a worker and freed on the main thread otherwise churned
// the worker's arena, whose freed pages went back to the system and were faulted in again.
void keep_large_heap_blocks();

// Hands the heap's free pages back to the system (glibc; elsewhere nothing). Since the heap is
// never trimmed on its own, for a moment that left much of it free for good: several lanes each
// reading and analysing the model at once.
void release_free_heap_pages();

// Blocks from this size up come from the cache or a new fenced mapping; smaller ones from the heap
// (unless checks are on).
inline constexpr size_t kLargeBlockMin = size_t{1} << 20;
// Every block starts at this alignment, the most any vector code in the libraries asks for.
inline constexpr size_t kLargeBlockAlign = 64;
// What a block holds where nobody has written, with checks on.
inline constexpr uint8_t kUnwrittenMarker = 0xA5;

// Turns the checks on for the rest of the process. Only before the first block is allocated (false
// afterwards, and nothing changes): a block must be freed the way it was allocated.
bool enable_large_block_checks();
bool large_block_checks_enabled();

// `size` bytes, contents unspecified (the marker with checks on); null when memory runs out.
void* allocate_large_block(size_t size);
// Returns a block from allocate_large_block with the same `size`. With checks on, a block whose
// bytes past its end were changed ends the process with a message on standard error.
void free_large_block(void* block, size_t size);

// False when every block comes straight from the heap (never, today; kept for the tests).
bool large_block_cache_enabled();

// Blocks waiting for reuse and their bytes (for tests).
struct LargeBlockCacheState {
  size_t blocks;
  size_t bytes;
};
LargeBlockCacheState large_block_cache_state();

// A standard allocator over the functions above. Values a container constructs without arguments
// are default-initialised (left as they are, for bytes) instead of zeroed: frame-sized buffers are
// written whole by whatever fills them.
template <typename T>
class LargeBlockAllocator {
  static_assert(alignof(T) <= alignof(std::max_align_t));

 public:
  using value_type = T;

  LargeBlockAllocator() = default;
  template <typename U>
  LargeBlockAllocator(const LargeBlockAllocator<U>&) noexcept {}  // NOLINT: rebinding copies

  T* allocate(size_t count) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    void* block = allocate_large_block(count * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* values, size_t count) noexcept { free_large_block(values, count * sizeof(T)); }

  template <typename U>
  void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(place)) U;
  }
  template <typename U, typename... Args>
  void construct(U* place, Args&&... args) {
    std::construct_at(place, std::forward<Args>(args)...);
  }

  template <typename U>
  bool operator==(const LargeBlockAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace alphacut
