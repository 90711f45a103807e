// The sink writer: multiplexes already-encoded H.264 samples into an MP4 file with the exact
// sample times and durations given. The file is written under a temporary name beside the output
// and takes the output's name only when Finalize succeeds; a writer released before that removes
// it, so an existing output stays as it was.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/api/attributes.h"
#include "platform/api/buffers.h"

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
  // Writes the index, completes the file and renames it over the output. HRESULT_FILE_INVALID when
  // the temporary name no longer names the file written (another process removed or replaced it
  // meanwhile).
  virtual HRESULT Finalize() = 0;
};

// Creates the writer and its temporary file beside a zero-terminated UTF-16 path ending in ".mp4";
// the output's folder must exist and be writable (the OS error otherwise). Needs the platform
// started; writing into a byte stream object is not supported (E_NOTIMPL). The only attribute
// read is MF_SINK_WRITER_FILE_COMMENT.
HRESULT MFCreateSinkWriterFromURL(const char16_t* url, IUnknown* byte_stream,
                                  IMFAttributes* attributes, ComPtr<IMFSinkWriter>* writer);

}  // namespace alphacut::platform
