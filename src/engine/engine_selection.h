// Engine selection: recognises a model file's format and builds the engine that runs it.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "stages/stages.h"

namespace alphacut {

// Metal when the file's first 8 bytes are "RVMMETAL", otherwise Onnx (short files included).
// Fails with "failed to open model for format detection: {path}" or "failed to read model header:
// {path}", each caused by the operating system's error; a path that does not name a regular file
// (a directory, a named pipe, a device) fails with the first, caused by what it names, before
// anything is read.
Result<EngineKind> detect_engine_kind(const std::string& model_path);

// Keeps the model runtime from collecting usage data and sending it away: this runtime's release
// records the process, its sessions and its models in a cache under the user's home and uploads
// them unless ORT_DISABLE_TELEMETRY is set before its environment starts. Sets that variable to 1
// unless the user's environment already sets it. It changes the process environment, so the
// process entry calls it before any thread starts; the engine calls it again before it creates
// the runtime's environment, for processes (tests, benchmarks) that did not.
void disable_model_runtime_telemetry();

// Detects the format again and builds its engine. A Metal model is refused; an ONNX model gives an
// RvmOnnxEngine (with the automatic ratio when `downsample_ratio_auto` is set), whose construction
// errors pass through unchanged.
Result<std::unique_ptr<SegmentationEngine>> create_engine(EngineConfig config);

}  // namespace alphacut
