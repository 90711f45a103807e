// The layer's shared pieces: result codes as error causes, start-up counting, attribute stores,
// samples, the fault plan and the bridge to FFmpeg's time bases.
#include <gtest/gtest.h>

#include "platform/api/attributes.h"
#include "platform/api/buffers.h"
#include "platform/api/startup.h"
#include "platform/ffmpeg/av_time.h"
#include "platform/testing/fault_plan.h"

namespace alphacut::platform {
namespace {

TEST(PlatformError, ShowsMessageAndCodeOrCodeAlone) {
  EXPECT_EQ(platform_error(E_FAIL).message(), "Unspecified error (0x80004005)");
  EXPECT_EQ(platform_error(MF_E_TRANSFORM_NEED_MORE_INPUT).message(),
            "The transform cannot produce output until it gets more input samples. (0xC00D6D72)");
  // A code with no known text gives the eight hex digits alone, without the brackets that follow a
  // text.
  EXPECT_EQ(platform_error(hresult(0x8BADF00D)).message(), "0x8BADF00D");
}

// Each site names its rounding; FFmpeg's "no time" passes only where a site keeps the limits.
TEST(AvTime, RoundsAsEachSiteSaysAndKeepsLimitsOnlyWhenAsked) {
  constexpr AVRational kNinetyKilohertz{1, 90000};
  struct Case {
    int64_t hundred_ns;
    Rounding rounding;
    Limits limits;
    int64_t ticks;
  };
  // One tick is 1/90000 s, so ticks are the 100-ns count times 9 / 1000: 556 gives 5.004. The
  // negative rows tell Down (-6) from TowardZero (-5), which agree above zero. The last two rows
  // would change value if they were scaled, so they show that Kept passes both limits through.
  const Case cases[] = {
      {1'000'000, Rounding::Nearest, Limits::Rescaled, 9000},  // exact
      {556, Rounding::Nearest, Limits::Rescaled, 5},           // 5.004
      {556, Rounding::Down, Limits::Rescaled, 5},
      {-556, Rounding::Down, Limits::Rescaled, -6},
      {-556, Rounding::TowardZero, Limits::Rescaled, -5},
      {-612, Rounding::Nearest, Limits::Rescaled, -6},  // -5.508
      {INT64_MIN, Rounding::Down, Limits::Kept, INT64_MIN},
      {INT64_MAX, Rounding::Nearest, Limits::Kept, INT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_av_ticks(c.hundred_ns, kNinetyKilohertz, c.rounding, c.limits), c.ticks)
        << c.hundred_ns;
  }
  // 3003/30000 s is 0.1001 s, or 1,001,000 units of 100 ns; a third of a second has no exact count
  // and rounds to 3,333,333; 960 samples at 48 kHz last 0.02 s, or 1800 ticks.
  EXPECT_EQ(from_av_ticks(3003, AVRational{1, 30000}, Rounding::Nearest), 1'001'000);
  EXPECT_EQ(from_av_ticks(1, AVRational{1, 3}, Rounding::Nearest), 3'333'333);
  EXPECT_EQ(rescale_ticks(960, AVRational{1, 48000}, kNinetyKilohertz, Rounding::Nearest), 1800);
}

TEST(Startup, CountsPerThreadAndRefusesModeChange) {
  // Counts are compared with their values on entry, so initializations already made on this thread
  // do not upset the test.
  const int before = com_initialization_count();
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), before == 0 ? S_OK : S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
  // The refused mode change adds nothing to the count, so two CoUninitialize calls balance the two
  // that succeeded.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
  EXPECT_EQ(com_initialization_count(), before + 2);
  CoUninitialize();
  CoUninitialize();
  EXPECT_EQ(com_initialization_count(), before);

