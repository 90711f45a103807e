// The H.264 encoder transform: NV12 samples in, H.264 samples out (Annex B, parameter sets in
// front of every key frame), with its codec settings and the class factory that creates it.
//
// From 320x240 up, pictures are encoded on a worker thread: ProcessInput queues the picture (and
// waits while two are queued) and ProcessOutput hands out whatever is finished, asking for more
// input otherwise; after a drain it waits for every picture handed in. Output stays one sample per
// input, in input order. Smaller pictures are encoded inside ProcessInput, their output ready at
// once. Test knob: "h264_encoder.worker_min_pixels" moves that threshold.
#pragma once

#include "platform/api/attributes.h"
#include "platform/api/buffers.h"

namespace alphacut::platform {

enum MFT_MESSAGE_TYPE : uint32_t {
  MFT_MESSAGE_COMMAND_FLUSH = 0x0,
  MFT_MESSAGE_COMMAND_DRAIN = 0x1,
  MFT_MESSAGE_NOTIFY_BEGIN_STREAMING = 0x10000000,
  MFT_MESSAGE_NOTIFY_END_STREAMING = 0x10000001,
  MFT_MESSAGE_NOTIFY_END_OF_STREAM = 0x10000002,
  MFT_MESSAGE_NOTIFY_START_OF_STREAM = 0x10000003,
};
using ULONG_PTR = uintptr_t;

inline constexpr DWORD MFT_SET_TYPE_TEST_ONLY = 0x1;
inline constexpr DWORD MFT_OUTPUT_STREAM_WHOLE_SAMPLES = 0x1;
inline constexpr DWORD MFT_OUTPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER = 0x2;
inline constexpr DWORD MFT_OUTPUT_STREAM_PROVIDES_SAMPLES = 0x100;
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;

// Values of MF_MT_INTERLACE_MODE, MF_MT_YUV_MATRIX and MF_MT_VIDEO_NOMINAL_RANGE.
inline constexpr UINT32 MFVideoInterlace_Progressive = 2;
inline constexpr UINT32 MFVideoTransferMatrix_BT601 = 2;
inline constexpr UINT32 MFNominalRange_16_235 = 2;

struct MFT_OUTPUT_STREAM_INFO {
  DWORD dwFlags = 0;
  DWORD cbSize = 0;
  DWORD cbAlignment = 0;
};

// Events a transform may hand back with its output; this layer's callers never read them.
class IMFCollection : public virtual IUnknown {};

struct MFT_OUTPUT_DATA_BUFFER {
  DWORD dwStreamID = 0;
  ComPtr<IMFSample> pSample;  // offered by the caller, or filled in when the transform allocates
  DWORD dwStatus = 0;
  ComPtr<IMFCollection> pEvents;
};

class IMFTransform : public virtual IUnknown {
 public:
  // The compressed type must be set first; flags may ask for a test only.
  virtual HRESULT SetOutputType(DWORD stream, IMFMediaType* type, DWORD flags) = 0;
  // MF_E_TRANSFORM_TYPE_NOT_SET until the output type is set; opens the codec.
  virtual HRESULT SetInputType(DWORD stream, IMFMediaType* type, DWORD flags) = 0;
  // A copy of the output type with the colour description of the stream.
  virtual HRESULT GetOutputCurrentType(DWORD stream, ComPtr<IMFMediaType>* type) = 0;
  virtual HRESULT GetOutputStreamInfo(DWORD stream, MFT_OUTPUT_STREAM_INFO* info) = 0;
  virtual HRESULT ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) = 0;
  // One NV12 image with its time (and duration, if any).
  virtual HRESULT ProcessInput(DWORD stream, IMFSample* sample, DWORD flags) = 0;
  // One encoded sample, or MF_E_TRANSFORM_NEED_MORE_INPUT when none is ready.
  virtual HRESULT ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers,
                                DWORD* status) = 0;
};

class ICodecAPI : public virtual IUnknown {
 public:
  // Takes CODECAPI_AVEncMPVDefaultBPictureCount (VT_UI4) and CODECAPI_AVLowLatencyMode (VT_BOOL)
  // before the input type is set.
  virtual HRESULT SetValue(const GUID* api, VARIANT* value) = 0;
};

// Creates the object of class `clsid`; only CLSID_MSH264EncoderMFT is known. Needs COM on this
// thread and no outer object.
HRESULT CoCreateInstance(REFGUID clsid, IUnknown* outer, DWORD context,
                         ComPtr<IMFTransform>* transform);

}  // namespace alphacut::platform
