// The sink writer: multiplexes already-encoded H.264 samples into an MP4 file with the exact
// sample times and durations given. The index is written only by Finalize, so an unfinished file
// never reads as complete.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/attributes.h"
#include "platform/buffers.h"

namespace alphacut::platform {

class IMFSinkWriter : public virtual IUnknown {
 public:
  // Adds a stream described by `type` (H.264 video with a frame size); gives its index.
  virtual HRESULT AddStream(IMFMediaType* type, DWORD* stream_index) = 0;
  // The type samples arrive in; it must be the stream's own (the writer never re-encodes).
  virtual HRESULT SetInputMediaType(DWORD stream_index, IMFMediaType* type,
                                    IMFAttributes* encoding_parameters) = 0;
  virtual HRESULT BeginWriting() = 0;
  // Writes one sample at its time with its duration (100-ns units).
  virtual HRESULT WriteSample(DWORD stream_index, IMFSample* sample) = 0;
  virtual HRESULT NotifyEndOfSegment(DWORD stream_index) = 0;
  // Writes the index and completes the file. HRESULT_FILE_INVALID when the path no longer names
  // the file written (another writer removed or replaced it meanwhile).
  virtual HRESULT Finalize() = 0;
};

// Creates the writer and its file for a zero-terminated UTF-16 path ending in ".mp4". The file is
// created new: HRESULT_FILE_EXISTS when anything is at the path already. Needs the platform
// started; writing into a byte stream object is not supported (E_NOTIMPL).
HRESULT MFCreateSinkWriterFromURL(const char16_t* url, IUnknown* byte_stream,
                                  IMFAttributes* attributes, ComPtr<IMFSinkWriter>* writer);

}  // namespace alphacut::platform