  const int started = platform_startup_count();
  // A refused version must not count as a start: the one MFShutdown below has to bring the count
  // back.
  EXPECT_EQ(MFStartup(0x10, MFSTARTUP_NOSOCKET), MF_E_BAD_STARTUP_VERSION);
  EXPECT_EQ(MFStartup(MF_API_VERSION, MFSTARTUP_NOSOCKET), S_OK);
  EXPECT_EQ(platform_startup_count(), started + 1);
  EXPECT_EQ(MFShutdown(), S_OK);
  EXPECT_EQ(platform_startup_count(), started);
}

TEST(Attributes, TypedValuesMissingAndWrongType) {
  ComPtr<IMFMediaType> type;
  ASSERT_EQ(MFCreateMediaType(&type), S_OK);
  ASSERT_EQ(type->SetUINT64(MF_MT_FRAME_SIZE, pack_2x32(1920, 1080)), S_OK);
  UINT64 size = 0;
  ASSERT_EQ(type->GetUINT64(MF_MT_FRAME_SIZE, &size), S_OK);
  EXPECT_EQ(high_32(size), 1920u);
  EXPECT_EQ(low_32(size), 1080u);
  UINT32 small = 0;
  // The key exists but holds a 64-bit value, which is reported differently from a key that was
  // never set.
  EXPECT_EQ(type->GetUINT32(MF_MT_FRAME_SIZE, &small), MF_E_INVALIDTYPE);
  EXPECT_EQ(type->GetUINT32(MF_MT_DEFAULT_STRIDE, &small), MF_E_ATTRIBUTENOTFOUND);
}

TEST(Sample, JoinsBuffersIntoOneContiguousBuffer) {
  ComPtr<IMFSample> sample;
  ASSERT_EQ(MFCreateSample(&sample), S_OK);
  for (BYTE value : {BYTE{1}, BYTE{2}}) {
    ComPtr<IMFMediaBuffer> buffer;
    ASSERT_EQ(MFCreateMemoryBuffer(2, &buffer), S_OK);
    BYTE* data = nullptr;
    ASSERT_EQ(buffer->Lock(&data, nullptr, nullptr), S_OK);
    data[0] = data[1] = value;
    // The capacity of 2 does not say how many bytes are valid; the joined buffer takes its length
    // from what is set here.
    ASSERT_EQ(buffer->SetCurrentLength(2), S_OK);
    ASSERT_EQ(buffer->Unlock(), S_OK);
    ASSERT_EQ(sample->AddBuffer(buffer), S_OK);
  }
  ComPtr<IMFMediaBuffer> joined;
  ASSERT_EQ(sample->ConvertToContiguousBuffer(&joined), S_OK);
  BYTE* data = nullptr;
  DWORD length = 0;
  ASSERT_EQ(joined->Lock(&data, nullptr, &length), S_OK);
  EXPECT_EQ(std::vector<BYTE>(data, data + length), (std::vector<BYTE>{1, 1, 2, 2}));
  EXPECT_EQ(joined->Unlock(), S_OK);
  EXPECT_EQ(joined->Unlock(), MF_E_INVALIDREQUEST);
}

TEST(FaultPlan, FailsChosenOccurrencesKeysAndWithholdsObjects) {
  testing::FaultPlan plan;
  // Skipping one call and failing one makes the second MFStartup fail and the third succeed.
  plan.fail("MFStartup", E_OUTOFMEMORY, {.skip = 1, .count = 1})
      .fail("IMFAttributes::SetGUID", E_INVALIDARG, {}, MF_MT_SUBTYPE)
      .null_object("MFCreateMediaType")
      .omit(MF_MT_VIDEO_ROTATION);
  EXPECT_EQ(MFStartup(MF_API_VERSION, 0), S_OK);
  EXPECT_EQ(MFStartup(MF_API_VERSION, 0), E_OUTOFMEMORY);
  EXPECT_EQ(MFStartup(MF_API_VERSION, 0), S_OK);
  // Two shutdowns match the two starts that succeeded, while the plan's call count of 3 includes
  // the failed one.
  EXPECT_EQ(MFShutdown(), S_OK);
  EXPECT_EQ(MFShutdown(), S_OK);
  EXPECT_EQ(plan.calls("MFStartup"), 3u);

  ComPtr<IMFMediaType> type;
  EXPECT_EQ(MFCreateMediaType(&type), S_OK);
  // The call reports success yet delivers no object, so code under such a plan must check the
  // pointer as well as the result.
  EXPECT_EQ(type, nullptr);
  ComPtr<IMFAttributes> attributes;
  // The store comes from MFCreateAttributes because the plan still withholds objects from
  // MFCreateMediaType.
  ASSERT_EQ(MFCreateAttributes(&attributes, 1), S_OK);
  EXPECT_EQ(attributes->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video), S_OK);
  EXPECT_EQ(attributes->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32), E_INVALIDARG);
  // Omitting a key leaves writing it alone; the key is then reported as absent when read.
  EXPECT_EQ(attributes->SetUINT32(MF_MT_VIDEO_ROTATION, 90), S_OK);
  UINT32 rotation = 0;
  EXPECT_EQ(attributes->GetUINT32(MF_MT_VIDEO_ROTATION, &rotation), MF_E_ATTRIBUTENOTFOUND);
}

}  // namespace
}  // namespace alphacut::platform
