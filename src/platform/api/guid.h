// Identifiers of attributes, value kinds and classes. Each stands for the platform GUID of the same
// name; only their identity matters, so each is a small distinct number with a readable name.
#pragma once

#include <cstdint>
#include <string_view>

namespace alphacut::platform {

struct GUID {
  uint32_t id;
  std::string_view name;
  friend constexpr bool operator==(const GUID& a, const GUID& b) { return a.id == b.id; }
  friend constexpr bool operator<(const GUID& a, const GUID& b) { return a.id < b.id; }
};
using REFGUID = const GUID&;

// Attribute keys.
inline constexpr GUID MF_MT_MAJOR_TYPE{1, "MF_MT_MAJOR_TYPE"};
inline constexpr GUID MF_MT_SUBTYPE{2, "MF_MT_SUBTYPE"};
inline constexpr GUID MF_MT_FRAME_SIZE{3, "MF_MT_FRAME_SIZE"};
inline constexpr GUID MF_MT_FRAME_RATE{4, "MF_MT_FRAME_RATE"};
inline constexpr GUID MF_MT_PIXEL_ASPECT_RATIO{5, "MF_MT_PIXEL_ASPECT_RATIO"};
inline constexpr GUID MF_MT_INTERLACE_MODE{6, "MF_MT_INTERLACE_MODE"};
inline constexpr GUID MF_MT_DEFAULT_STRIDE{7, "MF_MT_DEFAULT_STRIDE"};
inline constexpr GUID MF_MT_AVG_BITRATE{8, "MF_MT_AVG_BITRATE"};
inline constexpr GUID MF_MT_VIDEO_ROTATION{9, "MF_MT_VIDEO_ROTATION"};
inline constexpr GUID MF_MT_YUV_MATRIX{10, "MF_MT_YUV_MATRIX"};
inline constexpr GUID MF_MT_VIDEO_NOMINAL_RANGE{11, "MF_MT_VIDEO_NOMINAL_RANGE"};
inline constexpr GUID MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING{
    20, "MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING"};
inline constexpr GUID MF_PD_DURATION{21, "MF_PD_DURATION"};
// The time format of IMFSourceReader::SetCurrentPosition: 100-ns units.
inline constexpr GUID GUID_NULL{22, "GUID_NULL"};
// The layer's own: a text the sink writer stores as the file's comment tag.
inline constexpr GUID MF_SINK_WRITER_FILE_COMMENT{23, "MF_SINK_WRITER_FILE_COMMENT"};
// The layer's own: 1 on the source reader's creation attributes lets it open Matroska and WebM
// files as well as ISO base media files.
inline constexpr GUID MF_SOURCE_READER_ACCEPT_MATROSKA{24, "MF_SOURCE_READER_ACCEPT_MATROSKA"};

// Values stored under MF_MT_MAJOR_TYPE and MF_MT_SUBTYPE.
inline constexpr GUID MFMediaType_Video{100, "MFMediaType_Video"};
inline constexpr GUID MFMediaType_Audio{101, "MFMediaType_Audio"};
inline constexpr GUID MFVideoFormat_RGB32{110, "MFVideoFormat_RGB32"};
inline constexpr GUID MFVideoFormat_NV12{111, "MFVideoFormat_NV12"};
inline constexpr GUID MFVideoFormat_H264{112, "MFVideoFormat_H264"};

// Classes and codec properties.
inline constexpr GUID CLSID_MSH264EncoderMFT{200, "CLSID_MSH264EncoderMFT"};
inline constexpr GUID CODECAPI_AVEncMPVDefaultBPictureCount{
    300, "CODECAPI_AVEncMPVDefaultBPictureCount"};
inline constexpr GUID CODECAPI_AVLowLatencyMode{301, "CODECAPI_AVLowLatencyMode"};

// Sample attributes.
inline constexpr GUID MFSampleExtension_CleanPoint{400, "MFSampleExtension_CleanPoint"};

}  // namespace alphacut::platform
