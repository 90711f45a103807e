// The source reader over real files: opening and refusing files, native types and rotation,
// presentation order and times, colour conversion, scaling, buffer layouts and damaged data.
#include "platform/read/source_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "platform/read/decoded_buffer.h"
#include "platform/read/packet_times.h"
#include "platform/testing/fault_plan.h"
#include "reader_fixture.h"

namespace alphacut::platform {
namespace {

using alphacut::testing::clip;
using alphacut::testing::file_bytes;

// One picture copied out of the reader's buffer, so it stays valid after the sample is released.
// The time is in 100-ns units.
struct Picture {
  LONGLONG time = 0;
  UINT32 width = 0;
  UINT32 height = 0;
  std::vector<BYTE> bytes;  // top-down, width * 4 per row
};

// Hands back the result of opening without judging it, so tests of refused files can use it too.
// Expectations here are EXPECT, since ASSERT needs a function that returns void.
HRESULT create(const std::string& path, ComPtr<IMFSourceReader>* reader, bool processing = true) {
  ComPtr<IMFAttributes> attributes;
  EXPECT_EQ(MFCreateAttributes(&attributes, 1), S_OK);
  // Without this attribute the reader opens the file but refuses RGB32 output with
  // MF_E_TOPO_CODEC_NOT_FOUND.
  if (processing) attributes->SetUINT32(MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING, 1);
  return MFCreateSourceReaderFromURL(wide_from_native(path).c_str(), attributes.get(), reader);
}

HRESULT set_rgb32(IMFSourceReader& reader, UINT32 width = 0, UINT32 height = 0) {
  ComPtr<IMFMediaType> type;
  EXPECT_EQ(MFCreateMediaType(&type), S_OK);
  type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
  // A zero width leaves the size out of the type, which asks for the picture's own size. The
  // height is not looked at, so a width with a zero height still reaches the reader and can be
  // tested as a bad size.
  if (width != 0) type->SetUINT64(MF_MT_FRAME_SIZE, pack_2x32(width, height));
  return reader.SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, type.get());
}

// Returns null when the file does not open, so callers assert the pointer before using it. A
// refused output type is recorded as a failure, but the reader is still returned.
ComPtr<IMFSourceReader> open_rgb32(const std::string& name, UINT32 width = 0, UINT32 height = 0) {
  ComPtr<IMFSourceReader> reader;
  EXPECT_EQ(create(clip(name), &reader), S_OK) << name;
  if (!reader) return nullptr;
  EXPECT_EQ(set_rgb32(*reader, width, height), S_OK) << name;
  return reader;
}

std::pair<UINT32, UINT32> current_size(IMFSourceReader& reader) {
  ComPtr<IMFMediaType> type;
  EXPECT_EQ(reader.GetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, &type), S_OK);
  UINT64 size = 0;
  EXPECT_EQ(type->GetUINT64(MF_MT_FRAME_SIZE, &size), S_OK);
  // The packed size holds the width in its upper half and the height in its lower half.
  return {high_32(size), low_32(size)};
}

// Reads every picture (assuming the default top-down, unpadded layout) until the end flag.
std::vector<Picture> read_all(IMFSourceReader& reader) {
  // The size is read once, before the first picture, and applied to all of them; the output type
  // must therefore be set already and stay the same while reading.
  const auto [width, height] = current_size(reader);
  std::vector<Picture> pictures;
  for (;;) {
    DWORD flags = 0;
    LONGLONG time = 0;
    ComPtr<IMFSample> sample;
    const HRESULT hr =
        reader.ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &flags, &time, &sample);
    EXPECT_EQ(hr, S_OK);
    // The end flag arrives without a sample, so it is tested before the sample is. A failed read
    // also leaves the loop, because a failure repeats on later calls and would keep it running
    // forever.
    if (FAILED(hr) || (flags & MF_SOURCE_READERF_ENDOFSTREAM) != 0) break;
    EXPECT_TRUE(sample);
    if (!sample) break;
    ComPtr<IMFMediaBuffer> buffer;
    EXPECT_EQ(sample->ConvertToContiguousBuffer(&buffer), S_OK);
    BYTE* data = nullptr;
    DWORD length = 0;
    EXPECT_EQ(buffer->Lock(&data, nullptr, &length), S_OK);
    // Holds only for rows without padding or extra bytes; tests that change the buffer layout read
    // their samples themselves.
    EXPECT_EQ(length, width * 4 * height);
    // The bytes are copied while the buffer is locked, as the data pointer is good only until
    // Unlock.
    pictures.push_back({time, width, height, std::vector<BYTE>(data, data + length)});
    buffer->Unlock();
  }
  return pictures;
}

