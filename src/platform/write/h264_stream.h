// Private to the encoder transform: what its media types fix about the stream, and the buffer
// handling around the codec.
#pragma once

#include <span>

#include "platform/api/attributes.h"
#include "platform/api/buffers.h"
#include "platform/ffmpeg/ffmpeg_handles.h"

namespace alphacut::platform::h264_detail {

// What the output type fixes about the stream.
struct StreamShape {
  UINT32 width = 0;
  UINT32 height = 0;
  AVRational frame_rate{0, 1};
  UINT32 bitrate = 0;
};

// Reads an H.264 output type: video, even non-zero size, rate, bitrate, progressive.
HRESULT read_output_type(IMFMediaType* type, StreamShape* shape);
// Checks an NV12 input type against the output type's size; only packed rows are taken.
HRESULT check_input_type(IMFMediaType* type, const StreamShape& shape);
// Room for the largest access unit: every macroblock at its coded maximum plus headers.
DWORD worst_case_output_size(const StreamShape& shape);

// The bitrate to open the codec with so that it spends `shape.bitrate` bits per second of the
// pictures' real time. Its rate control budgets every picture as one interval of the nominal rate,
// which only describes the stream (a 90 kHz clock gives 90 per second to pictures that come 30
// per second), so the stream's bitrate is scaled by the real mean interval of `durations` (100-ns
// units; those below 1 are left out) over the nominal one. Within 1% of the nominal interval, and
// without any duration, it stays the stream's own. At most INT_MAX.
int64_t real_time_bitrate(const StreamShape& shape, std::span<const LONGLONG> durations);

// A locked media buffer, unlocked when it goes.
class LockedBuffer {
 public:
  LockedBuffer() = default;
  LockedBuffer(const LockedBuffer&) = delete;
  LockedBuffer& operator=(const LockedBuffer&) = delete;
  HRESULT lock(const ComPtr<IMFMediaBuffer>& buffer) {
    const HRESULT hr = buffer->Lock(&data_, &max_length_, &length_);
    if (FAILED(hr)) return hr;
    buffer_ = buffer;
    return data_ == nullptr ? E_POINTER : S_OK;
  }
  ~LockedBuffer() {
    if (buffer_) buffer_->Unlock();
  }
  BYTE* data() const { return data_; }
  DWORD length() const { return length_; }
  DWORD max_length() const { return max_length_; }

 private:
  ComPtr<IMFMediaBuffer> buffer_;
  BYTE* data_ = nullptr;
  DWORD max_length_ = 0;
  DWORD length_ = 0;
};

// A frame over the packed NV12 image in `buffer`. Without a copy where the library's buffer
// contract allows it (rows a multiple of kLibraryLineAlign, aligned start, spare bytes after the
// picture): the frame then keeps the buffer alive and locked until the codec lets go of it.
// Otherwise the picture is copied into a frame the library allocates. Fails with
// MF_E_BUFFERTOOSMALL when the buffer holds less than one image.
HRESULT nv12_frame_over(const ComPtr<IMFMediaBuffer>& buffer, const StreamShape& shape,
                        FrameHandle* out);

}  // namespace alphacut::platform::h264_detail
