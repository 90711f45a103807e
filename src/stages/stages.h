// The three stages the run driver drives, declared here and implemented by the decoder, engine and
// encoder subsystems. The driver depends on nothing but these declarations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "frame/background.h"
#include "frame/cutout_frame.h"
#include "frame/frame_times.h"
#include "frame/media_timestamp.h"
#include "frame/video_frame.h"

namespace alphacut {

// A frame's width and height in pixels.
struct FrameSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// Source of upright BGRA frames on the video's own clock.
class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;
  // The size of the frames to come as settled at open (upright, after any size limit); absent
  // where the decoder cannot tell before its first frame.
  virtual std::optional<FrameSize> frame_size() const { return std::nullopt; }
  // The stream duration settled at open; absent when neither the platform nor the container has
  // one.
  virtual std::optional<MediaTimestamp> duration() const = 0;
  // The next frame, or std::nullopt at the end of the stream.
  virtual Result<std::optional<VideoFrame>> next_frame() = 0;
  // Moves reading to the key frame at or before `position` (or to the first frame), so that the
  // frames before it need not all be decoded; the frames that follow may still begin before
  // `position`. A decoder that cannot seek reads on from where it is: its callers drop the frames
  // before the time they want either way.
  virtual Status seek(MediaTimestamp position) {
    (void)position;
    return {};
  }
};

// Sink of mask frames that writes the output video.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // Stores the input's duration as the stream's end time (absent clears it).
  virtual Status set_end_time(std::optional<MediaTimestamp> end_time) = 0;
  // Marks the output as a piece of a split run: its file carries `note` as its comment. Only
  // before the first frame.
  virtual Status mark_as_piece(std::string note) {
    (void)note;
    return fail("this video encoder cannot write a piece");
  }
  // Accepts one frame; the encoder copies what it needs.
  virtual Status write_frame(const VideoFrame& frame) = 0;
  // Completes the output file; called once, only after at least one frame.
  virtual Status finalize() = 0;
};

enum class EngineKind { Onnx, Metal };

// "ONNX" or "Metal", as the engine INFO line shows the kind.
constexpr std::string_view engine_kind_display_name(EngineKind kind) {
  return kind == EngineKind::Onnx ? "ONNX" : "Metal";
}

struct EngineConfig {
  std::string model_path;  // exactly as typed
  float downsample_ratio;  // exactly as parsed; validated by the engine
  // Set for "--downsample-ratio auto": the engine works the ratio out from the size of the first
  // frame it is given, and `downsample_ratio` is not used.
  bool downsample_ratio_auto = false;
  bool foreground = false;  // the run writes a cutout: the model must give its colour output too
  // The frames to come, where the decoder knows them before the first: how much decoding and
  // encoding runs beside the model, and so how many cores the model's threads leave to it.
  std::optional<FrameSize> frame_size;
  // The output has 8 bits (a composite): the cutout's planes may come as 16-bit fractions.
  bool fraction_planes = false;
  // The most cores the engine's threads may use (a thread budget, or a lane's share of it); absent:
  // the cores the process may run on.
  std::optional<uint32_t> max_cores;
};

// Turns each frame into a mask frame of the same size and timestamp; may carry state across calls.
class SegmentationEngine {
 public:
  virtual ~SegmentationEngine() = default;
  virtual Result<VideoFrame> process_frame(const VideoFrame& frame) = 0;
  // The same model run, giving the subject's colour and alpha planes as the model produced them
  // instead of a mask. Only engines created with `foreground` set offer it.
  virtual Result<CutoutFrame> process_cutout(const VideoFrame& frame) {
    (void)frame;
    return fail("segmentation engine does not produce a cutout");
  }
  // Names the frame of the call after the next one, so that the engine may start on it while the
  // next call runs. Only a hint: results are the same without it, and a call with a frame never
  // named runs as if nothing had been started. The engine knows the frame again by its pixels'
  // address, size and time, so `next` stays alive until the call that runs it.
  virtual void prefetch(const VideoFrame& next) { (void)next; }
  // Whether prefetch does anything; the caller then reads its frames one further ahead.
  virtual bool prefetches() const { return false; }
};

// Sink of cutout frames that writes the subject with its alpha, or over a background (and the
// input's sound).
class CutoutEncoder {
 public:
  virtual ~CutoutEncoder() = default;
  // What the writer has to say before the first frame (audio tracks it leaves out), one line each.
  virtual std::vector<std::string> notes() const = 0;
  // Stores the input's duration as the stream's end time (absent clears it).
  virtual Status set_end_time(std::optional<MediaTimestamp> end_time) = 0;
  // Marks the output as a piece of a split run: its file carries `note` as its comment and no
  // sound (the join adds the input's). Only before the first frame.
  virtual Status mark_as_piece(std::string note) {
    (void)note;
    return fail("this cutout encoder cannot write a piece");
  }
  // For a part of the input, whose frames come rebased so that the first of them is at zero: the
  // sound is cut to the same part, from `first_frame` (that frame's time in the input) for
  // `length` (absent: to the input's end), and starts at zero with it. Called before the first
  // frame; without it the sound keeps the input's times.
  virtual Status trim_sound(MediaTimestamp first_frame, std::optional<MediaTimestamp> length) = 0;
  virtual Status write_cutout(CutoutFrame frame) = 0;
  // Completes the output file; called once, only after at least one frame. Until then the file
  // does not exist under its own name.
  virtual Status finalize() = 0;
};

// The implementations the process entry wires into the driver (test doubles in the tests).
struct Stages {
  std::function<Result<std::unique_ptr<VideoDecoder>>(const std::string& input,
                                                      std::optional<uint32_t> max_dimension)>
      open_decoder;
  std::function<Result<std::unique_ptr<VideoEncoder>>(const std::string& output)> create_encoder;
  std::function<Result<EngineKind>(const std::string& model_path)> detect_engine_kind;
  std::function<Result<std::unique_ptr<SegmentationEngine>>(EngineConfig config)> create_engine;
  // The writer of `--output-kind cutout`; `input` is where the sound comes from.
  std::function<Result<std::unique_ptr<CutoutEncoder>>(const std::string& output,
                                                       const std::string& input)>
      create_cutout_encoder;
  // The writer of `--output-kind composite`: the same frames laid over `background`.
  std::function<Result<std::unique_ptr<CutoutEncoder>>(
      const std::string& output, const std::string& input, const BackgroundChoice& background)>
      create_composite_encoder;
  // The frame times of `input`, from its container alone (no decoding): what "--segment" splits.
  std::function<Result<FrameTimes>(const std::string& input)> frame_times;
  // Optional: fails when the output's folder cannot take the file, as its writer would fail later.
  std::function<Status(const std::string& output)> check_output_folder;
  // Optional: the identity a piece's note records for the file at `path`; absent, the piece works
  // it out from the file itself. For runs that place several pieces of one input at once.
  std::function<Result<std::string>(const std::string& path)> identify_file;
};

}  // namespace alphacut
