// Where the platform layer asks whether a test wants a call to fail. The product never sets faults;
// the test-only library alphacut_platform_testing installs them (platform/testing/fault_plan.h).
//
// Every fault point and every knob is declared once, in the tables below. Call sites and tests
// name them by their text ("IMFSourceReader::ReadSample", "decoded.pitch"), which is checked
// against the tables at compile time: a name that is not there does not compile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// The fault points sit below the platform's vocabulary (api/), which asks them: they name its
// result code and GUID types by declaration only, which the compiler checks against api/'s own.
namespace alphacut::platform {
using HRESULT = int32_t;
struct GUID;
}  // namespace alphacut::platform

namespace alphacut::platform::faults {

struct CallPoint {
  std::string_view name;      // the platform's own name of the call
  bool hands_back_an_object;  // whether a test can make it succeed with nothing handed back
};

// The calls a test can make fail, by the platform's name.
inline constexpr CallPoint kCallPoints[] = {
    {"CoCreateInstance", true},
    {"CoInitializeEx", false},
    {"CutoutWriter::begin_writing", false},
    {"CutoutWriter::encode_picture", false},  // met on the worker that makes the picture
    {"CutoutWriter::finalize", false},
    {"CutoutWriter::rename_output", false},
    {"CutoutWriter::write_picture", false},
    {"CutoutWriter::write_trailer", false},
    {"ICodecAPI::SetValue", false},
    {"IMF2DBuffer2::Lock2DSize", false},
    {"IMF2DBuffer::GetScanline0AndPitch", false},
    {"IMF2DBuffer::Lock2D", false},
    {"IMF2DBuffer::Unlock2D", false},
    {"IMFAttributes::GetDouble", false},
    {"IMFAttributes::GetGUID", false},
    {"IMFAttributes::GetString", false},
    {"IMFAttributes::GetUINT32", false},
    {"IMFAttributes::GetUINT64", false},
    {"IMFAttributes::SetDouble", false},
    {"IMFAttributes::SetGUID", false},
    {"IMFAttributes::SetString", false},
    {"IMFAttributes::SetUINT32", false},
    {"IMFAttributes::SetUINT64", false},
    {"IMFMediaBuffer::Lock", true},  // the data pointer
    {"IMFMediaBuffer::SetCurrentLength", false},
    {"IMFMediaBuffer::Unlock", false},
    {"IMFSample::AddBuffer", false},
    {"IMFSample::ConvertToContiguousBuffer", true},
    {"IMFSample::GetBufferByIndex", true},
    {"IMFSample::SetSampleDuration", false},
    {"IMFSample::SetSampleTime", false},
    {"IMFSinkWriter::AddStream", false},
    {"IMFSinkWriter::BeginWriting", false},
    {"IMFSinkWriter::Finalize", false},
    {"IMFSinkWriter::NotifyEndOfSegment", false},
    {"IMFSinkWriter::SetInputMediaType", false},
    {"IMFSinkWriter::WriteSample", false},
    {"IMFSourceReader::GetCurrentMediaType", true},
    {"IMFSourceReader::GetNativeMediaType", true},
    {"IMFSourceReader::GetPresentationAttribute", false},
    {"IMFSourceReader::ReadSample", true},  // the sample: no sample without the end flag
    {"IMFSourceReader::SetCurrentMediaType", false},
    {"IMFSourceReader::SetCurrentPosition", false},
    {"IMFSourceReader::SetStreamSelection", false},
    {"IMFTransform::GetOutputCurrentType", true},
    {"IMFTransform::GetOutputStreamInfo", false},
    {"IMFTransform::ProcessInput", false},
    {"IMFTransform::ProcessMessage", false},
    {"IMFTransform::ProcessOutput", true},  // the output sample
    {"IMFTransform::SetInputType", false},
    {"IMFTransform::SetOutputType", false},
    {"MFCreateAttributes", true},
    {"MFCreateMediaType", true},
    {"MFCreateMemoryBuffer", true},
    {"MFCreateSample", true},
    {"MFCreateSinkWriterFromURL", true},
    {"MFCreateSourceReaderFromURL", true},
    {"MFGetStrideForBitmapInfoHeader", false},
    {"MFShutdown", false},
    {"MFStartup", false},
    {"PropVariantToInt64", false},
    {"create_cutout_writer", false},
};

// Values a test can make the layer report instead of its own.
inline constexpr std::string_view kKnobs[] = {
    "decoded.bottom_up",               // 1: decoded rows bottom-up (negative pitch)
    "decoded.extra_bytes",             // bytes after the last row of a decoded buffer
    "decoded.padding",                 // bytes after each decoded row
    "decoded.pitch",                   // the pitch the 2-D buffer calls report
    "decoded.plain",                   // 1: decoded buffers offer no 2-D interface
    "h264_encoder.hold_frames",        // pictures the encoder holds before its first output
    "h264_encoder.output_events",      // 1: output comes with an event collection
    "h264_encoder.provides_samples",   // 1: the encoder allocates its output samples
    "h264_encoder.without_codec_api",  // 1: the encoder offers no ICodecAPI
    "h264_encoder.worker_min_pixels",  // the picture size from which it encodes on a worker
    "source_reader.default_stride",    // MF_MT_DEFAULT_STRIDE of the output type
    "source_reader.duration",          // the presentation duration, in 100 ns
    "source_reader.error_flag_at",     // the read (from 0) that reports the error flag
    "source_reader.refuse_resize",     // 1: output types of another size are refused
    "source_reader.rotation",          // MF_MT_VIDEO_ROTATION of the native type
};

// Not constexpr on purpose: reaching it while a name is looked up at compile time is the error
// that reports a name missing from the tables above.
void name_not_in_the_fault_tables();

namespace detail {
consteval size_t call_index(std::string_view name, bool needs_object) {
  for (size_t i = 0; i < std::size(kCallPoints); ++i) {
    if (kCallPoints[i].name == name && (!needs_object || kCallPoints[i].hands_back_an_object)) {
      return i;
    }
  }
  name_not_in_the_fault_tables();
  return 0;
}
consteval size_t knob_index(std::string_view name) {
  for (size_t i = 0; i < std::size(kKnobs); ++i) {
    if (kKnobs[i] == name) return i;
  }
  name_not_in_the_fault_tables();
  return 0;
}
}  // namespace detail

// A call from kCallPoints, named by its text, checked at compile time.
class Call {
 public:
  consteval Call(const char* name)  // NOLINT(google-explicit-constructor): named by its text
      : index_(detail::call_index(name, false)) {}
  std::string_view name() const { return kCallPoints[index_].name; }
  size_t index() const { return index_; }
  friend bool operator==(Call, Call) = default;

