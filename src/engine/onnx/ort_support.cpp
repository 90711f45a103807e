#include "engine/onnx/ort_support.h"

#include <cstdlib>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace alphacut::ort {
namespace {

// The runtime logs through this callback only; its messages never reach the console.
void discard_log(void*, OrtLoggingLevel, const char*, const char*, const char*, const char*) {}

Mutex env_mutex;
EnvPtr process_env GUARDED_BY(env_mutex);

// One arena for the CPU sessions that ask for it (kSharedArenaConfigKey). Sessions run at once in
// several lanes take their blocks from it, so memory one lane returns serves the next, and it
// grows by what is asked, not to the next power of two (which left up to half of each session's
// arena unused).
Status register_shared_arena(OrtEnv& env) {
  OrtMemoryInfo* raw_info = nullptr;
  AC_TRY(check(api()->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw_info)));
  const MemoryInfoPtr info(raw_info);
  const char* keys[] = {"arena_extend_strategy"};
  constexpr size_t kSameAsRequested = 1;
  const size_t values[] = {kSameAsRequested};
  OrtArenaCfg* raw_config = nullptr;
  AC_TRY(check(api()->CreateArenaCfgV2(keys, values, 1, &raw_config)));
  const ArenaCfgPtr config(raw_config);
  return check(api()->CreateAndRegisterAllocator(&env, info.get(), config.get()));
}

}  // namespace

const OrtApi* api() {
  static const OrtApi* table = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  return table;
}

Status check(OrtStatus* status) {
  if (status == nullptr) return {};
  std::string message = api()->GetErrorMessage(status);
  api()->ReleaseStatus(status);
  if (message.empty()) message = "ONNX Runtime call failed";
  return fail(std::move(message));
}

#define ALPHACUT_ORT_RELEASE(Type)                          \
  void Type##Deleter::operator()(Ort##Type* handle) const { \
    api()->Release##Type(handle);                           \
  }

ALPHACUT_ORT_RELEASE(Env)
ALPHACUT_ORT_RELEASE(SessionOptions)
ALPHACUT_ORT_RELEASE(Session)
ALPHACUT_ORT_RELEASE(TypeInfo)
ALPHACUT_ORT_RELEASE(TensorTypeAndShapeInfo)
ALPHACUT_ORT_RELEASE(MemoryInfo)
ALPHACUT_ORT_RELEASE(Value)
ALPHACUT_ORT_RELEASE(ArenaCfg)

#undef ALPHACUT_ORT_RELEASE

void disable_telemetry() {
  // Without overwriting: a user who sets the variable (to anything) has decided.
  (void)setenv(kTelemetryOptOut, "1", 0);
}

Result<OrtEnv*> environment() {
  MutexLock lock(env_mutex);
  if (process_env) return process_env.get();
  if (api() == nullptr) {
    return fail(std::string("ONNX Runtime ") + OrtGetApiBase()->GetVersionString() +
                " does not provide API version " + std::to_string(ORT_API_VERSION));
  }
  // The program has done this before its threads started; repeated here for every other process.
  // A repeat finds the variable set and changes nothing.
  disable_telemetry();
  OrtEnv* env = nullptr;
  AC_TRY(check(api()->CreateEnvWithCustomLogger(discard_log, nullptr, ORT_LOGGING_LEVEL_WARNING,
                                                "alphacut", &env)));
  if (env == nullptr) return fail("ONNX Runtime created no environment");
  process_env.reset(env);
  // Without it each session would keep an arena of its own; a hint, since a session without it
  // still runs on its own arena.
  drop_hint_error(register_shared_arena(*env));
  return env;
}

Result<MemoryInfoPtr> cpu_memory_info() {
  OrtMemoryInfo* info = nullptr;
  AC_TRY(check(api()->CreateMemoryInfo("Cpu", OrtDeviceAllocator, 0, OrtMemTypeDefault, &info)));
  return MemoryInfoPtr(info);
}

Result<ValuePtr> tensor_over(const OrtMemoryInfo& memory, void* data, size_t bytes,
                             const int64_t* shape, size_t rank,
                             ONNXTensorElementDataType element_type) {
  OrtValue* value = nullptr;
  AC_TRY(check(api()->CreateTensorWithDataAsOrtValue(&memory, data, bytes, shape, rank,
                                                     element_type, &value)));
  return ValuePtr(value);
}

std::string element_type_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return "f32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
      return "u8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
      return "i8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16:
      return "u16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
      return "i16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
      return "i32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      return "i64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING:
      return "String";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
      return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      return "f16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
      return "f64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32:
      return "u32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64:
      return "u64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16:
      return "bf16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX64:
      return "c64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX128:
      return "c128";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E4M3FN:
      return "f8_e4m3fn";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E4M3FNUZ:
      return "f8_e4m3fnuz";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E5M2:
      return "f8_e5m2";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E5M2FNUZ:
      return "f8_e5m2fnuz";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT4:
      return "u4";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT4:
      return "i4";
    default:
      return "element type " + std::to_string(static_cast<int>(type));
  }
}

std::string value_type_name(ONNXType type) {
  switch (type) {
    case ONNX_TYPE_TENSOR:
      return "Tensor";
    case ONNX_TYPE_SEQUENCE:
      return "Sequence";
    case ONNX_TYPE_MAP:
      return "Map";
    case ONNX_TYPE_OPAQUE:
      return "Opaque";
    case ONNX_TYPE_SPARSETENSOR:
      return "SparseTensor";
    case ONNX_TYPE_OPTIONAL:
      return "Optional";
    default:
      return "Unknown";
  }
}

}  // namespace alphacut::ort
