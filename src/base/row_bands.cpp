#include "base/row_bands.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/pipeline_topology.h"
#include "base/thread_annotations.h"
#include "base/thread_setup.h"

namespace alphacut {
namespace {

size_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Band i of `bands` over [0, rows): the first rows % bands bands take one row more.
std::pair<size_t, size_t> band_range(size_t rows, size_t bands, size_t i) {
  const size_t base = rows / bands;
  const size_t extra = rows % bands;
  const size_t begin = i * base + std::min(i, extra);
  return {begin, begin + base + (i < extra ? 1 : 0)};
}

class BandPool {
 public:
  explicit BandPool(size_t workers) {
    workers_.reserve(workers);
    for (size_t i = 0; i < workers; ++i) {
      workers_.emplace_back([this] {
        set_up_this_thread(kRowBandThread.name, kRowBandThread.priority);
        work();
      });
    }
  }

  ~BandPool() {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    workers_.clear();  // joins
  }

  BandPool(const BandPool&) = delete;
  BandPool& operator=(const BandPool&) = delete;

  size_t threads() const { return workers_.size() + 1; }

  // Runs the job with the workers' help; false, running nothing, while another call holds the
  // pool (the caller then runs the bands itself).
  bool run(size_t rows, size_t bands, BandFunction band) EXCLUDES(mutex_) {
    std::unique_lock call(call_, std::try_to_lock);
    if (!call.owns_lock()) return false;
    {
      MutexLock lock(mutex_);
      band_ = band;
      rows_ = rows;
      bands_ = bands;
      next_.store(0, std::memory_order_relaxed);
      finished_ = 0;
      open_ = true;
      ++generation_;
    }
    wake_.notify_all();
    const size_t ran = run_bands();
    MutexLock lock(mutex_);
    finished_ += ran;
    // Workers that joined in still read the job until they leave; it closes only after that.
    while (finished_ != bands_ || active_ != 0) lock.wait(done_);
    open_ = false;
    band_.reset();
    return true;
  }

 private:
  // Claims and runs bands until none is left; returns how many this thread ran.
  size_t run_bands() {
    size_t ran = 0;
    for (;;) {
      const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= bands_) return ran;
      const auto [begin, end] = band_range(rows_, bands_, i);
      (*band_)(begin, end);
      ++ran;
    }
  }

  void work() EXCLUDES(mutex_) {
    uint64_t seen = 0;
    for (;;) {
      {
        MutexLock lock(mutex_);
        while (!stopping_ && generation_ == seen) lock.wait(wake_);
        if (stopping_) return;
        seen = generation_;
        if (!open_) continue;
        ++active_;
      }
      const size_t ran = run_bands();
      {
        MutexLock lock(mutex_);
        finished_ += ran;
        --active_;
      }
      done_.notify_one();
    }
  }

  std::mutex call_;  // one job at a time
  Mutex mutex_;
  std::condition_variable wake_;  // a job opened, or the pool stops
  std::condition_variable done_;  // a participant left the job
  uint64_t generation_ GUARDED_BY(mutex_) = 0;
  bool open_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  size_t active_ GUARDED_BY(mutex_) = 0;    // workers inside the open job
  size_t finished_ GUARDED_BY(mutex_) = 0;  // bands done
  // The open job: written under mutex_ while it is closed, read without it while it is open (no
  // one writes it then), so the analysis cannot tell; the open/active handshake above orders them.
  std::optional<BandFunction> band_;
  size_t rows_ = 0;
  size_t bands_ = 0;
  std::atomic<size_t> next_{0};
  std::vector<std::jthread> workers_;  // last: started after, joined before the state above
};

thread_local bool bands_inline = false;

std::atomic<size_t> thread_limit{kRowBandMaxThreads};

BandPool& pool() {
  static BandPool instance(std::min({available_cpus(), kRowBandMaxThreads, thread_limit.load()}) -
                           1);
  return instance;
}

}  // namespace

InlineRowBands::InlineRowBands() : was_inline_(bands_inline) {
  bands_inline = true;
}

InlineRowBands::~InlineRowBands() {
  bands_inline = was_inline_;
}

void limit_row_band_threads(size_t threads) {
  thread_limit.store(std::max<size_t>(threads, 1));
}

size_t row_band_threads() {
  return pool().threads();
}

void for_each_row_band(size_t rows, size_t min_rows, BandFunction band) {
  if (rows == 0) return;
  // An inline thread does not even start the workers: they would take its priority.
  if (!bands_inline) {
    const size_t by_size = rows / std::max<size_t>(min_rows, 1);
    const size_t bands = std::clamp<size_t>(by_size, 1, row_band_threads());
    if (bands > 1 && pool().run(rows, bands, band)) return;
  }
  band(0, rows);
}

void copy_in_bands(const uint8_t* from, uint8_t* to, size_t size) {
  if (size == 0) return;  // no pointers to step through
  constexpr size_t kBlock = 64 * 1024;
  const size_t blocks = size / kBlock;
  for_each_row_band(blocks, 8, [&](size_t begin, size_t end) {
    std::memcpy(to + begin * kBlock, from + begin * kBlock, (end - begin) * kBlock);
  });
  std::memcpy(to + blocks * kBlock, from + blocks * kBlock, size - blocks * kBlock);
}

}  // namespace alphacut
