// Shared set-up of the writing-side platform tests: COM and the platform started for one test, and
// the H.264 and NV12 media types of a small picture.
#pragma once

#include <gtest/gtest.h>

#include "platform/api/attributes.h"
#include "platform/api/startup.h"
#include "platform/write/h264_transform.h"

namespace alphacut::platform {

inline constexpr UINT32 kWidth = 64, kHeight = 48;

// COM and the platform for one test, undone at its end.
class Started : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(MFStartup(MF_API_VERSION, MFSTARTUP_NOSOCKET), S_OK);
  }
  void TearDown() override {
    MFShutdown();
    CoUninitialize();
  }
};

// A progressive 64x48 video type of `subtype` at 30 frames per second and 1 Mbit/s.
inline ComPtr<IMFMediaType> video_type(REFGUID subtype) {
  ComPtr<IMFMediaType> type;
  MFCreateMediaType(&type);
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, subtype);
  type->SetUINT32(MF_MT_AVG_BITRATE, 1'000'000);
  type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
  type->SetUINT64(MF_MT_FRAME_SIZE, pack_2x32(kWidth, kHeight));
  type->SetUINT64(MF_MT_FRAME_RATE, pack_2x32(30, 1));
  return type;
}

}  // namespace alphacut::platform
