/*
 * Checks the MP4 box reader on small files assembled in memory by the mp4 builder helpers and
 * written to disk. One group of tests reads the timing of the first video track: duration,
 * timescale and rotation, each of which may be absent without the read failing. Another reads the
 * presentation time of each frame from the stts and ctts tables. The rest cover malformed boxes,
 * system errors, closing of the file, and the two lower pieces, read_box_header and
 * rotation_from_matrix. Most inputs are tables of named cases, where the name also serves as the
 * file name.
 */
#include "decoder/container_timing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "mp4_builder.h"

namespace alphacut {
namespace {

using namespace mp4;

// What a successful read should report.
struct Expected {
  // Ticks and timescale. Empty when the file gives no usable duration.
  std::optional<std::pair<int64_t, int32_t>> duration;
  // Kept apart from the duration because it can be known without one, and unsigned because the
  // file's field can exceed int32_t.
  std::optional<uint32_t> timescale;
  // Empty means that no rotation was reported, which differs from VideoRotation::None, the
  // identity matrix.
  std::optional<VideoRotation> rotation;
};

void expect_timing(const ContainerTiming& timing, const Expected& expected) {
  // Comparing presence first makes it valid to read the expected duration below. A failed ASSERT
  // only leaves this helper, not the calling test.
  ASSERT_EQ(timing.duration.has_value(), expected.duration.has_value());
  if (timing.duration) {
    EXPECT_EQ(timing.duration->ticks(), expected.duration->first);
    EXPECT_EQ(timing.duration->timescale(), expected.duration->second);
  }
  EXPECT_EQ(timing.timescale, expected.timescale);
  EXPECT_EQ(timing.rotation, expected.rotation);
}

const Bytes kFtyp = box("ftyp", cat({text("isom"), zeros(4), text("isom")}));
const Bytes kVideo = simple_trak("vide", 12800, 5120);
const Expected kVideoTiming{{{5120, 12800}}, 12800, VideoRotation::None};
// The read succeeds but finds no video track to report.
const Expected kNothing{};

// Only the mdhd box and the sample tables vary; the handler is fixed to "vide", which marks the
// track as video.
Bytes media(const Bytes& mdhd_box, const Bytes& stbl_children) {
  return box("mdia", cat({mdhd_box, hdlr("vide"), minf(stbl_children)}));
}

// A file whose one video track has the given children.
Bytes video_file(const Bytes& trak_children) {
  return cat({kFtyp, moov(trak(trak_children))});
}

struct ReadCase {
  const char* name;
  Bytes file;
  Expected expected;
};

TEST(ReadContainerTiming, ReportsTheFirstVideoTrack) {
  // All bits set is how a version 0 mdhd box says that its duration is unknown.
  const Bytes unknown_v0 = mdhd_v0(30000, 0xFFFFFFFF);
  // An unknown duration is replaced by the stts total: 10 * 1001 + 5 * 2002 = 20020 ticks. That
  // needs a timescale, so mdhd version 2 or timescale 0 leaves both empty despite the stts
  // entries. A size of 0 stretches a box to the end of its container, so the "free" child swallows
  // the video track behind it. A second minf or mdia box replaces what the earlier one gave:
  // without stts the total is gone, and without hdlr the track no longer counts as video.
  const ReadCase cases[] = {
      {"no_moov", cat({kFtyp, box("mdat", zeros(20))}), kNothing},
      {"no_video_track", cat({kFtyp, moov(simple_trak("soun", 48000, 48000))}), kNothing},
      {"moov_before_mdat", cat({kFtyp, moov(kVideo), box("mdat", zeros(16))}), kVideoTiming},
      {"moov_after_largesize_mdat", cat({kFtyp, large_box("mdat", zeros(40)), moov(kVideo)}),
       kVideoTiming},
      {"uuid_box_skipped", cat({box("uuid", zeros(20)), moov(kVideo)}), kVideoTiming},
      {"sound_track_first_has_no_influence",
       moov(cat({simple_trak("soun", 48000, 96000, kRotate90), simple_trak("vide", 30000, 3003)})),
       {{{3003, 30000}}, 30000, VideoRotation::None}},
      {"unknown_duration_falls_back_to_stts_total",
       video_file(cat({tkhd(0, kIdentity), media(unknown_v0, stts({{10, 1001}, {5, 2002}}))})),
       {{{20020, 30000}}, 30000, VideoRotation::None}},
      {"unknown_v1_duration_and_empty_stts",
       video_file(cat({tkhd(0, kIdentity), media(mdhd_v1(600, UINT64_MAX), stts({}))})),
       {std::nullopt, 600, VideoRotation::None}},
      {"mdhd_v1_64_bit_duration",
       video_file(cat({tkhd(1, kRotate270), media(mdhd_v1(90000, 5'000'000'000), stts({}))})),
       {{{5'000'000'000, 90000}}, 90000, VideoRotation::Rotate270}},
      {"mdhd_version_2_gives_no_timescale",
       video_file(cat({tkhd(0, kIdentity), media(full_box("mdhd", 2, zeros(28)), stts({{3, 1}}))})),
       {std::nullopt, std::nullopt, VideoRotation::None}},
      {"mdhd_timescale_0_gives_no_timescale",
       video_file(cat({tkhd(0, kIdentity), media(mdhd_v0(0, 100), stts({{3, 1}}))})),
       {std::nullopt, std::nullopt, VideoRotation::None}},
      {"timescale_beyond_int32_has_no_duration",
       video_file(cat({tkhd(0, kIdentity), media(mdhd_v0(0x80000000, 100), stts({}))})),
       {std::nullopt, 0x80000000, VideoRotation::None}},
      {"scaled_identity_matrix_leaves_rotation_absent",
       video_file(cat({tkhd(0, {0x20000, 0, 0, 0x20000}), media(mdhd_v0(25, 10), stts({}))})),
       {{{10, 25}}, 25, std::nullopt}},
      {"size_0_moov_runs_to_end_of_file",
       cat({kFtyp, box_sized(0, "moov", cat({box("mvhd", zeros(100)), kVideo}))}), kVideoTiming},
      {"size_0_child_runs_to_end_of_its_container",
       cat({moov(cat({box_sized(0, "free", zeros(4)), kVideo})), box("free", zeros(8))}), kNothing},
      {"size_0_media_box",
       video_file(
           cat({tkhd(0, kRotate180), box_sized(0, "mdia", cat({mdhd_v0(25, 10), hdlr("vide")}))})),
       {{{10, 25}}, 25, VideoRotation::Rotate180}},
      {"tail_below_8_bytes_ends_top_level", cat({kFtyp, text("1234567")}), kNothing},
      {"tail_below_8_bytes_ends_container",
       moov(cat({simple_trak("soun", 48000, 48000), text("1234567")})), kNothing},
      {"new_minf_clears_stts_total",
       video_file(cat(
           {tkhd(0, kIdentity), box("mdia", cat({unknown_v0, hdlr("vide"), minf(stts({{10, 1001}})),
                                                 box("minf", box("vmhd", zeros(12)))}))})),
       {std::nullopt, 30000, VideoRotation::None}},
      {"new_mdia_forgets_handler_but_keeps_rotation",
       video_file(cat(
           {tkhd(0, kRotate90), media(mdhd_v0(25, 10), stts({})), box("mdia", mdhd_v0(50, 20))})),
       kNothing},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto timing = read_container_timing(write_file(c.name, c.file));
    // Absent values are still a successful read; only broken boxes or failed file access give an
    // error.
    ASSERT_TRUE(timing) << timing.error().joined();
    expect_timing(*timing, c.expected);
  }
}

// Builds runs of samples that share one composition offset. Offsets are passed as raw 32-bit
// values, so a negative one is given in two's complement: 0xFFFFFFFB is -5 when version 1 is read
// as signed.
Bytes ctts(uint8_t version, std::initializer_list<std::pair<uint32_t, uint32_t>> entries) {
  Bytes body = u32(static_cast<uint32_t>(entries.size()));
  for (const auto& [count, offset] : entries) body = cat({body, u32(count), u32(offset)});
  return full_box("ctts", version, body);
}

// Every frame's presentation time: decoding time plus composition offset, in display order.
TEST(ReadFrameTimes, AddsCompositionOffsetsAndSorts) {
  const struct {
    const char* name;
    Bytes stbl;
    std::vector<int64_t> ticks;
  } cases[] = {
      {"decoding_times_alone", stts({{3, 10}, {1, 7}}), {0, 10, 20, 30}},
      // I P B B in decoding order, shown as I B B P.
      {"b_frames", cat({stts({{4, 1}}), ctts(0, {{1, 2}, {1, 4}, {2, 1}})}), {2, 3, 4, 5}},
      {"negative_offsets_in_version_1",
       cat({stts({{2, 5}}), ctts(1, {{1, 0xFFFFFFFF}, {1, 0xFFFFFFFB}})}),
       {-1, 0}},
      {"offsets_for_fewer_samples_leave_the_rest",
       cat({stts({{3, 2}}), ctts(0, {{1, 5}})}),
       {2, 4, 5}},
      {"offsets_for_more_samples_ignored", cat({stts({{2, 2}}), ctts(0, {{9, 1}})}), {1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = video_file(cat({tkhd(0, kIdentity), media(mdhd_v0(25, 40), c.stbl)}));
    const auto times = read_frame_times(write_file(c.name, file));
    ASSERT_TRUE(times) << times.error().joined();
    // The ticks stay in units of the media timescale and are not converted.
    EXPECT_EQ(times->timescale, 25);
    EXPECT_EQ(times->ticks, c.ticks);
  }
}

TEST(ReadFrameTimes, RefusesTablesWithoutFramesOrTooLarge) {
  const struct {
    const char* name;
    Bytes file;
    std::string message;
  } cases[] = {
      {"no_video_track", cat({kFtyp, moov(simple_trak("soun", 48000, 48000))}),
       "the container states no video frames"},
      {"empty_stts", video_file(cat({tkhd(0, kIdentity), media(mdhd_v0(25, 40), stts({}))})),
       "the container states no video frames"},
      {"no_timescale", video_file(cat({tkhd(0, kIdentity), media(mdhd_v0(0, 40), stts({{2, 1}}))})),
       "the container states no usable video timescale"},
      {"more_than_can_be_split",
       video_file(cat({tkhd(0, kIdentity), media(mdhd_v0(25, 40), stts({{0x01000001, 1}}))})),
       "the container states 16777217 video frames, more than 16777216 can be split"},
      {"stts_cut_short",
       video_file(
           cat({tkhd(0, kIdentity),
                media(mdhd_v0(25, 40), full_box("stts", 0, cat({u32(2), u32(1), u32(1)})))})),
       "MP4 stts box was too short for entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The prefix keeps these files apart from those of the timing tests, which also have a case
    // named no_video_track.
    const auto times = read_frame_times(write_file(std::string("times_") + c.name, c.file));
    ASSERT_FALSE(times);
    EXPECT_EQ(times.error().message(), c.message);
  }
}

TEST(ReadContainerTiming, MatrixAtVersion0And1OffsetsGivesTheSameRotation) {
  const std::pair<Matrix, VideoRotation> rotations[] = {{kIdentity, VideoRotation::None},
                                                        {kRotate90, VideoRotation::Rotate90},
                                                        {kRotate180, VideoRotation::Rotate180},
                                                        {kRotate270, VideoRotation::Rotate270}};
  // Version 1 has wider time fields in front of the matrix, so a reader using one fixed offset
  // would fail for one of the two versions.
  for (uint8_t version : {0, 1}) {
    for (const auto& [matrix, rotation] : rotations) {
      const auto file = video_file(cat({tkhd(version, matrix), media(mdhd_v0(25, 10), stts({}))}));
      const auto timing = read_container_timing(write_file("matrix", file));
      ASSERT_TRUE(timing) << timing.error().joined();
      // The braces turn the uint8_t into an int, which prints as a number and not as a control
      // character.
      EXPECT_EQ(timing->rotation, rotation) << "version " << int{version};
    }
  }
}

struct ErrorCase {
  const char* name;
  Bytes file;
  // The outermost message only; causes below it are checked through chain() in a later test.
  const char* message;
};

TEST(ReadContainerTiming, MalformedBoxesFailTheWholeRead) {
  const char* invalid_size = "invalid MP4 box size while reading timestamps";
  const Bytes good_media = media(mdhd_v0(25, 10), stts({}));
  // Puts the child behind a valid tkhd and handler, so the error can only come from the child.
  auto with_media_child = [&](const Bytes& child) {
    return video_file(cat({tkhd(0, kIdentity), box("mdia", cat({hdlr("vide"), child}))}));
  };
  // Puts the child into the sample table, behind a valid mdhd box.
  auto with_stbl_child = [&](const Bytes& child) {
    return video_file(cat({tkhd(0, kIdentity), media(mdhd_v0(25, 10), child)}));
  };
  // Several cases miss a limit by one byte. With its 4 bytes of version and flags, the version 0
  // tkhd has 75 bytes where the matrix ends at 76, and version 1 has 87 of 88. A uuid header takes
  // 24 bytes and the box claims 23. A largesize header takes 16 and the box claims 12. In
  // stts_total_overflows one product, (2^32 - 1)^2, fits 64 unsigned bits, but the sum of two does
  // not.
  std::vector<ErrorCase> cases = {
      {"child_past_its_container", moov(box_sized(1000, "trak", zeros(8))), invalid_size},
      {"largesize_end_overflows", cat({u32(1), text("mdat"), u64(0xFFFFFFFFFFFFFFF0), zeros(8)}),
       invalid_size},
      {"largesize_below_its_header", cat({u32(1), text("free"), u64(12), zeros(8)}), invalid_size},
      {"uuid_box_shorter_than_its_header", cat({box_sized(23, "uuid", zeros(16))}), invalid_size},
      {"tkhd_version_2", video_file(cat({full_box("tkhd", 2, zeros(90)), good_media})),
       "unsupported MP4 tkhd version 2"},
      {"tkhd_empty", video_file(cat({box("tkhd"), good_media})), "MP4 tkhd box was empty"},
      {"tkhd_without_full_matrix", video_file(cat({full_box("tkhd", 0, zeros(71)), good_media})),
       "MP4 tkhd box was too short for display matrix"},
      {"v1_tkhd_without_full_matrix", video_file(cat({full_box("tkhd", 1, zeros(83)), good_media})),
       "MP4 tkhd box was too short for display matrix"},
      {"hdlr_without_handler", with_media_child(box("hdlr", zeros(11))),
       "MP4 hdlr box was too short for handler type"},
      {"mdhd_empty", with_media_child(box("mdhd")), "MP4 mdhd box was empty"},
      {"mdhd_without_timescale", with_media_child(full_box("mdhd", 0, zeros(8))),
       "MP4 mdhd box was too short for timescale"},
      {"mdhd_without_duration", with_media_child(full_box("mdhd", 1, cat({zeros(16), u32(600)}))),
       "MP4 mdhd box was too short for duration"},
      {"stts_without_header", with_stbl_child(box("stts", zeros(7))), "MP4 stts box was too short"},
      {"stts_with_fewer_entries_than_counted",
       with_stbl_child(full_box("stts", 0, cat({u32(3), u32(1), u32(1)}))),
       "MP4 stts box was too short for entries"},
      {"stts_total_overflows",
       with_stbl_child(stts({{0xFFFFFFFF, 0xFFFFFFFF}, {0xFFFFFFFF, 0xFFFFFFFF}})),
       "MP4 stts duration overflowed"},
      {"truncated_largesize", cat({u32(1), text("mdat")}),
       "failed to read MP4 largesize box header"},
  };
  // A box cannot be smaller than its own 8-byte header. Sizes 0 and 1 are left out because they
  // have meanings of their own: to the end of the container, and a 64-bit size that follows.
  for (uint32_t size = 2; size <= 7; ++size) {
    // The valid moov behind the bad box must not rescue the read.
    cases.push_back({"tiny_size", cat({box_sized(size, "free"), moov(kVideo)}), invalid_size});
  }
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto timing = read_container_timing(write_file(c.name, c.file));
    ASSERT_FALSE(timing);
    EXPECT_EQ(timing.error().message(), c.message);
  }
}

TEST(ReadContainerTiming, ShortReadAndOsErrorsBecomeCauses) {
  // Size 1 promises 8 more bytes of size, but the file ends right after the type, hence 0 of 8
  // bytes.
  const auto truncated = read_container_timing(write_file("short", cat({u32(1), text("mdat")})));
  ASSERT_FALSE(truncated);
  // The chain runs from the outermost message to its cause.
  EXPECT_EQ(truncated.error().chain(),
            (std::vector<std::string>{"failed to read MP4 largesize box header",
                                      "unexpected end of file after 0 of 8 bytes"}));

  const std::string dir = std::string(ALPHACUT_FIXTURE_DIR) + "/box_reader";
  // The byte 0xFF is not valid UTF-8. The error must show it as the replacement character U+FFFD,
  // which is EF BF BD in UTF-8, so that the message stays printable text.
  const auto absent = read_container_timing(dir + "/missing\xff.mp4");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().chain(),
            (std::vector<std::string>{
                "failed to open " + dir + "/missing\xEF\xBF\xBD.mp4 for MP4 timestamp inspection",
                "No such file or directory (os error 2)"}));

  // A directory opens and has a length, but cannot be read.
  const auto directory = read_container_timing(dir);
  ASSERT_FALSE(directory);
  // So the failure comes from the first read and not from opening. The numbers 2 and 21 are the
  // Linux codes for these errors.
  EXPECT_EQ(directory.error().chain(), (std::vector<std::string>{"failed to read MP4 box header",
                                                                 "Is a directory (os error 21)"}));
}

// Lists this process's open descriptors through /proc, so it works on Linux only. The listing
// itself holds one open while counting, but it does so in both counts and cancels out.
size_t open_descriptors() {
  const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
  return static_cast<size_t>(std::distance(begin(entries), end(entries)));
}

TEST(ReadContainerTiming, ClosesTheFileOnEveryPath) {
  // Both files are written before the first count, so that writing them cannot affect it.
  const std::string good = write_file("good", cat({kFtyp, moov(kVideo)}));
  const std::string bad = write_file("bad", video_file(full_box("tkhd", 2, zeros(90))));
  const size_t before = open_descriptors();
  // The three calls end in success, in a failure inside an open file and in a failure to open.
  // Repeating them makes a leaked descriptor add up.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(read_container_timing(good));
    EXPECT_FALSE(read_container_timing(bad));
    EXPECT_FALSE(read_container_timing(good + ".missing"));
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST(ReadBoxHeader, LeavesThePositionAtThePayload) {
  // The box takes 8 + 20 = 28 bytes, and the 3 zeros behind it bring the file to 31, the end
  // passed to read_box_header.
  const std::string path = write_file("uuid_header", cat({box("uuid", zeros(20)), zeros(3)}));
  auto file = BoxFile::open(path);
  ASSERT_TRUE(file);
  const auto header = read_box_header(*file, 31);
  // The outer result says whether reading worked, the inner optional whether there was a box.
  ASSERT_TRUE(header && *header);
  EXPECT_EQ((*header)->end, 28u);
  EXPECT_EQ((*header)->box_type, (std::array<uint8_t, 4>{'u', 'u', 'i', 'd'}));
  // A uuid box has 16 bytes of extended type after the usual 8, and the reader must skip those
  // too.
  EXPECT_EQ(file->position().value(), 24u);
  ASSERT_TRUE(file->seek_to(28));
  const auto none = read_box_header(*file, 31);
  ASSERT_TRUE(none);
  // Three bytes are too few for a header, which counts as the end of the boxes and not as an
  // error.
  EXPECT_FALSE(*none);
}

TEST(RotationFromMatrix, AcceptsOnlyExactRightAngles) {
  // The values are 16.16 fixed point, so 0x10000 is 1.0.
  EXPECT_EQ(rotation_from_matrix(0x10000, 0, 0, 0x10000).value(), VideoRotation::None);
  EXPECT_EQ(rotation_from_matrix(0, 0x10000, -0x10000, 0).value(), VideoRotation::Rotate90);
  EXPECT_EQ(rotation_from_matrix(-0x10000, 0, 0, -0x10000).value(), VideoRotation::Rotate180);
  EXPECT_EQ(rotation_from_matrix(0, -0x10000, 0x10000, 0).value(), VideoRotation::Rotate270);
  // Negating one axis alone mirrors the picture, which no rotation can produce.
  const auto mirrored = rotation_from_matrix(-0x10000, 0, 0, 0x10000);
  ASSERT_FALSE(mirrored);
  EXPECT_EQ(mirrored.error().message(),
            "unsupported MP4 display matrix [-65536, 0; 0, 65536]; expected a right-angle "
            "rotation");
  // One unit more than 1.0 is already refused, as there is no tolerance. Through
  // read_container_timing a refused matrix only leaves the rotation empty, as the scaled identity
  // case shows.
  EXPECT_FALSE(rotation_from_matrix(0x10001, 0, 0, 0x10000));
}

}  // namespace
}  // namespace alphacut
