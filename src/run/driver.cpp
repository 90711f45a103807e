// Run sequence: cheap checks, announcement, stage set-up, frame loop, completion.
#include "run/driver.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <system_error>

#include "base/large_blocks.h"
#include "base/path_extension.h"
#include "base/text.h"
#include "run/frame_pump.h"
#include "split/segment.h"
#include "split/time_range.h"

namespace alphacut {
namespace {

#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// One line, whatever the texts from outside inside it hold.
void write_line(std::ostream& console, const std::string& text) {
  const std::string line = console_line(text);
  console.write(line.data(), static_cast<std::streamsize>(line.size()));
}

// Whether something, a dangling link included, already has the name `path`.
bool name_taken(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// Where the lines that --quiet leaves out go.
class DiscardingBuffer final : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char* /*text*/, std::streamsize count) override { return count; }
};

Status validate_inputs(const Args& args) {
  AC_TRY(validate_video_extension(args.input, "input", args.allow_matroska));
  // The parser has already matched a cutout's or composite's output file to its kind.
  if (args.output_kind == OutputKind::Mask) {
    AC_TRY(validate_video_extension(args.output, "output"));
  }
  if (!path_exists(args.input)) {
    return fail("input file does not exist: " + display_text(args.input));
  }
  if (args.max_dimension && *args.max_dimension == 0) {
    return fail("--max-dimension must be greater than zero when provided");
  }
  if (args.no_overwrite && name_taken(args.output)) {
    return fail("output file already exists and --no-overwrite was given: " +
                display_text(args.output));
  }
  return {};
}

}  // namespace

void announce_run(const Args& args, EngineKind kind, std::ostream& console) {
  write_line(console, version_info_line());
  write_line(console, "INFO: Using " + std::string(engine_kind_display_name(kind)) +
                          " engine from model \"" + display_text(args.model_path) + "\"");
  write_line(console,
             "INFO: Generating segmentation mask for file \"" + display_text(args.input) + "\"");
  write_line(console, "INFO: Writing output file \"" + display_text(args.output) + "\"");
}

namespace {

// The three stages of one run. Released engine first, then encoder, then decoder, whichever exist.
struct RunStages {
  std::unique_ptr<VideoDecoder> decoder;
  std::unique_ptr<VideoEncoder> encoder;
  std::unique_ptr<CutoutEncoder> cutout;  // instead of `encoder` for a cutout or composite run
  std::unique_ptr<SegmentationEngine> engine;

  RunStages() = default;
  RunStages(const RunStages&) = delete;
  RunStages& operator=(const RunStages&) = delete;
  ~RunStages() {
    engine.reset();
    cutout.reset();
    encoder.reset();
    decoder.reset();
  }
};

// A factory that reports success must hand back an object; an empty one would crash the run.
template <typename T>
Result<std::unique_ptr<T>> require_object(Result<std::unique_ptr<T>> created, const char* what) {
  if (created && !*created) return fail(std::string(what) + " was not created");
  return created;
}

// The part of the input the command line asks for; absent for the whole input.
std::optional<TimeRange> requested_range(const Args& args) {
  if (!args.start_ns && !args.duration_ns) return std::nullopt;
  return TimeRange{args.start_ns.value_or(0), args.duration_ns, args.part_as_typed};
}

Result<std::unique_ptr<VideoDecoder>> open_decoder(const Args& args, const Stages& stages) {
  return AC_TRY_CONTEXT(
      require_object(stages.open_decoder(args.input, args.max_dimension), "video decoder"),
      "failed to open video decoder for " + display_text(args.input));
}

Result<std::unique_ptr<SegmentationEngine>> create_engine(const Args& args, const Stages& stages,
                                                          std::optional<FrameSize> frame_size,
                                                          std::optional<uint32_t> max_cores) {
  const bool cutout = args.output_kind != OutputKind::Mask;  // a composite is made of cutouts
  return AC_TRY_CONTEXT(
      require_object(stages.create_engine(EngineConfig{
                         args.model_path, args.downsample_ratio, args.downsample_ratio_auto, cutout,
                         frame_size, args.output_kind == OutputKind::Composite, max_cores}),
                     "segmentation engine"),
      "failed to initialize segmentation engine for " + display_text(args.model_path));
}

// "--check": what a run does before its first frame, short of creating the output: the input
// opened, its part and its piece placed, the model loaded. Released engine first, as in a run.
Status check_only(const Args& args, const Stages& stages, std::ostream& console) {
  RunStages checked;
  checked.decoder = AC_TRY(open_decoder(args, stages));
  const std::optional<TimeRange> range = requested_range(args);
  const std::optional<MediaTimestamp> duration = checked.decoder->duration();
  if (range) AC_TRY(check_range_start(*range, duration));
  if (args.segment) AC_TRY(plan_piece(args, stages, range, duration));
  checked.engine = AC_TRY(create_engine(args, stages, checked.decoder->frame_size(), args.threads));
  write_line(console, "INFO: Check passed for input \"" + display_text(args.input) +
                          "\" with model \"" + display_text(args.model_path) +
                          "\"; nothing was written");
  return {};
}

Status set_end_time(RunStages& stages, std::optional<MediaTimestamp> end_time) {
  if (stages.cutout) return stages.cutout->set_end_time(end_time);
  return stages.encoder->set_end_time(end_time);
}

// The run from opening the input on, after the checks and the announcement; with `lane`, one lane
// of a run in lanes, which reports its frames to the lanes' progress and writes no console line.
Status run_opened(const Args& args, const Stages& stages, std::ostream& console,
                  std::ostream& console_stream, Clock& clock, bool console_is_terminal,
                  const LaneLink* lane);

}  // namespace

