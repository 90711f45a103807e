// Plan the lanes from one read of the frame times, run each on its own thread, join the pieces.
#include "lanes/lanes_run.h"

#include <sched.h>

#include <atomic>
#include <cstdio>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/path_extension.h"
#include "base/text.h"
#include "base/thread_setup.h"
#include "join/join_pieces.h"
#include "lanes/lane_folder.h"
#include "lanes/lane_plan.h"
#include "lanes/shared_progress.h"
#include "run/driver.h"
#include "split/file_identity.h"
#include "split/segment.h"
#include "split/time_range.h"

namespace alphacut {
namespace {

class DiscardingBuffer final : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char* /*text*/, std::streamsize count) override { return count; }
};

void write_line(std::ostream& console, const std::string& text) {
  const std::string line = console_line(text);
  console.write(line.data(), static_cast<std::streamsize>(line.size()));
}

uint32_t affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<uint32_t>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::optional<TimeRange> requested_range(const Args& args) {
  if (!args.start_ns && !args.duration_ns) return std::nullopt;
  return TimeRange{args.start_ns.value_or(0), args.duration_ns, args.part_as_typed};
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

// The frames in a second of `frames`, the frames of a lane's warm-up; 30 where they span no time.
double frames_per_second(const FrameTimes& times, const SegmentFrames& frames) {
  constexpr double kUnknownRate = 30.0;
  if (frames.end - frames.first < 2 || times.timescale <= 0) return kUnknownRate;
  const double span = static_cast<double>(times.ticks[frames.end - 1] - times.ticks[frames.first]) /
                      static_cast<double>(times.timescale);
  if (!(span > 0.0)) return kUnknownRate;
  return static_cast<double>(frames.end - frames.first - 1) / span;
}

// Lane `lane` of `lanes`: a piece of the run, or, for a piece of a split run, a lane of that piece.
Result<PieceSpan> place_lane(const Args& args, const FrameTimes& times,
                             const std::optional<TimeRange>& range, Segment lane) {
  if (args.segment) return place_piece(*args.segment, times, range, lane);
  return place_piece(lane, times, range);
}

// The length a piece's progress runs over: to the next piece's first frame, or, for the last, from
// its first frame to `end`, the run's end on its clock: the part's, or the input's own times, whose
// first frame the decoder places at `input_start`.
std::optional<double> piece_seconds(const FrameTimes& times, const PieceSpan& run,
                                    const PieceSpan& piece, std::optional<MediaTimestamp> end,
                                    std::optional<MediaTimestamp> input_start) {
  const auto seconds = [&times](int64_t ticks) {
    return static_cast<double>(ticks) / static_cast<double>(times.timescale);
  };
  const int64_t first = times.ticks[piece.frames.first];
  if (piece.frames.end < run.frames.end) return seconds(times.ticks[piece.frames.end] - first);
  if (!end) return std::nullopt;
  const int64_t origin = times.ticks[run.origin.value_or(0)];
  const double clock_start = run.origin || !input_start ? 0.0 : input_start->seconds();
  return std::max(end->seconds() - clock_start - seconds(first - origin), 0.0);
}

// The decoder's time of the input's first frame, which a last piece of the whole input counts its
// length from; absent when no frame comes.
Result<std::optional<MediaTimestamp>> first_frame_time(VideoDecoder& decoder) {
  const std::optional<VideoFrame> frame = AC_TRY(decoder.next_frame());
  if (!frame) return std::optional<MediaTimestamp>();
  return frame->timestamp();
}

// What the run knows before its lanes start: the input's frames and length, the lanes' places.
struct LanePlan {
  FrameTimes times;
  uint64_t frames = 0;
  std::optional<double> total_seconds;
  uint64_t frame_pixels = 0;
  uint32_t lanes = 1;
  std::vector<double> first_seconds;  // each lane's first frame, on the input's clock
};

Result<LanePlan> plan_lanes(const Args& args, const Stages& stages, uint32_t budget) {
  LanePlan plan;
  if (!stages.frame_times) return fail("this build cannot count an input's frames");
  plan.times = AC_TRY_CONTEXT(stages.frame_times(args.input),
                              "failed to count the frames of " + display_text(args.input));
  const std::optional<TimeRange> range = requested_range(args);
  std::optional<MediaTimestamp> duration;
  std::optional<MediaTimestamp> decoded_start;
  {
    std::unique_ptr<VideoDecoder> decoder =
        AC_TRY_CONTEXT(stages.open_decoder(args.input, args.max_dimension),
                       "failed to open video decoder for " + display_text(args.input));
    if (!decoder) return fail("video decoder was not created");
    duration = decoder->duration();
    if (range) AC_TRY(check_range_start(*range, duration));
    if (const std::optional<FrameSize> size = decoder->frame_size()) {
      plan.frame_pixels = uint64_t{size->width} * size->height;
    }
    if (args.segment && !range) decoded_start = AC_TRY(first_frame_time(*decoder));
  }
  const PieceSpan all = AC_TRY(place_piece(Segment{1, 1}, plan.times, range));
  // A piece of a split run runs its own frames in lanes.
  const PieceSpan own = args.segment ? AC_TRY(place_piece(*args.segment, plan.times, range)) : all;
  plan.frames = own.frames.end - own.frames.first;
  // The length the progress runs over: the input's, or where a run of the part ends it.
  std::optional<MediaTimestamp> end = duration;
  if (range && !plan.times.ticks.empty()) {
    const int32_t timescale = plan.times.timescale;
    const MediaTimestamp input_start =
        AC_TRY(MediaTimestamp::create(plan.times.ticks[0], timescale));
    const MediaTimestamp origin =
        AC_TRY(MediaTimestamp::create(plan.times.ticks[all.frames.first], timescale));
    end = AC_TRY(part_end_time(*range, duration, input_start, origin));
  }
  if (end) plan.total_seconds = end->seconds();
  if (args.segment) plan.total_seconds = piece_seconds(plan.times, all, own, end, decoded_start);
  const LaneWork work{plan.frames, frames_per_second(plan.times, own.frames), plan.frame_pixels};
  plan.lanes = AC_TRY(resolve_lanes(*args.jobs, budget, work));
  const double timescale = static_cast<double>(plan.times.timescale);
  for (uint32_t k = 1; k <= plan.lanes; ++k) {
    const PieceSpan span = AC_TRY(place_lane(args, plan.times, range, Segment{k, plan.lanes}));
    plan.first_seconds.push_back(static_cast<double>(plan.times.ticks[span.frames.first]) /
                                 timescale);
  }
  return plan;
}

// The lanes' meeting points: every lane set up before the first frame of any is written, and the
// first failure, which stops them all.
class LaneGroup {
 public:
  explicit LaneGroup(uint32_t lanes) : ready_(lanes) {}

  // Called by each lane once set up; waits for the others. Fails when a lane has failed.
  Status arrive(uint32_t lane, std::vector<std::string> notes) {
    if (lane == 1) notes_ = std::move(notes);
    ready_.count_down();
    go_.wait();
    if (stop_.load()) return fail("stopped: another lane failed");
    return {};
  }
  // For a lane that ends before arriving.
  void leave() { ready_.count_down(); }

  void fail_lane(uint32_t lane, Error error) {
    const std::lock_guard lock(mutex_);
    if (stop_.exchange(true)) return;
    first_failure_.emplace(lane, std::move(error));
  }

  void wait_ready() { ready_.wait(); }
  void start() { go_.count_down(); }

  const std::atomic<bool>& stop() const { return stop_; }
  bool stopped() const { return stop_.load(); }
  const std::vector<std::string>& notes() const { return notes_; }
  std::optional<std::pair<uint32_t, Error>> take_failure() {
    const std::lock_guard lock(mutex_);
    return std::move(first_failure_);
  }

 private:
  std::latch ready_;
  std::latch go_{1};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::optional<std::pair<uint32_t, Error>> first_failure_;
  std::vector<std::string> notes_;
};

// The identities of the files every lane's note records, each worked out once: the first lane to
// ask hashes the file while the others wait for its result.
class SharedIdentities {
 public:
  Result<std::string> identify(const std::string& path) {
    const MutexLock lock(mutex_);
    if (const auto known = known_.find(path); known != known_.end()) return known->second;
    std::string identity = AC_TRY(file_identity(path));
    known_.emplace(path, identity);
    return identity;
  }

 private:
  Mutex mutex_;
  std::map<std::string, std::string> known_ GUARDED_BY(mutex_);
};

// The stages, with the frame times read once and each file identified once for every lane.
Stages lane_stages(const Stages& stages, const FrameTimes& times, SharedIdentities& identities) {
  Stages cached = stages;
  cached.frame_times = [&times](const std::string&) -> Result<FrameTimes> { return times; };
  cached.identify_file = [&identities](const std::string& path) {
    return identities.identify(path);
  };
  return cached;
}

Status run_lanes(const Args& args, const Stages& stages, const LanePlan& plan, uint32_t budget,
                 const LaneFolder& folder, SharedProgress& progress, std::ostream& console) {
  const std::string extension = path_extension(args.output).value_or("mp4");
  SharedIdentities identities;
  const Stages cached = lane_stages(stages, plan.times, identities);
  LaneGroup group(plan.lanes);
  {
    std::vector<std::jthread> threads;
    threads.reserve(plan.lanes);
    for (uint32_t k = 1; k <= plan.lanes; ++k) {
      threads.emplace_back([&, k] {
        const std::string name = "ac-lane-" + std::to_string(k);
        set_up_this_thread(name.c_str(), ThreadPriority::Normal);
        Args lane_args = args;
        // A piece's lanes keep its number; the run's own lanes are pieces of it.
        std::optional<Segment> piece_lane;
        if (args.segment) {
          piece_lane = Segment{k, plan.lanes};
        } else {
          lane_args.segment = Segment{k, plan.lanes};
        }
        lane_args.output = folder.piece_path(k, extension);
        lane_args.jobs.reset();
        lane_args.no_overwrite = false;
        bool arrived = false;
        const LaneLink link{progress, group.stop(), lane_cores(budget, plan.lanes, k - 1),
                            piece_lane, [&](std::vector<std::string> notes) {
                              arrived = true;
                              return group.arrive(k, std::move(notes));
                            }};
        Status status = run_lane(lane_args, cached, link);
        if (!status) group.fail_lane(k, std::move(status).error());
        if (!arrived) group.leave();
      });
    }
    group.wait_ready();
    if (!group.stopped()) {
      // A piece carries no sound, so the notes about the input's tracks are the join's to give.
      if (!args.segment) {
        for (const std::string& note : group.notes()) write_line(console, "INFO: " + note);
      }
      progress.begin();
    }
    group.start();
  }  // every lane joined
  if (std::optional<std::pair<uint32_t, Error>> failure = group.take_failure()) {
    auto& [lane, error] = *failure;
    return fail(std::move(error).with_context("lane " + std::to_string(lane) + " (from " +
                                              seconds_text(plan.first_seconds[lane - 1]) + " s)"));
  }
  return {};
}

Status join_lanes(const Args& args, const LanePlan& plan, const LaneFolder& folder) {
  JoinArgs join;
  join.output = args.output;
  const std::string extension = path_extension(args.output).value_or("mp4");
  for (uint32_t k = 1; k <= plan.lanes; ++k) join.pieces.push_back(folder.piece_path(k, extension));
  if (args.segment) return join_lanes_into_piece(join, *args.segment);
  // The sound is written once, as a whole run writes it, from the input itself.
  if (args.output_kind != OutputKind::Mask) join.audio_from = args.input;
  DiscardingBuffer discarded;
  std::ostream quiet(&discarded);
  return join_pieces(join, quiet);
}

}  // namespace