TEST(WidePath, RoundTripsEveryNativePath) {
  // Besides plain ASCII and valid two- and four-byte sequences, the paths hold a lone Latin-1
  // byte, bytes that cannot start a UTF-8 character, an encoded surrogate and a sequence cut
  // short. Linux file names may hold all of these, so none may be lost or replaced.
  const std::string paths[] = {"plain/clip.mp4",         "caf\xC3\xA9 \xF0\x9F\x8E\xA5.mp4",
                               "latin1 caf\xE9.mp4",     "\xFF\xFE\x80",
                               "\xED\xA0\x80 surrogate", "cut \xE2\x82"};
  for (const std::string& path : paths) {
    EXPECT_EQ(native_from_wide(wide_from_native(path)), path);
  }
  EXPECT_EQ(native_from_wide(u""), "");
  // A byte that is not valid UTF-8 becomes a lone low surrogate, 0xDC00 plus the byte: 0xFF gives
  // 0xDCFF. Valid text never yields one, so the way back is unambiguous.
  EXPECT_EQ(wide_from_native("\xff"), u"\xDCFF");
  EXPECT_FALSE(native_from_wide(u"\xD800x"));  // a lone high surrogate names no file
  EXPECT_EQ(wide_from_native("caf\xC3\xA9"), u"caf\u00E9");
  EXPECT_EQ(wide_from_native("\xF0\x9F\x8E\xA5"), u"\U0001F3A5");
}

TEST(SourceReader, OpensFilesWhoseNamesAreNotUtf8) {
  const std::string copy = clip("name \xE9\xFF.mp4");
  // Overwriting lets the test run again after a run that stopped before removing its copy.
  std::filesystem::copy_file(clip("one_frame.mp4"), copy,
                             std::filesystem::copy_options::overwrite_existing);
  ComPtr<IMFSourceReader> reader;
  // EXPECT rather than ASSERT, so that the copy is removed even when opening it fails.
  EXPECT_EQ(create(copy, &reader), S_OK);
  std::filesystem::remove(copy);
}

// Four of the files exist and carry different contents, three of them under an mp4 name, so the
// extension alone does not get a file accepted. The absent file has its own code, and no refusal
// may leave a reader behind.
TEST(SourceReader, RefusesWhatIsNotAnIsoMediaFile) {
  const struct {
    const char* name;
    HRESULT expected;
  } cases[] = {
      {"missing.mp4", HRESULT_FILE_NOT_FOUND},
      {"empty.mp4", MF_E_UNSUPPORTED_BYTESTREAM_TYPE},
      {"random.mp4", MF_E_UNSUPPORTED_BYTESTREAM_TYPE},
      {"text.mp4", MF_E_UNSUPPORTED_BYTESTREAM_TYPE},
      {"rotate_0.bgra", MF_E_UNSUPPORTED_BYTESTREAM_TYPE},
  };
  for (const auto& c : cases) {
    ComPtr<IMFSourceReader> reader;
    EXPECT_EQ(create(clip(c.name), &reader), c.expected) << c.name;
    EXPECT_EQ(reader, nullptr) << c.name;
  }
}