ProgressView run_progress_view(const Args& args, bool console_is_terminal) {
  if (args.progress == ProgressStyle::Protocol) return ProgressView::Protocol;
  return console_is_terminal ? ProgressView::HumanTerminal : ProgressView::HumanLog;
}

Status check_run_inputs(const Args& args, const Stages& stages) {
  AC_TRY(validate_inputs(args));
  if (stages.check_output_folder) AC_TRY(stages.check_output_folder(args.output));
  return {};
}

std::string version_info_line() {
  return "INFO: Version " ALPHACUT_VERSION " Arch " + std::string(kArch);
}

Status validate_video_extension(std::string_view path, std::string_view role, bool matroska) {
  const std::string role_text(role);
  const std::optional<std::string> extension = path_extension(path);
  if (!extension) return fail(role_text + " path must have a video extension");
  if (const MediaExtension* row = media_extension(path); row != nullptr && row->video_input) {
    return {};
  }
  if (matroska && is_matroska_path(path)) return {};
  return fail(role_text + " path extension ." + *extension +
              " is not supported; this version accepts video files only (.mp4, .mov" +
              (matroska ? ", .mkv, .webm)" : ")"));
}

// A piece holds the frames its note lists, no fewer; only a last piece reading to the input's end
// may find a frame more.
Status check_piece_written(const PiecePlan& piece, uint64_t written) {
  const uint64_t listed = piece.note.frames.end - piece.note.frames.first;
  if (written == listed || (written > listed && piece.span.to_input_end)) return {};
  return fail("the piece wrote " + std::to_string(written) + " frame(s) where its note lists " +
              std::to_string(listed));
}

Status run(const Args& args, const Stages& stages, std::ostream& console_stream, Clock& clock,
           bool console_is_terminal) {
  AC_TRY(check_run_inputs(args, stages));
  const EngineKind kind = AC_TRY(stages.detect_engine_kind(args.model_path));
  // The INFO and PROGRESS lines; "DONE" always goes to the console itself.
  DiscardingBuffer discarded;
  std::ostream quiet_stream(&discarded);
  std::ostream& console = args.quiet ? quiet_stream : console_stream;
  if (args.check) return check_only(args, stages, console);
  announce_run(args, kind, console);
  return run_opened(args, stages, console, console_stream, clock, console_is_terminal, nullptr);
}

Status run_lane(const Args& args, const Stages& stages, const LaneLink& lane) {
  DiscardingBuffer discarded;
  std::ostream quiet_stream(&discarded);
  SteadyClock clock;
  return run_opened(args, stages, quiet_stream, quiet_stream, clock, false, &lane);
}