 protected:
  struct Index {
    size_t value;
  };
  consteval explicit Call(Index index) : index_(index.value) {}

 private:
  size_t index_;
};

// A call from kCallPoints that hands back an object, so that a test can withhold it.
class ObjectCall : public Call {
 public:
  consteval ObjectCall(const char* name)  // NOLINT(google-explicit-constructor): as Call
      : Call(Index{detail::call_index(name, true)}) {}
};

// A knob from kKnobs, named by its text, checked at compile time.
class Knob {
 public:
  consteval Knob(const char* name)  // NOLINT(google-explicit-constructor): named by its text
      : index_(detail::knob_index(name)) {}
  std::string_view name() const { return kKnobs[index_]; }
  size_t index() const { return index_; }
  friend bool operator==(Knob, Knob) = default;

 private:
  size_t index_;
};

// Decisions a fault table can take for one call. Every query counts as one occurrence of the call.
class FaultTable {
 public:
  virtual ~FaultTable() = default;
  // A failure code for this occurrence of `call` (with the attribute key, where the call has one).
  virtual std::optional<HRESULT> failure(Call call, const GUID* key) = 0;
  // True when this occurrence should report success but hand back no object.
  virtual bool null_result(ObjectCall call) = 0;
  // True when attribute `key` should look absent wherever the layer stores it.
  virtual bool omit_attribute(const GUID& key) = 0;
  // A value the layer should report instead of its own for `knob`.
  virtual std::optional<int64_t> override_value(Knob knob) = 0;
};

// The installed table, or null (the normal case).
FaultTable* active();
void install(FaultTable* table);

// Shorthands for call sites; each is a single pointer test when no table is installed.
inline std::optional<HRESULT> failure(Call call, const GUID* key = nullptr) {
  FaultTable* table = active();
  return table ? table->failure(call, key) : std::nullopt;
}
inline bool null_result(ObjectCall call) {
  FaultTable* table = active();
  return table && table->null_result(call);
}
inline bool omit_attribute(const GUID& key) {
  FaultTable* table = active();
  return table && table->omit_attribute(key);
}
inline std::optional<int64_t> override_value(Knob knob) {
  FaultTable* table = active();
  return table ? table->override_value(knob) : std::nullopt;
}

}  // namespace alphacut::platform::faults

// Returns the injected failure code of `call` from the enclosing platform function, if any.
#define AC_PLATFORM_FAULT(call)                                                          \
  do {                                                                                   \
    if (auto ac_fault_ = ::alphacut::platform::faults::failure(call)) return *ac_fault_; \
  } while (0)