// A Matroska file opens only with the layer's own attribute; its pictures come at the blocks'
// times, which the demuxer alone reads too (without decoding), in the same presentation order.
TEST(SourceReader, ReadsMatroskaOnlyWhenAsked) {
  // The helper sets no Matroska attribute, so this shows the refusal that the attribute set below
  // lifts.
  ComPtr<IMFSourceReader> refused;
  EXPECT_EQ(create(clip("bframes.mkv"), &refused), MF_E_UNSUPPORTED_BYTESTREAM_TYPE);
  ComPtr<IMFAttributes> attributes;
  ASSERT_EQ(MFCreateAttributes(&attributes, 2), S_OK);
  attributes->SetUINT32(MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING, 1);
  attributes->SetUINT32(MF_SOURCE_READER_ACCEPT_MATROSKA, 1);
  ComPtr<IMFSourceReader> reader;
  ASSERT_EQ(MFCreateSourceReaderFromURL(wide_from_native(clip("bframes.mkv")).c_str(),
                                        attributes.get(), &reader),
            S_OK);
  ASSERT_EQ(set_rgb32(*reader), S_OK);
  std::vector<LONGLONG> decoded;
  for (;;) {
    DWORD flags = 0;
    LONGLONG time = 0;
    ComPtr<IMFSample> sample;
    ASSERT_EQ(
        reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &flags, &time, &sample),
        S_OK);
    if ((flags & MF_SOURCE_READERF_ENDOFSTREAM) != 0) break;
    // Only the time is kept, since the demuxer's list has no pixels to compare with.
    decoded.push_back(time);
  }
  ASSERT_EQ(decoded.size(), 20u);
  int32_t timescale = 0;
  std::vector<int64_t> ticks;
  ASSERT_EQ(ReadVideoPacketTimes(clip("bframes.mkv"), 1000, &timescale, &ticks), S_OK);
  ASSERT_EQ(timescale, 1000);
  ASSERT_EQ(ticks.size(), decoded.size());
  // The timescale is 1000 ticks per second, so a tick is 1 ms, or 10,000 units of 100 ns. Equal
  // indexes must agree, which checks the order as well as the times.
  for (size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(ticks[i] * 10'000, decoded[i]) << i;
  // The demuxer reads Matroska alone, and counts no further than it is allowed to.
  EXPECT_EQ(ReadVideoPacketTimes(clip("bframes.mp4"), 1000, &timescale, &ticks),
            MF_E_UNSUPPORTED_BYTESTREAM_TYPE);
  // The clip has 20 pictures, so a limit of 19 must fail the call rather than return a shortened
  // list.
  EXPECT_EQ(ReadVideoPacketTimes(clip("bframes.mkv"), 19, &timescale, &ticks),
            MF_E_INVALID_FILE_FORMAT);
  EXPECT_EQ(ReadVideoPacketTimes(clip("missing.mkv"), 1000, &timescale, &ticks),
            HRESULT_FILE_NOT_FOUND);
}

TEST(SourceReader, AudioOnlyFileHasNoVideoStream) {
  ComPtr<IMFSourceReader> reader;
  ASSERT_EQ(create(clip("audio_only.mp4"), &reader), S_OK);
  // Deselecting everything works even without video, so a caller learns that there is none when it
  // selects or queries the first video stream.
  EXPECT_EQ(reader->SetStreamSelection(MF_SOURCE_READER_ALL_STREAMS, false), S_OK);
  EXPECT_EQ(reader->SetStreamSelection(MF_SOURCE_READER_FIRST_VIDEO_STREAM, true),
            MF_E_INVALIDSTREAMNUMBER);
  ComPtr<IMFMediaType> type;
  EXPECT_EQ(reader->GetNativeMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &type),
            MF_E_INVALIDSTREAMNUMBER);
}

TEST(SourceReader, NativeTypeCarriesCodecSizeAndRotation) {
  // An empty rotation means that the attribute must be absent, not present with the value 0; the
  // clip named for 0 degrees is expected to behave so too.
  const struct {
    const char* name;
    std::optional<UINT32> rotation;
  } cases[] = {{"bframes.mp4", std::nullopt}, {"rotate_0.mp4", std::nullopt},
               {"rotate_90.mp4", 90},         {"rotate_180.mov", 180},
               {"rotate_270.mp4", 270},       {"audio_first.mp4", std::nullopt}};
  for (const auto& c : cases) {
    ComPtr<IMFSourceReader> reader;
    ASSERT_EQ(create(clip(c.name), &reader), S_OK) << c.name;
    ComPtr<IMFMediaType> type;
    ASSERT_EQ(reader->GetNativeMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &type), S_OK);
    GUID major{}, subtype{};
    UINT64 size = 0;
    EXPECT_EQ(type->GetGUID(MF_MT_MAJOR_TYPE, &major), S_OK);
    EXPECT_EQ(major, MFMediaType_Video);
    EXPECT_EQ(type->GetGUID(MF_MT_SUBTYPE, &subtype), S_OK);
    EXPECT_EQ(subtype, MFVideoFormat_H264);
    EXPECT_EQ(type->GetUINT64(MF_MT_FRAME_SIZE, &size), S_OK);
    // The size is the stored one, before any turning: the clips rotated by 90 and 270 degrees also
    // report 64x48, and the caller has to swap the sides.
    EXPECT_EQ(size, pack_2x32(64, 48)) << c.name;
    UINT32 rotation = 0;
    const HRESULT hr = type->GetUINT32(MF_MT_VIDEO_ROTATION, &rotation);
    if (c.rotation) {
      EXPECT_EQ(hr, S_OK) << c.name;
      EXPECT_EQ(rotation, *c.rotation) << c.name;
    } else {
      EXPECT_EQ(hr, MF_E_ATTRIBUTENOTFOUND) << c.name;
    }
    // Each stream offers a single native type, so index 1 already ends the enumeration.
    EXPECT_EQ(reader->GetNativeMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 1, &type),
              MF_E_NO_MORE_TYPES);
  }
}

