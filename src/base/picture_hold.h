// The one rule every writer times its pictures by: a picture is held until the next one's time
// gives its duration; the last one lasts to the stream's end when that lies after it. Times and
// durations are plain counts on one clock, whichever clock the caller writes on.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

namespace alphacut {

// The duration of a held picture at `held` once the next one starts at `next`: their distance,
// exact (two 64-bit times may lie further apart than a 64-bit duration holds). Not positive when
// the times do not increase; the caller decides what that means.
constexpr __int128 held_duration(int64_t held, int64_t next) {
  return __int128{next} - held;
}

// The duration of the last picture, at `held`: up to `end` when that lies after it and the
// distance fits in 64 bits (an end is only a hint), else `previous` (the duration of the picture
// before it, when there was one). Absent when neither gives one.
std::optional<int64_t> last_held_duration(int64_t held, std::optional<int64_t> end,
                                          std::optional<int64_t> previous = std::nullopt);

// The stamps of pictures on their way to the file, oldest first: each picture's time, and its
// duration once known. Only the newest may still wait for its duration, until the next picture's
// time or the end gives it.
class PictureStamps {
 public:
  struct Stamp {
    int64_t time;
    std::optional<int64_t> duration;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };

  // Whether the newest picture still waits for its duration; no picture is queued meanwhile.
  bool last_waits() const { return !stamps_.empty() && !stamps_.back().duration; }
  // Queues a picture; with no duration it waits for set_last_duration. Only while !last_waits().
  void push(int64_t time, std::optional<int64_t> duration) { stamps_.push_back({time, duration}); }
  // Gives the waiting newest picture its duration. Only while last_waits().
  void set_last_duration(int64_t duration) { stamps_.back().duration = duration; }

  // Whether the oldest picture's stamp is complete, so that its output can be written.
  bool front_ready() const { return !stamps_.empty() && stamps_.front().duration.has_value(); }
  // Removes and returns the oldest stamp. Only while !empty().
  Stamp take_front();
  // Removes the oldest stamp at `time` and returns its duration, for output that comes back in
  // another order than the pictures went in; absent when no picture at `time` is queued.
  std::optional<int64_t> take_duration_at(int64_t time);

  bool empty() const { return stamps_.empty(); }
  size_t size() const { return stamps_.size(); }
  void clear() { stamps_.clear(); }

 private:
  std::deque<Stamp> stamps_;
};

}  // namespace alphacut
