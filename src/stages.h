// The three stages the run driver drives, declared here and implemented by the decoder, engine and
// encoder subsystems. The driver depends on nothing but these declarations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "frame/media_timestamp.h"
#include "frame/video_frame.h"

namespace alphacut {

// Source of upright BGRA frames on the video's own clock.
class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;
  // The stream duration settled at open; absent when neither the platform nor the container has
  // one.
  virtual std::optional<MediaTimestamp> duration() const = 0;
  // The next frame, or std::nullopt at the end of the stream.
  virtual Result<std::optional<VideoFrame>> next_frame() = 0;
};

// Sink of mask frames that writes the output video.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // Stores the input's duration as the stream's end time (absent clears it).
  virtual Status set_end_time(std::optional<MediaTimestamp> end_time) = 0;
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
};

// Turns each frame into a mask frame of the same size and timestamp; may carry state across calls.
class SegmentationEngine {
 public:
  virtual ~SegmentationEngine() = default;
  virtual Result<VideoFrame> process_frame(const VideoFrame& frame) = 0;
};

// The implementations the process entry wires into the driver (test doubles in the tests).
struct Stages {
  std::function<Result<std::unique_ptr<VideoDecoder>>(const std::string& input,
                                                      std::optional<uint32_t> max_dimension)>
      open_decoder;
  std::function<Result<std::unique_ptr<VideoEncoder>>(const std::string& output)> create_encoder;
  std::function<Result<EngineKind>(const std::string& model_path)> detect_engine_kind;
  std::function<Result<std::unique_ptr<SegmentationEngine>>(EngineConfig config)> create_engine;
};

}  // namespace alphacut
