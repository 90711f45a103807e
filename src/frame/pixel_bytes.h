// The byte buffer a frame owns. Frame-sized buffers are written whole by the loop that fills them,
// so they are allocated without first being zeroed: at 4K that zeroing alone was a pass over 33 MB
// per buffer on the thread the model waits for.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace alphacut {

// std::allocator, except that a value constructed without arguments is default-initialised
// (left as it is for bytes) instead of value-initialised (zeroed).
template <typename T>
class DefaultInitAllocator : public std::allocator<T> {
 public:
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };

  DefaultInitAllocator() = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}  // NOLINT: rebinding copies

  template <typename U>
  void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(place)) U;
  }
  template <typename U, typename... Args>
  void construct(U* place, Args&&... args) {
    std::construct_at(place, std::forward<Args>(args)...);
  }
};

// Sized with resize() or the count constructor, its bytes are unspecified until written.
using PixelBytes = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

}  // namespace alphacut
