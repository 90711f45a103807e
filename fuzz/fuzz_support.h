// Shared by the fuzz targets: typed values drawn from the fuzz input, and a loud failure when an
// outcome breaks the contract under test.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/unique_fd.h"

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

// A file that lives only in memory, reachable by path while the process runs: targets that read
// from a path get each input through it, and a fuzzer killed mid-run leaves nothing on disk.
class MemoryFile {
 public:
  explicit MemoryFile(const char* name) : fd_(::memfd_create(name, 0)) {
    if (!fd_) {
      std::perror("memfd_create");
      std::abort();
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_.get());
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // Replaces the contents with these bytes.
  void assign(const uint8_t* data, size_t size) {
    size_t written = 0;
    while (written < size) {
      const ssize_t n =
          ::pwrite(fd_.get(), data + written, size - written, static_cast<off_t>(written));
      if (n <= 0) {
        std::perror("pwrite");
        std::abort();
      }
      written += static_cast<size_t>(n);
    }
    if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) {
      std::perror("ftruncate");
      std::abort();
    }
  }
  const std::string& path() const { return path_; }

 private:
  UniqueFd fd_;
  std::string path_;
};

}  // namespace alphacut::fuzz
