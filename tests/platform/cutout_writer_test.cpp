// The cutout file writer: pictures written in submission order whatever order its workers finish
// them in, the first failure in that order kept and reported, and the temporary file gone (and an
// earlier file at the output left as it was) whenever the file is not completed.
#include "platform/write/cutout_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ffmpeg/ffmpeg_handles.h"
#include "platform/testing/fault_plan.h"

namespace alphacut::platform {
namespace {

namespace fs = std::filesystem;
using testing::FaultPlan;

constexpr uint32_t kWidth = 64, kHeight = 48;
constexpr int64_t kDuration = 400'000;

CutoutFileRules rules_for(MediaContainer container) {
  CutoutFileRules rules;
  rules.container = container;
  return rules;
}

CutoutVideoSettings settings_for(MediaContainer container, size_t workers) {
  CutoutVideoSettings video;
  video.workers = workers;
  if (container == MediaContainer::QuickTime) {
    video.encoder = "prores_aw";
    video.profile = 4;
    return video;
  }
  video.encoder = "libvpx-vp9";
  video.ten_bit_444 = false;
  video.constant_quality = true;
  video.codec_options = {{"deadline", "realtime"}, {"cpu-used", "8"}, {"crf", "30"}};
  video.encode_in_order = true;
  return video;
}

// Fills every plane with mid-grey after `delay`, counting the threads it ran on. The planes must
// be laid out as the codecs' vector code expects: aligned starts and line sizes.
PictureFill grey_after(std::chrono::milliseconds delay, bool ten_bit,
                       std::atomic<int>* off_caller_thread) {
  const std::thread::id caller = std::this_thread::get_id();
  return [=](const PicturePlanes& planes) {
    std::this_thread::sleep_for(delay);
    if (std::this_thread::get_id() != caller) off_caller_thread->fetch_add(1);
    for (int p = 0; p < 4; ++p) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(planes.data[p]) % 64, 0u) << p;
      EXPECT_EQ(planes.line_size[p] % 64, 0) << p;
      const bool chroma = p == 1 || p == 2;
      const uint32_t rows = chroma && !ten_bit ? (kHeight + 1) / 2 : kHeight;
      const size_t row_bytes = chroma && !ten_bit ? (kWidth + 1) / 2 : kWidth * (ten_bit ? 2 : 1);
      for (uint32_t y = 0; y < rows; ++y)
        std::memset(planes.data[p] + y * planes.line_size[p], 0x40, row_bytes);
    }
  };
}

// The presentation times of the file's video packets, in file order.
std::vector<int64_t> video_times(const std::string& path) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return {};
  FormatContextHandle input(raw);
  std::vector<int64_t> times;
  PacketHandle packet(av_packet_alloc());
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    const AVStream* stream = input->streams[packet->stream_index];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      times.push_back(av_rescale_q(packet->pts, stream->time_base, kHundredNsTimeBase));
    }
    av_packet_unref(packet.get());
  }
  return times;
}

// What the file says of each video packet, in file order.
struct VideoPacket {
  int64_t time, duration;
  std::vector<uint8_t> bytes;
  friend bool operator==(const VideoPacket&, const VideoPacket&) = default;
};

std::vector<VideoPacket> video_packets(const std::string& path) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return {};
  FormatContextHandle input(raw);
  std::vector<VideoPacket> packets;
  PacketHandle packet(av_packet_alloc());
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    const AVStream* stream = input->streams[packet->stream_index];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      packets.push_back({av_rescale_q(packet->pts, stream->time_base, kHundredNsTimeBase),
                         av_rescale_q(packet->duration, stream->time_base, kHundredNsTimeBase),
                         std::vector<uint8_t>(packet->data, packet->data + packet->size)});
    }
    av_packet_unref(packet.get());
  }
  return packets;
}

class CutoutWriterTest : public ::testing::TestWithParam<MediaContainer> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("alphacut_cutout_writer_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  MediaContainer container() const { return GetParam(); }
  bool ten_bit() const { return container() == MediaContainer::QuickTime; }
  std::string output() const {
    return (dir_ / (container() == MediaContainer::QuickTime ? "cut.mov" : "cut.webm")).string();
  }
  std::unique_ptr<CutoutWriter> started(size_t workers) {
    std::unique_ptr<CutoutWriter> writer;
    EXPECT_EQ(create_cutout_writer(output(), "", rules_for(container()), &writer), S_OK);
    EXPECT_EQ(writer->begin_writing(kWidth, kHeight, false, settings_for(container(), workers)),
              S_OK);
    return writer;
  }
  // Every file name in the test's directory.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  fs::path dir_;
};

