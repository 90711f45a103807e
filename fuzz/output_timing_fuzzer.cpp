// Drives the encoder-side timing scheme and the NV12 conversion with arbitrary timestamps, end
// times, durations, frame sizes, strides and pixels, behind an encoder that holds samples back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "encoder/nv12.h"
#include "encoder/sample_timing.h"
#include "fuzz_support.h"

namespace {

using Input = alphacut::fuzz::FuzzInput;

// Emits samples `latency` inputs late and checks that every stamp is one that was submitted.
class HoldingEncoder : public alphacut::SampleEncoder {
 public:
  // With latency 2, a sample's stamp is compared only once two later samples have been submitted,
  // or at the end of the stream.
  explicit HoldingEncoder(size_t latency) : latency_(latency) {}
  alphacut::Status check_ready() override { return {}; }
  alphacut::Status encode(const alphacut::Nv12Picture& nv12, alphacut::MfTime pts,
                          alphacut::MfTime duration) override {
    // Aborting here makes a sample shorter than one unit a finding, whatever sequence of calls led
    // the timeline to submit it.
    if (duration < 1) std::abort();
    // Kept in submission order and never erased; written_ marks how far collect has compared, so
    // the entries from there on are the samples still held back.
    submitted_.push_back({pts, duration});
    (void)nv12;
    return {};
  }
  alphacut::Status collect(alphacut::SampleQueue& queue, bool end_of_stream) override {
    // With latency 2 and five samples submitted, none written, this emits three and stops at 5 - 3
    // = 2. At the end of the stream the latency no longer counts and the rest drain.
    while (written_ < submitted_.size() &&
           (end_of_stream || submitted_.size() - written_ > latency_)) {
      const auto stamp = AC_TRY(queue.take_front());
      // The index moves on with the comparison, so stamps must leave the queue in exactly the
      // order they were submitted, each matching in both time and duration.
      if (!(stamp == submitted_[written_++])) std::abort();
    }
    return {};
  }

 private:
  size_t latency_;
  size_t written_ = 0;
  std::vector<alphacut::QueuedSample> submitted_;
};

std::optional<alphacut::MediaTimestamp> timestamp(Input& in) {
  // Both values are raw, so create may refuse the pair. The caller then gets nullopt, which makes
  // frame skip its step but reaches set_end_time as an absent end time.
  const auto ticks = in.take<int64_t>();
  const auto timescale = in.take<int32_t>();
  auto created = alphacut::MediaTimestamp::create(ticks, timescale);
  if (!created) return std::nullopt;
  return *created;
}

void frame(Input& in, alphacut::FrameTimeline& timeline, HoldingEncoder& encoder) {
  const auto stamp = timestamp(in);
  if (!stamp) return;
  // Drawn apart from the width given to set_size, so frames that do not match the timeline's size
  // come up too. A byte of 7 gives 2 + 3 * 2 = 8.
  const uint32_t width = 2 + in.take<uint8_t>() % 4 * 2;  // the timeline's fixed size: 2..8
  const uint32_t pad = in.take<uint8_t>() % 8;
  std::vector<uint8_t> bytes(size_t{width * 4 + pad} * 4);
  for (auto& byte : bytes) byte = in.take<uint8_t>();
  auto made = alphacut::VideoFrame::new_bgra(width, 4, width * 4 + pad, *stamp, std::move(bytes));
  if (made) (void)timeline.accept(*made, encoder);
}

void convert(Input& in) {
  const uint32_t width = in.take<uint8_t>() % 40;
  const uint32_t height = in.take<uint8_t>() % 40;
  // A width of 39 needs 156 bytes per row, so strides below 200 cover both rows that are too short
  // and rows with padding.
  const uint32_t stride = in.take<uint16_t>() % 200;
  std::vector<uint8_t> bytes(in.take<uint16_t>() % 8192);
  for (auto& byte : bytes) byte = in.take<uint8_t>();
  const auto nv12 = alphacut::bgra_to_nv12(bytes, stride, width, height);
  // A refusal is an allowed outcome here; only a successful conversion has its length compared.
  if (nv12 && nv12->size() != alphacut::nv12_size(width, height).value()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  HoldingEncoder encoder(in.take<uint8_t>() % 4);
  alphacut::FrameTimeline timeline;
  timeline.set_size(2 + in.take<uint8_t>() % 4 * 2, 4);
  // Each step takes at least its selector byte, so the loop ends with the input or after 64 steps.
  for (int step = 0; step < 64 && !in.empty(); ++step) {
    switch (in.take<uint8_t>() % 5) {
      case 0:
        (void)timeline.set_end_time(timestamp(in));
        break;
      case 1:
        frame(in, timeline, encoder);
        break;
      case 2:
        (void)timeline.submit_last(encoder);
        break;
      case 3:
        (void)timeline.submit_pending(in.take<int64_t>(), encoder);
        break;
      default:
        convert(in);
        break;
    }
  }
  (void)timeline.submit_last(encoder);
  (void)encoder.collect(timeline.queue(), true);
  return 0;
}
