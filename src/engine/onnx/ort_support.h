// ONNX Runtime plumbing for the engine: owners for the runtime's C handles, the translation of its
// status objects into Error values, the process-wide environment and type names for messages.
#pragma once

#include <onnxruntime_c_api.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace alphacut::ort {

// The runtime's C API table for the version these headers declare, or null when the loaded
// runtime is older than the headers. Every handle below exists only after environment() succeeded,
// so their deleters may rely on it.
const OrtApi* api();

// Turns a status returned by the runtime into a Status, taking ownership of it. The error's message
// is the runtime's own text. This is the only place runtime failures enter the error chain.
Status check(OrtStatus* status);

// One stateless deleter per handle type, each releasing through the matching Release call.
#define ALPHACUT_ORT_OWNER(Type, Alias)       \
  struct Type##Deleter {                      \
    void operator()(Ort##Type* handle) const; \
  };                                          \
  using Alias = std::unique_ptr<Ort##Type, Type##Deleter>;

ALPHACUT_ORT_OWNER(Env, EnvPtr)
ALPHACUT_ORT_OWNER(SessionOptions, SessionOptionsPtr)
ALPHACUT_ORT_OWNER(Session, SessionPtr)
ALPHACUT_ORT_OWNER(TypeInfo, TypeInfoPtr)
ALPHACUT_ORT_OWNER(TensorTypeAndShapeInfo, TensorInfoPtr)
ALPHACUT_ORT_OWNER(MemoryInfo, MemoryInfoPtr)
ALPHACUT_ORT_OWNER(Value, ValuePtr)
ALPHACUT_ORT_OWNER(ArenaCfg, ArenaCfgPtr)

#undef ALPHACUT_ORT_OWNER

// The variable that keeps the runtime from recording and uploading usage data, read once when its
// first environment starts.
inline constexpr char kTelemetryOptOut[] = "ORT_DISABLE_TELEMETRY";

// Sets kTelemetryOptOut to 1 unless it is already set (see disable_model_runtime_telemetry).
void disable_telemetry();

// The process-wide environment, created on first use with a logger that discards every message,
// telemetry disabled first, and a CPU arena that sessions share when their options set
// kSharedArenaConfigKey to "1".
// Fails with the runtime's error when it cannot be created (retried on the next call).
Result<OrtEnv*> environment();

inline constexpr char kSharedArenaConfigKey[] = "session.use_env_allocators";

// Memory info for tensors over program-owned CPU buffers ("Cpu", device allocator, device 0).
Result<MemoryInfoPtr> cpu_memory_info();

// Wraps `bytes` of program-owned memory as a tensor; the buffer must outlive the value.
Result<ValuePtr> tensor_over(const OrtMemoryInfo& memory, void* data, size_t bytes,
                             const int64_t* shape, size_t rank,
                             ONNXTensorElementDataType element_type);

// Short name of an element type as messages show it ("f32", "u8", "bf16"...).
std::string element_type_name(ONNXTensorElementDataType type);

// Name of a value's kind ("Tensor", "Sequence", "Map"...) for messages about non-tensor values.
std::string value_type_name(ONNXType type);

}  // namespace alphacut::ort