TEST_P(CutoutWriterTest, PicturesFinishedOutOfOrderAreWrittenInOrder) {
  constexpr int kPictures = 9;
  std::atomic<int> off_caller{0};
  {
    auto writer = started(3);
    for (int i = 0; i < kPictures; ++i) {
      // Each group's first picture is the slowest, so its followers finish before it.
      const auto delay = std::chrono::milliseconds(i % 3 == 0 ? 40 : 1);
      ASSERT_EQ(writer->write_picture(grey_after(delay, ten_bit(), &off_caller), i * kDuration,
                                      kDuration),
                S_OK)
          << i;
    }
    ASSERT_EQ(writer->finalize(), S_OK);
  }
  EXPECT_EQ(off_caller.load(), kPictures);  // every picture was filled on a worker
  const std::vector<int64_t> times = video_times(output());
  ASSERT_EQ(times.size(), size_t{kPictures});
  for (int i = 0; i < kPictures; ++i) EXPECT_EQ(times[i], i * kDuration) << i;
  EXPECT_EQ(files().size(), 1u);  // the output alone: no temporary file left
}

// A picture queued before its duration is known is filled at once, so the source it reads can go
// before the next picture comes; the file is the one the same pictures make with their durations
// given up front. Irregular durations, so that each packet's own is seen.
TEST_P(CutoutWriterTest, PictureWhoseDurationFollowsIsFilledAtOnceAndWrittenWithIt) {
  const int64_t durations[] = {kDuration, 2 * kDuration, kDuration / 3, kDuration, 5 * kDuration};
  std::atomic<int> off_caller{0};
  const auto fill = [&](std::weak_ptr<int>* source) {
    auto held = std::make_shared<int>(0);
    *source = held;
    return [held, inner = grey_after(std::chrono::milliseconds(1), ten_bit(), &off_caller)](
               const PicturePlanes& planes) { inner(planes); };
  };
  const std::string given_up_front =
      output() + ".up_front" + fs::path(output()).extension().string();
  {
    std::unique_ptr<CutoutWriter> writer;
    ASSERT_EQ(create_cutout_writer(given_up_front, "", rules_for(container()), &writer), S_OK);
    ASSERT_EQ(writer->begin_writing(kWidth, kHeight, false, settings_for(container(), 2)), S_OK);
    int64_t time = 0;
    for (const int64_t duration : durations) {
      std::weak_ptr<int> source;
      ASSERT_EQ(writer->write_picture(fill(&source), time, duration), S_OK);
      time += duration;
    }
    ASSERT_EQ(writer->finalize(), S_OK);
  }
  {
    auto writer = started(2);
    EXPECT_EQ(writer->set_last_duration(kDuration), MF_E_INVALIDREQUEST);  // nothing queued yet
    int64_t time = 0;
    for (const int64_t duration : durations) {
      std::weak_ptr<int> source;
      ASSERT_EQ(writer->start_picture(fill(&source), time), S_OK);
      // The next picture (and finalize) must wait for this one's duration.
      std::weak_ptr<int> refused;
      EXPECT_EQ(writer->start_picture(fill(&refused), time + duration), MF_E_INVALIDREQUEST);
      EXPECT_EQ(writer->finalize(), MF_E_INVALIDREQUEST);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!source.expired() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_TRUE(source.expired()) << "the picture's source was kept until its duration came";
      ASSERT_EQ(writer->set_last_duration(duration), S_OK);
      EXPECT_EQ(writer->set_last_duration(duration), MF_E_INVALIDREQUEST);
      time += duration;
    }
    ASSERT_EQ(writer->finalize(), S_OK);
  }
  const std::vector<VideoPacket> expected = video_packets(given_up_front);
  ASSERT_EQ(expected.size(), std::size(durations));
  EXPECT_TRUE(video_packets(output()) == expected);
}

