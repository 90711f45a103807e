#include "encoder/mediafoundation/cutout_encoder.h"

#include <sys/stat.h>

#include <optional>

#include "base/text.h"
#include "encoder/cutout_pack.h"
#include "encoder/mediafoundation/cutout_setup.h"
#include "encoder/output_path.h"
#include "encoder/sample_timing.h"
#include "platform/cutout_writer.h"
#include "platform/platform_call.h"

namespace alphacut {

using platform::check_call;

namespace {

std::string size_text(uint32_t width, uint32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

class MediaFoundationCutoutEncoder final : public CutoutEncoder {
 public:
  MediaFoundationCutoutEncoder(std::string output, std::unique_ptr<platform::CutoutWriter> writer)
      : output_(std::move(output)), writer_(std::move(writer)) {}

  std::vector<std::string> notes() const override { return writer_->notes(); }
  Status set_end_time(std::optional<MediaTimestamp> end_time) override;
  Status write_cutout(CutoutFrame frame) override;
  Status finalize() override;

 private:
  Status submit_pending(MfTime duration);

  std::string output_;
  std::unique_ptr<platform::CutoutWriter> writer_;
  HoldTimeline timing_;
  std::optional<CutoutFrame> pending_;  // the held frame, while timing_ holds one
  bool started_ = false;
  bool finalized_ = false;
  uint32_t width_ = 0, height_ = 0;
};

Status MediaFoundationCutoutEncoder::set_end_time(std::optional<MediaTimestamp> end_time) {
  return timing_.set_end_time(end_time);
}

Status MediaFoundationCutoutEncoder::write_cutout(CutoutFrame frame) {
  if (finalized_) return fail("encoder has already been finalized");
  AC_TRY(check_cutout_frame(frame));
  if (!started_) {
    const bool bt709 = cutout_matrix(frame.height) == CutoutMatrix::Bt709;
    const platform::CutoutVideoSettings video =
        cutout_video_settings(writer_->container(), frame.width, frame.height);
    AC_TRY(check_call(writer_->begin_writing(frame.width, frame.height, bt709, video),
                      "failed to begin writing cutout output " + display_text(output_)));
    started_ = true;
    width_ = frame.width;
    height_ = frame.height;
  }
  if (frame.width != width_ || frame.height != height_) {
    return fail("all encoded frames must have the same dimensions; encoder is " +
                size_text(width_, height_) + ", frame is " + size_text(frame.width, frame.height));
  }
  const MfTime pts = AC_TRY(to_mf_time(frame.timestamp));
  if (const std::optional<MfTime> duration = AC_TRY(timing_.duration_until(pts))) {
    AC_TRY(submit_pending(*duration));
  }
  pending_ = std::move(frame);
  timing_.hold(pts);
  return {};
}

Status MediaFoundationCutoutEncoder::submit_pending(MfTime duration) {
  CutoutFrame pending = std::move(*pending_);
  pending_.reset();
  const MfTime pts = timing_.take_held();
  const CutoutLayout layout = writer_->container() == platform::CutoutContainer::Mov
                                  ? CutoutLayout::Yuva444P10
                                  : CutoutLayout::Yuva420P;
  // The frame (and the model's planes it keeps alive) moves into the job; the worker packs it.
  auto fill = [frame = std::move(pending), layout](const platform::PicturePlanes& planes) {
    PlaneTarget target{};
    for (int p = 0; p < 4; ++p) {
      target.data[p] = planes.data[p];
      target.line_size[p] = planes.line_size[p];
    }
    pack_cutout(frame, layout, target);
  };
  AC_TRY(check_call(writer_->write_picture(std::move(fill), pts, duration),
                    "failed to write cutout frame to " + display_text(output_)));
  timing_.written(duration);
  return {};
}

Status MediaFoundationCutoutEncoder::finalize() {
  if (finalized_) return fail("encoder has already been finalized");
  if (!started_ || !pending_) {
    return fail("cannot finalize encoder for " + display_text(output_) +
                " before sending any frames");
  }
  AC_TRY(submit_pending(timing_.last_duration_for_held()));
  AC_TRY(
      check_call(writer_->finalize(), "failed to finalize cutout output " + display_text(output_)));
  finalized_ = true;
  return {};
}

}  // namespace

Result<std::unique_ptr<CutoutEncoder>> create_cutout_encoder(const std::string& output,
                                                             const std::string& input,
                                                             const std::vector<std::string>& kept) {
  std::vector<std::string> inputs = kept;
  inputs.push_back(input);
  AC_TRY(refuse_output_replacing_input(output, inputs));
  struct stat existing {};
  if (::stat(output.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
    return fail("output " + display_text(output) + " is a directory");
  }
  const std::string context = "failed to create cutout writer for " + display_text(output);
  const std::optional<platform::CutoutContainer> container = cutout_container(output);
  if (!container)
    return fail(platform::call_error(platform::MF_E_UNSUPPORTED_BYTESTREAM_TYPE, context));
  std::unique_ptr<platform::CutoutWriter> writer;
  AC_TRY(platform::check_object(
      platform::create_cutout_writer(output, input, cutout_file_rules(*container), &writer), writer,
      context));
  return std::unique_ptr<CutoutEncoder>(
      std::make_unique<MediaFoundationCutoutEncoder>(output, std::move(writer)));
}

}  // namespace alphacut