TEST(SourceReader, DeliversFramesInPresentationOrderOnTheStreamClock) {
  const struct {
    const char* name;
    int frames;
    double rate;  // frames per second
    double start;
  } cases[] = {
      {"bframes.mp4", 20, 25, 0},
      {"faststart.mp4", 20, 25, 0},
      {"clip.mov", 12, 25, 0},
      {"one_frame.mp4", 1, 25, 0},
      {"rate_23976.mp4", 10, 24000.0 / 1001, 0},
      {"rate_2997.mp4", 10, 30000.0 / 1001, 0},
      {"rate_30.mp4", 10, 30, 0},
      {"late_start.mp4", 10, 25, 1.5},
      {"audio_first.mp4", 10, 25, 0},
  };
  for (const auto& c : cases) {
    auto reader = open_rgb32(c.name);
    ASSERT_TRUE(reader);
    const auto pictures = read_all(*reader);
    ASSERT_EQ(pictures.size(), static_cast<size_t>(c.frames)) << c.name;
    for (size_t k = 0; k < pictures.size(); ++k) {
      // Each time is worked out from the frame's index instead of adding up rounded steps, so
      // errors cannot build up. At 24000/1001 frames per second frame 1 is due at 417,083; in the
      // clip that starts at 1.5 s frame 1 is due at 15,400,000.
      const auto expected = std::llround((c.start + k / c.rate) * 1e7);
      EXPECT_EQ(pictures[k].time, expected) << c.name << " frame " << k;
    }
  }
}

// GUID_NULL selects 100-ns units, and the signed 64-bit value gives the PROPVARIANT the type the
// reader accepts.
HRESULT seek(IMFSourceReader& reader, int64_t time) {
  PROPVARIANT position;
  position.value = time;
  return reader.SetCurrentPosition(GUID_NULL, position);
}

// A seek lands on the key frame at or before the position (key frames every 10 frames at 25 per
// second), whether pictures were decoded ahead or the stream had ended, and what follows is what a
// read from the start gives there.
TEST(SourceReader, SeeksToTheKeyFrameAtOrBeforeThePosition) {
  auto whole_reader = open_rgb32("gop10.mp4");
  ASSERT_TRUE(whole_reader);
  // This full read is the yardstick: every seek below must give the same times and bytes as its
  // tail.
  const auto whole = read_all(*whole_reader);
  ASSERT_EQ(whole.size(), 40u);
  auto reader = open_rgb32("gop10.mp4");
  ASSERT_TRUE(reader);
  const struct {
    // A frame lasts 400,000 units, so 9,000,000 falls at 22.5 and goes back to key frame 20, and
    // 15,000,000 falls at 37.5 and goes back to 30.
    int64_t position;  // 100-ns units
    size_t first;      // the frame reading goes on from
  } cases[] = {
      {9'000'000, 20},                             // 0.9 s: frame 22 and a half
      {8'000'000, 20},                             // a key frame's own time
      {15'000'000, 30},  {0, 0}, {-5'000'000, 0},  // before the first frame
      {100'000'000, 30},                           // past the end: the last key frame
  };
  // The same reader serves every case. Each read_all runs to the end, so from the second case on
  // the seek must also clear the ended state.
  for (const auto& c : cases) {
    ASSERT_EQ(seek(*reader, c.position), S_OK) << c.position;
    const auto pictures = read_all(*reader);
    ASSERT_EQ(pictures.size(), whole.size() - c.first) << c.position;
    for (size_t k = 0; k < pictures.size(); ++k) {
      EXPECT_EQ(pictures[k].time, whole[c.first + k].time) << c.position << " frame " << k;
      // Equal bytes, not just equal times, show that no picture decoded before the seek influences
      // those after it.
      EXPECT_EQ(pictures[k].bytes, whole[c.first + k].bytes) << c.position << " frame " << k;
    }
  }
  // Part-way through, with pictures waiting in the reader.
  ASSERT_EQ(seek(*reader, 0), S_OK);
  DWORD flags = 0;
  LONGLONG time = 0;
  ComPtr<IMFSample> sample;
  // One read leaves the decoder in the middle of the stream, unlike the cases above, which seek
  // from a fresh or an ended reader.
  ASSERT_EQ(
      reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &flags, &time, &sample),
      S_OK);
  ASSERT_EQ(seek(*reader, 12'500'000), S_OK);
  const auto rest = read_all(*reader);
  ASSERT_EQ(rest.size(), 10u);  // 1.25 s: frame 31 and a quarter
  EXPECT_EQ(rest.front().time, whole[30].time);
  // Only 100-ns positions are understood.
  PROPVARIANT unsigned_position;
  // The value is zero, a valid position, so its unsigned type is what gets it refused.
  unsigned_position.value = UINT64{0};
  EXPECT_EQ(reader->SetCurrentPosition(GUID_NULL, unsigned_position), E_INVALIDARG);
  PROPVARIANT position;
  position.value = int64_t{0};
  // Here the value is acceptable and the GUID is not: anything but GUID_NULL as the time format is
  // refused.
  EXPECT_EQ(reader->SetCurrentPosition(MF_PD_DURATION, position), E_INVALIDARG);
}