namespace {

Status run_opened(const Args& args, const Stages& stages, std::ostream& console,
                  std::ostream& console_stream, Clock& clock, bool console_is_terminal,
                  const LaneLink* lane) {
  RunStages run_stages;
  run_stages.decoder = AC_TRY(open_decoder(args, stages));
  const std::optional<MediaTimestamp> duration = run_stages.decoder->duration();
  // With a part of the input, the frame loop reads the part's frames instead of the decoder's.
  const std::optional<TimeRange> range = requested_range(args);
  if (range) AC_TRY(check_range_start(*range, duration));
  // A piece: split the input, or the part of it, before any output exists.
  std::optional<PiecePlan> piece;
  if (args.segment) {
    const std::optional<Segment> piece_lane = lane ? lane->piece_lane : std::nullopt;
    piece = AC_TRY(plan_piece(args, stages, range, duration, piece_lane));
  }
  std::optional<RangeReader> range_reader;
  if (range && !piece) {
    range_reader.emplace(*run_stages.decoder, *range, duration);
    AC_TRY(range_reader->open());
  }
  const bool cutout = args.output_kind != OutputKind::Mask;  // a composite is made of cutouts
  std::vector<std::string> lane_notes;
  if (cutout) {
    run_stages.cutout = AC_TRY_CONTEXT(
        require_object(
            args.output_kind == OutputKind::Composite
                ? stages.create_composite_encoder(args.output, args.input, args.background)
                : stages.create_cutout_encoder(args.output, args.input),
            "cutout encoder"),
        "failed to create video encoder for " + display_text(args.output));
    // A lane's pieces are joined into the run's output, whose notes these are.
    if (lane) lane_notes = run_stages.cutout->notes();
    // A piece carries no sound, so the notes about the input's tracks are the join's to give. A
    // piece of a part is marked once its warm-up has met the part's first frame, whose time
    // places the part's sound for the join.
    if (piece && !range) AC_TRY(run_stages.cutout->mark_as_piece(piece_note_text(piece->note)));
    if (!piece) {
      for (const std::string& note : run_stages.cutout->notes())
        write_line(console, "INFO: " + note);
    }
  } else {
    run_stages.encoder =
        AC_TRY_CONTEXT(require_object(stages.create_encoder(args.output), "video encoder"),
                       "failed to create video encoder for " + display_text(args.output));
    if (piece) AC_TRY(run_stages.encoder->mark_as_piece(piece_note_text(piece->note)));
  }
  // A part of the input ends where its own clock says, known only once its first frame is; a
  // piece before the last ends where the next begins, known once it has been read.
  if (!range && (!piece || piece->last)) AC_TRY(set_end_time(run_stages, duration));
  run_stages.engine =
      AC_TRY(create_engine(args, stages, run_stages.decoder->frame_size(),
                           lane ? std::optional<uint32_t>(lane->cores) : args.threads));
  // Each lane's model load leaves its working copies freed at once with every other lane's.
  if (lane) release_free_heap_pages();

  VideoDecoder* frames = run_stages.decoder.get();
  std::optional<MediaTimestamp> end_time = duration;
  if (range_reader) {
    AC_TRY(warm_up_engine(*range_reader, *run_stages.engine, cutout));
    end_time = range_reader->duration();
    AC_TRY(set_end_time(run_stages, end_time));
    // The sound keeps its place against the pictures: it starts at the first written frame.
    if (run_stages.cutout) {
      AC_TRY(run_stages.cutout->trim_sound(*range_reader->first_frame_time(), end_time));
    }
    frames = &*range_reader;
  }
  std::optional<SegmentReader> piece_reader;
  if (piece) {
    piece_reader.emplace(*run_stages.decoder, piece->span, duration);
    AC_TRY(warm_up_segment(*piece_reader, *run_stages.engine, cutout));
    if (range && run_stages.cutout) {
      const MediaTimestamp origin = *piece_reader->origin_time();
      const std::optional<MediaTimestamp> length =
          AC_TRY(part_end_time(*range, duration, *piece_reader->input_start(), origin));
      piece->note.settings.sound = PartSound{origin, length};
      piece->note.options += part_sound_text(*piece->note.settings.sound);
      AC_TRY(run_stages.cutout->mark_as_piece(piece_note_text(piece->note)));
    }
    frames = &*piece_reader;
  }

  std::optional<double> total_seconds;
  if (end_time) total_seconds = end_time->seconds();
  // A piece's progress runs over its own span, not the input's.
  if (piece) total_seconds = AC_TRY(piece_length_seconds(*piece_reader, *piece, range, duration));
  std::optional<ProgressReporter> progress;
  if (lane) {
    AC_TRY(lane->ready(std::move(lane_notes)));
  } else {
    progress.emplace(total_seconds, console, clock, run_progress_view(args, console_is_terminal));
    if (piece) progress->count_from_first_frame();
    progress->begin();
  }

  const FrameStages frame_stages{*frames, *run_stages.engine, run_stages.encoder.get(),
                                 run_stages.cutout.get(), lane ? &lane->stop : nullptr};
  FrameObserver& observer = lane ? lane->progress : *progress;
  const uint64_t frame_count = AC_TRY(pump_frames(frame_stages, observer, clock));
  if (frame_count == 0) return fail("input video did not produce any frames");
  if (piece) AC_TRY(check_piece_written(*piece, frame_count));
  if (piece && (range || !piece->last)) {
    AC_TRY(
        set_end_time(run_stages, AC_TRY(piece_end_time(*piece_reader, *piece, range, duration))));
  }
  if (progress) progress->finish(frame_count);
  if (cutout) {
    AC_TRY(run_stages.cutout->finalize());
  } else {
    AC_TRY(run_stages.encoder->finalize());
  }
  if (!lane) write_line(console_stream, "DONE");
  return {};
}

}  // namespace

}  // namespace alphacut