// Pictures 2 and 3 fail with different codes, and picture 1 is slow, so both failures are met on
// the workers before the picture ahead of them is done: the one reported is the first in order,
// and every later call reports it too.
TEST_P(CutoutWriterTest, FirstFailureInSubmissionOrderIsKept) {
  FaultPlan plan;
  plan.fail("CutoutWriter::encode_picture", E_FAIL, {1, 1})
      .fail("CutoutWriter::encode_picture", E_OUTOFMEMORY, {1, 1});
  std::atomic<int> off_caller{0};
  {
    auto writer = started(3);
    std::vector<HRESULT> results;
    for (int i = 0; i < 6; ++i) {
      const auto delay = std::chrono::milliseconds(i == 0 ? 60 : 1);
      results.push_back(writer->write_picture(grey_after(delay, ten_bit(), &off_caller),
                                              i * kDuration, kDuration));
    }
    results.push_back(writer->finalize());
    results.push_back(writer->finalize());
    const auto first_failure =
        std::find_if(results.begin(), results.end(), [](HRESULT hr) { return FAILED(hr); });
    ASSERT_NE(first_failure, results.end());
    for (auto it = first_failure; it != results.end(); ++it) EXPECT_EQ(*it, E_FAIL);
  }
  EXPECT_TRUE(files().empty());  // the temporary file went with the writer
}

// Whether the trailer or the rename fails, nothing at the output changes and the temporary file
// is gone once the writer is; an earlier file at the output keeps its content.
TEST_P(CutoutWriterTest, IncompleteFileIsRemovedAndTheEarlierOutputKept) {
  struct Case {
    const char* name;
    faults::Call call;
  };
  const Case cases[] = {{"trailer", "CutoutWriter::write_trailer"},
                        {"rename", "CutoutWriter::rename_output"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream earlier(output());
      earlier << "earlier";
    }
    FaultPlan plan;
    plan.fail(c.call, HRESULT_DISK_FULL);
    std::atomic<int> off_caller{0};
    {
      auto writer = started(2);
      for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(
            writer->write_picture(grey_after(std::chrono::milliseconds(0), ten_bit(), &off_caller),
                                  i * kDuration, kDuration),
            S_OK);
      }
      EXPECT_EQ(writer->finalize(), HRESULT_DISK_FULL);
      EXPECT_EQ(writer->finalize(), HRESULT_DISK_FULL);
    }
    EXPECT_EQ(files(), std::vector<std::string>{fs::path(output()).filename().string()});
    std::ifstream kept(output());
    std::string content;
    std::getline(kept, content);
    EXPECT_EQ(content, "earlier");
  }
}

// A rename the system refuses (the output names a directory) reports the system's error through
// the layer's one conversion, with its message, and leaves no temporary file.
TEST_P(CutoutWriterTest, RefusedRenameReportsTheSystemError) {
  fs::create_directories(fs::path(output()) / "inside");
  std::atomic<int> off_caller{0};
  {
    auto writer = started(1);
    ASSERT_EQ(writer->write_picture(
                  grey_after(std::chrono::milliseconds(0), ten_bit(), &off_caller), 0, kDuration),
              S_OK);
    const HRESULT hr = writer->finalize();
    EXPECT_EQ(hr, E_ACCESSDENIED);
    EXPECT_FALSE(system_message(hr).empty());
  }
  EXPECT_EQ(files(), std::vector<std::string>{fs::path(output()).filename().string()});
}

TEST_P(CutoutWriterTest, TemporaryFileInAMissingDirectoryFailsWithTheSystemsMessage) {
  std::unique_ptr<CutoutWriter> writer;
  const std::string inside_a_file = output() + ".file/out";
  { std::ofstream(output() + ".file") << "x"; }
  ASSERT_EQ(create_cutout_writer(inside_a_file, "", rules_for(container()), &writer), S_OK);
  const HRESULT hr = writer->begin_writing(kWidth, kHeight, false, settings_for(container(), 1));
  EXPECT_EQ(hr, HRESULT_FILE_NOT_FOUND);  // ENOTDIR, converted as FFmpeg's ENOTDIR is
  EXPECT_EQ(platform_error(hr).message(),
            "The system cannot find the file specified. (0x80070002)");
}

INSTANTIATE_TEST_SUITE_P(Containers, CutoutWriterTest,
                         ::testing::Values(MediaContainer::QuickTime, MediaContainer::WebM),
                         [](const auto& info) {
                           return info.param == MediaContainer::QuickTime ? "mov" : "webm";
                         });

}  // namespace
}  // namespace alphacut::platform