// Seeking before the output type is set moves reading just the same.
TEST(SourceReader, SeeksBeforeTheOutputTypeIsSet) {
  ComPtr<IMFSourceReader> reader;
  ASSERT_EQ(create(clip("gop10.mp4"), &reader), S_OK);
  // One second is frame 25, so reading starts at key frame 20, whose time is 8,000,000, and 20 of
  // the 40 pictures remain.
  ASSERT_EQ(seek(*reader, 10'000'000), S_OK);
  ASSERT_EQ(set_rgb32(*reader), S_OK);
  const auto pictures = read_all(*reader);
  ASSERT_EQ(pictures.size(), 20u);
  EXPECT_EQ(pictures.front().time, 8'000'000);
}

TEST(SourceReader, KeepsIrregularTimes) {
  auto reader = open_rgb32("irregular.mp4");
  ASSERT_TRUE(reader);
  const auto pictures = read_all(*reader);
  ASSERT_EQ(pictures.size(), 12u);
  for (size_t k = 0; k < pictures.size(); ++k) {
    // Every frame is 40 ms on, with an extra 0, 13.7 or 27.4 ms in turn, so the gaps run 53.7,
    // 53.7 and 12.6 ms. Times rebuilt from an average rate would miss by far more than the
    // tolerance.
    const double seconds = k * 0.04 + 0.0137 * (k % 3);
    EXPECT_NEAR(pictures[k].time, seconds * 1e7, 200) << k;  // one 90 kHz tick is 111
  }
}

TEST(SourceReader, EndOfStreamStaysAndTheSampleKnowsItsTime) {
  auto reader = open_rgb32("one_frame.mp4");
  ASSERT_TRUE(reader);
  // The starting values are ones the reader would not report here, so an output it failed to write
  // would show.
  DWORD index = 99, flags = 0;
  LONGLONG time = -1;
  ComPtr<IMFSample> sample;
  ASSERT_EQ(
      reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &index, &flags, &time, &sample),
      S_OK);
  ASSERT_TRUE(sample);
  EXPECT_EQ(index, 0u);
  LONGLONG sample_time = -1;
  EXPECT_EQ(sample->GetSampleTime(&sample_time), S_OK);
  EXPECT_EQ(sample_time, time);
  // Reading past the end twice shows that the end is a lasting state. The sample still holds the
  // first picture at this point, so the reader must also clear it.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(
        reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &flags, &time, &sample),
        S_OK);
    EXPECT_EQ(flags, DWORD{MF_SOURCE_READERF_ENDOFSTREAM});
    EXPECT_EQ(sample, nullptr);
  }
}

TEST(SourceReader, ConvertsWithTheStreamsMatrixAndRange) {
  // The clips code the colour R 0x33, G 0x66, B 0xCC; a wrong matrix or range misses by far more.
  for (const char* name : {"flat_bt601_tv.mp4", "flat_bt709_tv.mp4", "flat_bt709_pc.mp4",
                           "flat_bt601_pc.mp4", "flat_bt709_10bit.mp4"}) {
    auto reader = open_rgb32(name);
    ASSERT_TRUE(reader);
    const auto pictures = read_all(*reader);
    ASSERT_FALSE(pictures.empty()) << name;
    // The pixel at row 24, column 32 is the middle of the 64x48 picture, away from edge effects.
    // Bytes are in the order blue, green, red, alpha, so 0xCC is compared first.
    const BYTE* pixel = &pictures[0].bytes[(24 * 64 + 32) * 4];
    EXPECT_NEAR(pixel[0], 0xCC, 3) << name;
    EXPECT_NEAR(pixel[1], 0x66, 3) << name;
    EXPECT_NEAR(pixel[2], 0x33, 3) << name;
    EXPECT_EQ(pixel[3], 0xFF) << name;
  }
}

TEST(SourceReader, PicturesMatchAnIndependentDecode) {
  auto reader = open_rgb32("rotate_0.mp4");
  ASSERT_TRUE(reader);
  const auto pictures = read_all(*reader);
  const auto reference = file_bytes(clip("rotate_0.bgra"));
  ASSERT_EQ(pictures.size(), 3u);
  // The reference holds three 64x48 pictures back to back, four bytes a pixel. Its size is checked
  // first because the loop below indexes it without bounds checks.
  ASSERT_EQ(reference.size(), 3u * 64 * 48 * 4);
  int worst = 0;
  for (size_t k = 0; k < pictures.size(); ++k) {
    for (size_t i = 0; i < pictures[k].bytes.size(); ++i) {
      // Keeping the worst difference gives one result for 36,864 bytes instead of a message for
      // each wrong one. Up to 2 levels are allowed, as two decoders' colour conversions may round
      // differently.
      worst = std::max(worst, std::abs(pictures[k].bytes[i] - reference[k * 64 * 48 * 4 + i]));
    }
  }
  EXPECT_LE(worst, 2);
}