Status run_in_lanes(const Args& args, const Stages& stages, std::ostream& console_stream,
                    Clock& clock, bool console_is_terminal) {
  if (args.check || !args.jobs || args.jobs->count == 1u) {
    return run(args, stages, console_stream, clock, console_is_terminal);
  }
  AC_TRY(check_run_inputs(args, stages));
  const EngineKind kind = AC_TRY(stages.detect_engine_kind(args.model_path));
  const uint32_t budget = thread_budget(args.threads, affinity_cpus());
  const LanePlan plan = AC_TRY(plan_lanes(args, stages, budget));
  if (plan.lanes == 1) return run(args, stages, console_stream, clock, console_is_terminal);
  // The join writes a mask to .mp4 only; found before any lane starts.
  if (args.output_kind == OutputKind::Mask && path_extension(args.output) != "mp4") {
    return fail("a mask written in lanes (--jobs) goes to an .mp4 file, not " +
                display_text(args.output));
  }
  DiscardingBuffer discarded;
  std::ostream quiet_stream(&discarded);
  std::ostream& console = args.quiet ? quiet_stream : console_stream;
  announce_run(args, kind, console);
  write_line(console, "INFO: Running " + std::to_string(plan.lanes) + " lanes");

  auto folder = LaneFolder::create(args.output);
  if (!folder) {
    return fail(os_error(folder.error())
                    .with_context("failed to create a folder beside " + display_text(args.output)));
  }
  SharedProgress progress(plan.frames, plan.total_seconds, console, clock,
                          run_progress_view(args, console_is_terminal));
  AC_TRY(run_lanes(args, stages, plan, budget, *folder, progress, console));
  progress.finish();
  AC_TRY(join_lanes(args, plan, *folder));
  write_line(console_stream, "DONE");
  return {};
}

}  // namespace alphacut
