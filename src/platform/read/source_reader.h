// The reading side of the platform: a synchronous source reader that opens a video file, decodes
// its first video stream and hands out 32-bit RGB samples (bytes B, G, R, A) in presentation
// order, with times in 100-ns units rounded from the stream's own clock.
//
// Behaviour a caller can rely on:
//  - Only ISO base media files (MP4, MOV, M4V and relatives) are opened, and Matroska and WebM
//    files when MF_SOURCE_READER_ACCEPT_MATROSKA is 1 on the creation attributes (their frame
//    times are the blocks' own); anything else fails with MF_E_UNSUPPORTED_BYTESTREAM_TYPE. A
//    missing file is HRESULT_FILE_NOT_FOUND.
//  - Pictures above 16384 pixels on a side are refused (MF_E_INVALIDMEDIATYPE).
//  - RGB32 output needs MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING set to 1 on the creation
//    attributes. A frame size on the output type is honoured by scaling (bilinear); the colour
//    conversion follows the stream's own matrix (BT.601 or BT.709) and range.
//  - MF_MT_VIDEO_ROTATION on the native type is the clockwise quarter-turn in degrees (0, 90, 180,
//    270) that makes a frame upright, present only when the stream carries a right-angle display
//    matrix.
//  - A damaged file (cut short, undecodable data) fails ReadSample with MF_E_INVALID_FILE_FORMAT or
//    MF_E_INVALID_FORMAT and sets MF_SOURCE_READERF_ERROR; the error is sticky.
//  - Rows of a sample are padded to a multiple of 64 bytes, as FFmpeg's scaler needs; the stride
//    is the 2-D buffer's pitch and the current type's MF_MT_DEFAULT_STRIDE, and the padding is
//    zero.
//  - SetCurrentPosition (time format GUID_NULL, a signed 100-ns position) moves reading to the key
//    frame whose decoding time is at or before the position (the first one when none is), as the
//    platform's reader does: pictures before the position still come and are the caller's to drop.
//    Pictures decoded ahead are discarded; the output type and a sticky error stay.
//  - Once an output type is set, the next two pictures are decoded and converted on a worker
//    thread while the caller works; ReadSample hands out a ready one or waits for it. Samples,
//    times, flags, errors and their positions are those of reading one picture per call, and
//    fault plans and knobs are consulted by ReadSample on the caller's thread.
//
// Test knobs (set through a fault plan's set_value):
//  "source_reader.refuse_resize"  1: SetCurrentMediaType refuses any frame size other than native.
//  "source_reader.rotation"       value stored as MF_MT_VIDEO_ROTATION on the native type.
//  "source_reader.duration"       MF_PD_DURATION reported (100-ns units, signed).
//  "source_reader.default_stride" MF_MT_DEFAULT_STRIDE on the current type (signed).
//  "source_reader.error_flag_at"  the ReadSample call (0-based) that reports only the error flag.
//  "decoded.padding"              bytes after every stored row's pixels (normally to the next
//                                 multiple of 64).
//  "decoded.bottom_up"            1: rows stored bottom-up (negative pitch).
//  "decoded.extra_bytes"          bytes appended after the last row.
//  "decoded.pitch"                pitch the 2-D buffer calls report instead of the true one.
//  "decoded.plain"                1: samples carry a plain memory buffer without the 2-D
//  interfaces.
#pragma once

#include "platform/api/attributes.h"
#include "platform/api/buffers.h"
#include "platform/api/wide_path.h"

namespace alphacut::platform {

inline constexpr DWORD MF_SOURCE_READER_FIRST_VIDEO_STREAM = 0xFFFFFFFC;
inline constexpr DWORD MF_SOURCE_READER_FIRST_AUDIO_STREAM = 0xFFFFFFFD;
inline constexpr DWORD MF_SOURCE_READER_ALL_STREAMS = 0xFFFFFFFE;
inline constexpr DWORD MF_SOURCE_READER_MEDIASOURCE = 0xFFFFFFFF;

enum MF_SOURCE_READER_FLAG : DWORD {
  MF_SOURCE_READERF_ERROR = 0x1,
  MF_SOURCE_READERF_ENDOFSTREAM = 0x2,
  MF_SOURCE_READERF_NEWSTREAM = 0x4,
  MF_SOURCE_READERF_NATIVEMEDIATYPECHANGED = 0x10,
  MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED = 0x20,
  MF_SOURCE_READERF_STREAMTICK = 0x100,
};

// Format codes for MFGetStrideForBitmapInfoHeader.
inline constexpr DWORD D3DFMT_R8G8B8 = 20;
inline constexpr DWORD D3DFMT_A8R8G8B8 = 21;
inline constexpr DWORD D3DFMT_X8R8G8B8 = 22;

// Codec subtypes the native media type may carry; MFVideoFormat_H264 is in guid.h.
inline constexpr GUID MFVideoFormat_HEVC{410, "MFVideoFormat_HEVC"};
inline constexpr GUID MFVideoFormat_MP4V{411, "MFVideoFormat_MP4V"};
inline constexpr GUID MFVideoFormat_MJPG{412, "MFVideoFormat_MJPG"};
inline constexpr GUID MFVideoFormat_Other{419, "MFVideoFormat_Other"};

class IMFSourceReader : public IUnknown {
 public:
  // Selects or deselects one stream, the first video stream, or all streams.
  virtual HRESULT SetStreamSelection(DWORD stream_index, bool selected) = 0;
  // The stream's format as stored in the file; type_index 0 is the only one.
  virtual HRESULT GetNativeMediaType(DWORD stream_index, DWORD type_index,
                                     ComPtr<IMFMediaType>* type) = 0;
  // Asks for decoded output in `type` (major type video, subtype RGB32, optional frame size).
  virtual HRESULT SetCurrentMediaType(DWORD stream_index, DWORD* reserved, IMFMediaType* type) = 0;
  // The output type in force, with MF_MT_FRAME_SIZE and MF_MT_DEFAULT_STRIDE.
  virtual HRESULT GetCurrentMediaType(DWORD stream_index, ComPtr<IMFMediaType>* type) = 0;
  // The next decoded sample of the stream, or the end-of-stream flag with no sample.
  virtual HRESULT ReadSample(DWORD stream_index, DWORD control_flags, DWORD* actual_index,
                             DWORD* stream_flags, LONGLONG* timestamp,
                             ComPtr<IMFSample>* sample) = 0;
  // Moves reading to `position` (VT_I8 in 100-ns units) with `time_format` GUID_NULL.
  virtual HRESULT SetCurrentPosition(REFGUID time_format, const PROPVARIANT& position) = 0;
  // MF_PD_DURATION of MF_SOURCE_READER_MEDIASOURCE, as an unsigned 64-bit count of 100 ns.
  virtual HRESULT GetPresentationAttribute(DWORD stream_index, REFGUID key, PROPVARIANT* value) = 0;
};

// Opens the file named by the NUL-terminated UTF-16 `url` (see wide_path.h).
HRESULT MFCreateSourceReaderFromURL(const WCHAR* url, IMFAttributes* attributes,
                                    ComPtr<IMFSourceReader>* reader);

// The default stride of a `width`-pixel row in the given format code.
HRESULT MFGetStrideForBitmapInfoHeader(DWORD format, DWORD width, LONG* stride);

}  // namespace alphacut::platform