TEST(SourceReader, ScalesToARequestedSizeOrRefusesIt) {
  auto reader = open_rgb32("qvga.mp4", 160, 120);
  ASSERT_TRUE(reader);
  EXPECT_EQ(current_size(*reader), std::make_pair(160u, 120u));
  const auto pictures = read_all(*reader);
  ASSERT_EQ(pictures.size(), 4u);
  EXPECT_EQ(pictures[0].bytes.size(), 160u * 120 * 4);

  // The plan starts after the first reader has finished, so the scaling above runs without it.
  testing::FaultPlan plan;
  plan.set_value("source_reader.refuse_resize", 1);
  ComPtr<IMFSourceReader> refusing;
  ASSERT_EQ(create(clip("qvga.mp4"), &refusing), S_OK);
  EXPECT_EQ(set_rgb32(*refusing, 160, 120), MF_E_INVALIDMEDIATYPE);
  // With resizing refused, the picture's own size is still accepted, whether named or left out,
  // and the earlier refusal does not spoil the reader.
  EXPECT_EQ(set_rgb32(*refusing, 320, 240), S_OK);
  EXPECT_EQ(set_rgb32(*refusing), S_OK);
}

TEST(SourceReader, RefusesOutputItCannotMake) {
  ComPtr<IMFSourceReader> reader;
  ASSERT_EQ(create(clip("qvga.mp4"), &reader, /*processing=*/false), S_OK);
  EXPECT_EQ(set_rgb32(*reader), MF_E_TOPO_CODEC_NOT_FOUND);
  ASSERT_EQ(create(clip("qvga.mp4"), &reader), S_OK);
  EXPECT_EQ(set_rgb32(*reader, 160, 0), MF_E_INVALIDMEDIATYPE);
  // Four bytes for each of 0x40000000 pixels make 2^32, which wraps to 0 in 32 bits, so the size
  // must be refused before a row length is computed that way.
  EXPECT_EQ(set_rgb32(*reader, 0x40000000, 4), MF_E_INVALIDMEDIATYPE);
  // The byte count here is small, about 1 MB, so this width is refused for its own sake and not
  // for overflow.
  EXPECT_EQ(set_rgb32(*reader, 16385, 16), MF_E_INVALIDMEDIATYPE);
  ComPtr<IMFMediaType> nv12;
  ASSERT_EQ(MFCreateMediaType(&nv12), S_OK);
  nv12->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  nv12->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
  EXPECT_EQ(reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, nv12.get()),
            MF_E_INVALIDMEDIATYPE);
  DWORD flags = 0;
  ComPtr<IMFSample> sample;
  // Every type offered to this reader was refused, so no output is set and there is nothing it
  // could deliver.
  EXPECT_EQ(
      reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &flags, nullptr, &sample),
      MF_E_INVALIDREQUEST);
}

