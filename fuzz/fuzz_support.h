// Shared by the fuzz targets: typed values drawn from the fuzz input, and a loud failure when an
// outcome breaks the contract under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace alphacut::fuzz {

// Reads values front to back; once the input runs out, the rest of a value is zero.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return size_ == 0; }
  template <typename T>
  T take() {
    T value{};
    const size_t n = size_ < sizeof(T) ? size_ : sizeof(T);
    if (n > 0) std::memcpy(&value, data_, n);
    data_ += n;
    size_ -= n;
    return value;
  }
  // The rest of the input, repeated to fill `out` (zeros when nothing is left).
  void fill(std::vector<uint8_t>& out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = size_ == 0 ? 0 : data_[i % size_];
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

// Aborts with "{subject}: {what}" when `condition` is false, so the fuzzer keeps the input.
inline void require(bool condition, const char* subject, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "%s: %s\n", subject, what);
    std::abort();
  }
}

}  // namespace alphacut::fuzz
