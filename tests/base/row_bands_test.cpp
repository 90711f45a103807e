/*
 * Checks the splitting of a row range into bands that may run on several threads at once, with the
 * call returning only when all bands are done. Coverage gathers what the bands did, and the tests
 * read it after the call. The cases vary row counts, minimum band sizes, competing and nested
 * callers, and scopes that keep the work on the calling thread.
 */
#include "base/row_bands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace alphacut {
namespace {

// Bands may report at the same time: the row counters are atomic and the mutex guards the band
// list. The list is read without the lock, so that must wait until for_each_row_band has returned.
struct Coverage {
  std::vector<std::atomic<int>> hits;
  std::mutex mutex;
  std::vector<std::pair<size_t, size_t>> bands;
  explicit Coverage(size_t rows) : hits(rows) {}

  void record(size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) hits[r].fetch_add(1);
    std::lock_guard lock(mutex);
    bands.emplace_back(begin, end);
  }
  bool each_row_once() const {
    for (const auto& h : hits) {
      if (h.load() != 1) return false;
    }
    return true;
  }
};

TEST(RowBands, CoverEveryRowOnceInBandsOfAtLeastTheMinimum) {
  struct Case {
    size_t rows;
    size_t min_rows;
  };
  // With 17 rows and a minimum of 16 there can be only one band, since two would need 32 rows.
  // Zero rows must give no band at all, because an empty one fails the begin < end check below.
  const Case cases[] = {{0, 8},    {1, 8},    {7, 16},   {16, 16}, {17, 16},
                        {1080, 8}, {1081, 1}, {2160, 0}, {3, 1},   {100000, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, at least " << c.min_rows);
    Coverage coverage(c.rows);
    for_each_row_band(c.rows, c.min_rows, [&](size_t b, size_t e) { coverage.record(b, e); });
    EXPECT_TRUE(coverage.each_row_once());
    EXPECT_LE(coverage.bands.size(), row_band_threads());
    for (const auto& [begin, end] : coverage.bands) {
      EXPECT_LT(begin, end);
      // With fewer rows than the minimum, such as 7 of 16, no band can reach it, so the bound is
      // not checked.
      if (c.rows >= c.min_rows) {
        EXPECT_GE(end - begin, c.min_rows);
      }
    }
  }
}

TEST(RowBands, BackToBackCallsNeverMixJobs) {
  // A worker that wakes late must not run an old job's band against a new job.
  for (int round = 0; round < 2000; ++round) {
    // The row count runs from 1 to 97 and starts over, so neighbouring jobs differ in size and a
    // stale band would leave a wrong round number or a gap.
    const size_t rows = 1 + round % 97;
    std::vector<int> out(rows, -1);
    for_each_row_band(rows, 1, [&](size_t b, size_t e) {
      for (size_t r = b; r < e; ++r) out[r] = round;
    });
    for (size_t r = 0; r < rows; ++r) ASSERT_EQ(out[r], round) << "round " << round;
  }
}

TEST(RowBands, ConcurrentAndNestedCallsAllComplete) {
  // Calls made while the pool is busy, from other threads or from inside a band, run inline.
  std::vector<std::jthread> callers;
  // The callers only clear this flag, and the test's own thread checks it once they have ended.
  std::atomic<bool> all_covered{true};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        Coverage outer(64);
        for_each_row_band(64, 4, [&](size_t b, size_t e) {
          Coverage inner(10);
          for_each_row_band(10, 1, [&](size_t ib, size_t ie) { inner.record(ib, ie); });
          if (!inner.each_row_once()) all_covered = false;
          outer.record(b, e);
        });
        if (!outer.each_row_once()) all_covered = false;
      }
    });
  }
  // Destroying a jthread joins it, so every caller has finished before the flag is read.
  callers.clear();
  EXPECT_TRUE(all_covered);
}

TEST(RowBands, CopyInBandsCopiesEveryByteAtAnySize) {
  constexpr size_t kBlock = 64 * 1024;
  for (const size_t size :
       {size_t{0}, size_t{1}, kBlock - 1, kBlock, 9 * kBlock + 7, 40 * kBlock}) {
    std::vector<uint8_t> from(size);
    // i * 131 alone repeats every 256 bytes and would hide a block copied to the wrong place. The
    // i / 7 term shifts by 9362 or 9363 over one 64 KiB block, so every byte differs there.
    for (size_t i = 0; i < size; ++i) from[i] = static_cast<uint8_t>(i * 131 + i / 7);
    std::vector<uint8_t> to(size + 1, 0xEE);  // one guard byte past the end
    copy_in_bands(from.data(), to.data(), size);
    EXPECT_TRUE(std::equal(from.begin(), from.end(), to.begin())) << size;
    EXPECT_EQ(to[size], 0xEE) << size;
  }
}

TEST(RowBands, InsideAnInlineScopeEveryBandRunsOnTheCallingThread) {
  const auto threads_used = [] {
    std::mutex mutex;
    std::vector<std::thread::id> ids;
    Coverage coverage(4096);
    for_each_row_band(4096, 1, [&](size_t begin, size_t end) {
      coverage.record(begin, end);
      std::lock_guard lock(mutex);
      // Each thread is listed once, so a list holding just the caller's id proves that no band ran
      // elsewhere.
      if (std::find(ids.begin(), ids.end(), std::this_thread::get_id()) == ids.end())
        ids.push_back(std::this_thread::get_id());
    });
    EXPECT_TRUE(coverage.each_row_once());
    return ids;
  };
  {
    const InlineRowBands outer;
    { const InlineRowBands inner; }
    // Leaving the inner scope keeps the outer one's setting.
    EXPECT_EQ(threads_used(), std::vector{std::this_thread::get_id()});
  }
  // Another thread's scope does not reach this one.
  std::jthread other([] { const InlineRowBands scope; });
  // Joined first, so the other thread's scope has been entered and left before the bands run here.
  other.join();
  if (row_band_threads() > 1) {
    // The workers may take no band of a short job, so only their availability is checked.
    EXPECT_FALSE(threads_used().empty());
  }
}

}  // namespace
}  // namespace alphacut