TEST(SourceReader, BufferLayoutKnobsShapeTheDeliveredBuffer) {
  // Read before the plan exists: these rows in the default layout are what the padded, bottom-up
  // buffer is compared with.
  const auto top_down = read_all(*open_rgb32("one_frame.mp4"));
  ASSERT_EQ(top_down.size(), 1u);
  // 64 pixels take 256 bytes, and 12 bytes of padding make the stride 268.
  constexpr DWORD row = 64 * 4, stride = row + 12;

  testing::FaultPlan plan;
  plan.set_value("decoded.padding", 12).set_value("decoded.bottom_up", 1);
  auto reader = open_rgb32("one_frame.mp4");
  ASSERT_TRUE(reader);
  ComPtr<IMFMediaType> current;
  ASSERT_EQ(reader->GetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, &current), S_OK);
  UINT32 default_stride = 0;
  EXPECT_EQ(current->GetUINT32(MF_MT_DEFAULT_STRIDE, &default_stride), S_OK);
  // The attribute is unsigned but carries a signed stride, so it has to be cast back; negative
  // means that the bottom row comes first in memory.
  EXPECT_EQ(static_cast<int32_t>(default_stride), -static_cast<int32_t>(stride));

  DWORD flags = 0;
  ComPtr<IMFSample> sample;
  ASSERT_EQ(
      reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &flags, nullptr, &sample),
      S_OK);
  ComPtr<IMFMediaBuffer> buffer;
  // Takes the buffer as it was delivered, since the layout itself is under test and joining could
  // repack the rows.
  ASSERT_EQ(sample->GetBufferByIndex(0, &buffer), S_OK);
  ComPtr<IMF2DBuffer2> two_d;
  ASSERT_EQ(buffer->QueryInterface(&two_d), S_OK);
  BYTE* scanline0 = nullptr;
  LONG pitch = 0;
  ASSERT_EQ(two_d->GetScanline0AndPitch(&scanline0, &pitch), S_OK);
  EXPECT_EQ(pitch, -static_cast<LONG>(stride));
  BYTE* data = nullptr;
  DWORD length = 0;
  ASSERT_EQ(buffer->Lock(&data, nullptr, &length), S_OK);
  ASSERT_EQ(length, stride * 48);
  // The first scanline is the picture's top row, stored last at 268 * 47 = 12,596 bytes in; adding
  // the negative pitch steps down the picture.
  EXPECT_EQ(scanline0, data + stride * 47);
  for (DWORD y = 0; y < 48; ++y) {
    // Picture row y lies at stored row 47 - y. Just the 256 pixel bytes are compared, as the
    // baseline has no padding.
    const BYTE* stored = data + (47 - y) * stride;
    ASSERT_TRUE(std::equal(stored, stored + row, top_down[0].bytes.begin() + y * row)) << y;
  }
  EXPECT_EQ(buffer->Unlock(), S_OK);

  BYTE* start = nullptr;
  DWORD size = 0;
  ASSERT_EQ(two_d->Lock2DSize(MF2DBuffer_LockFlags_Read, &scanline0, &pitch, &start, &size), S_OK);
  // The start is the lowest address of the block even for a bottom-up picture, where the first
  // scanline points near its end. Code that checks bounds needs this pointer and the size, not the
  // scanline.
  EXPECT_EQ(start, data);
  EXPECT_EQ(size, length);
  EXPECT_EQ(two_d->Unlock2D(), S_OK);
  // Each Unlock2D needs a lock of its own, so a second one is refused.
  EXPECT_EQ(two_d->Unlock2D(), MF_E_INVALIDREQUEST);
}

TEST(SourceReader, KnobsReportPitchStrideAndPlainBuffers) {
  testing::FaultPlan plan;
  // The three knobs disagree on purpose: a pitch of 4000, a default stride of -7680 and rows that
  // really take 256 bytes. The test reads just the reported numbers and never steps through the
  // pixels with them.
  plan.set_value("decoded.pitch", 4000)
      .set_value("source_reader.default_stride", -7680)
      .set_value("decoded.extra_bytes", 40);
  auto reader = open_rgb32("one_frame.mp4");
  ASSERT_TRUE(reader);
  ComPtr<IMFMediaType> current;
  ASSERT_EQ(reader->GetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, &current), S_OK);
  UINT32 stride = 0;
  EXPECT_EQ(current->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride), S_OK);
  EXPECT_EQ(static_cast<int32_t>(stride), -7680);
  DWORD flags = 0;
  ComPtr<IMFSample> sample;
  ASSERT_EQ(
      reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &flags, nullptr, &sample),
      S_OK);
  ComPtr<IMFMediaBuffer> buffer;
  ASSERT_EQ(sample->GetBufferByIndex(0, &buffer), S_OK);
  DWORD length = 0;
  EXPECT_EQ(buffer->GetCurrentLength(&length), S_OK);
  // 64 * 4 * 48 is 12,288 bytes of pixels, and the 40 extra bytes count as part of the current
  // length.
  EXPECT_EQ(length, 64u * 4 * 48 + 40);
  ComPtr<IMF2DBuffer> two_d;
  ASSERT_EQ(buffer->QueryInterface(&two_d), S_OK);
  BYTE* scanline0 = nullptr;
  LONG pitch = 0;
  ASSERT_EQ(two_d->Lock2D(&scanline0, &pitch), S_OK);
  EXPECT_EQ(pitch, 4000);
  EXPECT_EQ(two_d->Unlock2D(), S_OK);

  // The setting is added to the plan already in force, and a new reader is opened to deliver under
  // it. Its buffer offers no 2D interface, so callers need a path that works from Lock alone.
  plan.set_value("decoded.plain", 1);
  auto plain = open_rgb32("one_frame.mp4");
  ASSERT_EQ(
      plain->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &flags, nullptr, &sample),
      S_OK);
  ASSERT_EQ(sample->GetBufferByIndex(0, &buffer), S_OK);
  EXPECT_EQ(buffer->QueryInterface(&two_d), E_NOINTERFACE);
}

