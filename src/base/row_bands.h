// Row-parallel loops for the per-frame pixel kernels. A picture's rows are split into contiguous
// bands that run on a process-wide set of worker threads, the calling thread taking bands itself.
// The workers sleep between calls, so they cost nothing while the model runs. Each row is computed
// exactly as a serial loop would compute it, so results do not depend on the split.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace alphacut {

class BandFunction;

// A callable band(begin, end), other than a BandFunction itself.
template <typename F>
concept BandCallable = !std::is_same_v<std::remove_cvref_t<F>, BandFunction> &&
                       std::is_invocable_v<F&, size_t, size_t>;

// A non-owning view of a callable band(begin, end), valid while the callable lives.
class BandFunction {
 public:
  template <BandCallable F>
  BandFunction(F&& f)  // NOLINT(google-explicit-constructor): built in place at each call
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, size_t b, size_t e) {
          (*static_cast<std::remove_reference_t<F>*>(o))(b, e);
        }) {}

  void operator()(size_t begin, size_t end) const { call_(object_, begin, end); }

 private:
  void* object_;
  void (*call_)(void*, size_t, size_t);
};

// The smallest band for rows of a picture: enough rows that waking a worker costs little next to
// the band's work.
inline constexpr size_t kMinRowsPerBand = 16;

// Calls band(begin, end) for contiguous bands that cover [0, rows) exactly once, and returns once
// every band is done. A band holds at least `min_rows` rows unless `rows` itself is smaller. With a
// single band, while another thread's call is running, or on a thread inside an InlineRowBands
// scope, every band runs on the calling thread. `band` must be safe to run concurrently on disjoint
// bands.
void for_each_row_band(size_t rows, size_t min_rows, BandFunction band);

// While it lives, the constructing thread runs all its bands itself. For threads whose work
// overlaps the model run: the workers are then left to the calls that run while the model does not.
class InlineRowBands {
 public:
  InlineRowBands();
  ~InlineRowBands();
  InlineRowBands(const InlineRowBands&) = delete;
  InlineRowBands& operator=(const InlineRowBands&) = delete;

 private:
  bool was_inline_;
};

// The number of threads a call can use, the caller included.
size_t row_band_threads();

// Bounds the threads a call can use, the caller included, to `threads` (at least 1): the run's
// thread budget. Only before the first call; later it has no effect.
void limit_row_band_threads(size_t threads);

// Copies `size` bytes from `from` to `to` (not overlapping) in bands: a frame that is no longer in
// any cache is drawn from memory faster by several cores than by one.
void copy_in_bands(const uint8_t* from, uint8_t* to, size_t size);

}  // namespace alphacut