TEST(SourceReader, DamagedDataFailsTheReadAndStaysFailed) {
  // Cut inside a sample, and cut cleanly after the tenth of twenty samples.
  for (const char* name : {"truncated.mp4", "cut_at_sample.mp4"}) {
    auto reader = open_rgb32(name);
    ASSERT_TRUE(reader);
    HRESULT failure = S_OK;
    DWORD flags = 0;
    // Neither clip can deliver 30 pictures, so the loop normally stops at the failure; the bound
    // keeps a reader that never fails from hanging the test.
    for (int i = 0; i < 30 && SUCCEEDED(failure); ++i) {
      ComPtr<IMFSample> sample;
      failure = reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &flags, nullptr,
                                   &sample);
      // An end flag here would pass a shortened clip off as a complete one, and the caller would
      // lose pictures without knowing.
      ASSERT_EQ(flags & MF_SOURCE_READERF_ENDOFSTREAM, 0u) << name << ": ended quietly";
    }
    // Which of the two codes comes depends on where the damage is noticed, so either is accepted,
    // but the repeated read below must return the very same one.
    EXPECT_TRUE(failure == MF_E_INVALID_FILE_FORMAT || failure == MF_E_INVALID_FORMAT)
        << name << " " << failure;
    EXPECT_EQ(flags, DWORD{MF_SOURCE_READERF_ERROR}) << name;
    ComPtr<IMFSample> sample;
    EXPECT_EQ(reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &flags, nullptr,
                                 &sample),
              failure)
        << name;
  }
}

TEST(SourceReader, ReportsTheVideoDuration) {
  ComPtr<IMFSourceReader> reader;
  ASSERT_EQ(create(clip("bframes.mp4"), &reader), S_OK);
  PROPVARIANT value;
  ASSERT_EQ(reader->GetPresentationAttribute(MF_SOURCE_READER_MEDIASOURCE, MF_PD_DURATION, &value),
            S_OK);
  LONGLONG duration = 0;
  EXPECT_EQ(PropVariantToInt64(value, &duration), S_OK);
  // 20 frames of 400,000 units each make 0.8 s.
  EXPECT_EQ(duration, 8'000'000);
  // The duration belongs to the media source, so asking a stream for it is refused even though
  // that stream exists.
  EXPECT_EQ(
      reader->GetPresentationAttribute(MF_SOURCE_READER_FIRST_VIDEO_STREAM, MF_PD_DURATION, &value),
      MF_E_INVALIDSTREAMNUMBER);

  testing::FaultPlan plan;
  plan.omit(MF_PD_DURATION);
  // The plan hides the duration even from a reader opened before the plan was made.
  EXPECT_EQ(reader->GetPresentationAttribute(MF_SOURCE_READER_MEDIASOURCE, MF_PD_DURATION, &value),
            MF_E_ATTRIBUTENOTFOUND);
}

TEST(SourceReader, FaultPlanSeesOnlyTheCallersCalls) {
  testing::FaultPlan plan;
  auto reader = open_rgb32("one_frame.mp4");
  ASSERT_TRUE(reader);
  // Opening may already have read attributes, so the count is taken here and compared after the
  // pictures have been read.
  const uint32_t gets = plan.calls("IMFAttributes::GetUINT32");
  EXPECT_EQ(read_all(*reader).size(), 1u);
  EXPECT_EQ(plan.calls("IMFAttributes::GetUINT32"), gets);
  // The reader has to learn the major type and subtype that were set on it, yet no such read is
  // counted. Faults aimed at these calls therefore hit the code under test and not the reader's
  // own work.
  EXPECT_EQ(plan.calls("IMFAttributes::GetGUID"), 0u);
  EXPECT_EQ(plan.calls("MFCreateSourceReaderFromURL"), 1u);
}

TEST(BitmapStride, RowBytesPerFormat) {
  const struct {
    DWORD format;
    DWORD width;
    HRESULT hr;
    // Rows are rounded up to a multiple of 4 bytes: three 24-bit pixels take 9 bytes and get 12,
    // and four fill 12 exactly. A width of 0x20000000 at 4 bytes a pixel is 2^31, one more than a
    // LONG can hold.
    LONG stride;
  } cases[] = {
      {D3DFMT_X8R8G8B8, 1920, S_OK, 7680},
      {D3DFMT_A8R8G8B8, 3, S_OK, 12},
      {D3DFMT_R8G8B8, 3, S_OK, 12},
      {D3DFMT_R8G8B8, 4, S_OK, 12},
      {D3DFMT_X8R8G8B8, 0x20000000, E_INVALIDARG, 0},
      {99, 64, MF_E_INVALIDMEDIATYPE, 0},
  };
  for (const auto& c : cases) {
    // Reset for each case, so a failing call is expected to leave 0 and not a stride from the case
    // before.
    LONG stride = 0;
    EXPECT_EQ(MFGetStrideForBitmapInfoHeader(c.format, c.width, &stride), c.hr) << c.format;
    EXPECT_EQ(stride, c.stride) << c.format << " " << c.width;
  }
}

}  // namespace
}  // namespace alphacut::platform
