/*
 * Turns a run of cutout frames into one output file, either with alpha or blended over a
 * background, through the platform's cutout writer. The first frame fixes the size, makes any
 * backdrop and begins the file; each frame is then started at once as a job that packs its pixels
 * later. A picture's duration is not known until the next frame arrives, so write_cutout first
 * closes the previous picture and finalize closes the last one. The sound can therefore be trimmed
 * only before the first frame, and nothing is accepted after a successful finalize. The factory
 * functions at the end reject unsuitable outputs before a writer is created.
 */
#include "encoder/mediafoundation/cutout_encoder.h"

#include <sys/stat.h>

#include <optional>

#include "base/checked.h"
#include "base/sequence_checker.h"
#include "base/temporary_output.h"
#include "base/text.h"
#include "encoder/composite_pack.h"
#include "encoder/cutout_pack.h"
#include "encoder/mediafoundation/cutout_setup.h"
#include "encoder/output_path.h"
#include "encoder/sample_timing.h"
#include "platform/api/platform_call.h"
#include "platform/write/background_image.h"
#include "platform/write/cutout_writer.h"

namespace alphacut {

using platform::check_call;

namespace {

std::string size_text(uint32_t width, uint32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// A composite's background before the frame size is known: a colour, or the decoded picture.
struct CompositeSource {
  Rgb8 colour;
  // Kept beside the decoded picture so that a failure to scale it can still name the file; empty
  // for a plain colour.
  std::string image_path;
  std::unique_ptr<platform::BackgroundImage> image;  // null: the colour
};

// Whether composite_ holds a value is the one switch between the two modes: it picks the codec
// settings, the packing function, the even-size rule and the word used in messages.
class MediaFoundationCutoutEncoder final : public CutoutEncoder {
 public:
  // Without `composite`, a cutout; with it, the frames blended over its background.
  MediaFoundationCutoutEncoder(std::string output, std::unique_ptr<platform::CutoutWriter> writer,
                               std::optional<CompositeSource> composite = std::nullopt)
      : output_(std::move(output)), writer_(std::move(writer)), composite_(std::move(composite)) {
    // Binds the checker here because begin, which runs inside the first write_cutout, checks that
    // it is on this same thread.
    creator_.bind_to_this_thread();
  }

  std::vector<std::string> notes() const override { return writer_->notes(); }
  Status set_end_time(std::optional<MediaTimestamp> end_time) override;
  Status mark_as_piece(std::string note) override {
    return platform::check_call(writer_->make_piece(note),
                                "failed to mark " + display_text(output_) + " as a piece");
  }
  Status trim_sound(MediaTimestamp first_frame, std::optional<MediaTimestamp> length) override;
  Status write_cutout(CutoutFrame frame) override;
  Status finalize() override;

 private:
  // Gives the picture last started its duration, so it must run before the next start_picture and
  // before the writer is finalized.
  Status end_held(MfTime duration);
  // Shared by start_picture and end_held, so a failure to close the previous picture is also
  // reported as a failed frame write.
  std::string write_context() const {
    return "failed to write " + kind() + " frame to " + display_text(output_);
  }
  Status begin(uint32_t width, uint32_t height);
  Result<std::shared_ptr<const CompositeBackdrop>> make_backdrop(uint32_t width, uint32_t height);
  platform::PictureFill fill_for(CutoutFrame frame) const;
  std::string kind() const { return composite_ ? "composite" : "cutout"; }

  // The writer's codecs and workers start on the first frame, on the thread that created this.
  [[no_unique_address]] SequenceChecker creator_;
  std::string output_;
  std::unique_ptr<platform::CutoutWriter> writer_;
  std::optional<CompositeSource> composite_;
  std::shared_ptr<const CompositeBackdrop> backdrop_;  // at the frame's size, made once
  // The time of the picture whose duration the next frame's time gives. The picture itself is
  // already with the writer: holding the frame's planes here until then kept one more full-size
  // frame alive.
  HoldTimeline timing_;
  // Set only once begin has fully succeeded; from then on the size is fixed and trim_sound is
  // refused.
  bool started_ = false;
  bool finalized_ = false;
  uint32_t width_ = 0, height_ = 0;
};

Status MediaFoundationCutoutEncoder::set_end_time(std::optional<MediaTimestamp> end_time) {
  return timing_.set_end_time(end_time);
}

Status MediaFoundationCutoutEncoder::trim_sound(MediaTimestamp first_frame,
                                                std::optional<MediaTimestamp> length) {
  if (started_ || finalized_) return fail("the sound can only be trimmed before the first frame");
  // The length becomes an end time: a start of 1 s and a length of 2 s give a window from
  // 10,000,000 to 30,000,000 in 100-ns units. Without a length the window's end is left as it was
  // constructed.
  const platform::SoundWindow window = AC_TRY(sound_window_from(first_frame, length));
  return check_call(writer_->trim_sound(window),
                    "failed to trim the sound of " + kind() + " output " + display_text(output_));
}

Status MediaFoundationCutoutEncoder::write_cutout(CutoutFrame frame) {
  if (finalized_) return fail("encoder has already been finalized");
  // Checked before begin, so a malformed frame can neither fix the encoder's size nor start the
  // file.
  AC_TRY(check_cutout_frame(frame));
  if (!started_) AC_TRY(begin(frame.width, frame.height));
  // The frame that ran begin passes trivially, as its own size was just stored. Later ones must
  // match exactly, because the writer was set up and the backdrop scaled for that size: after
  // 1280x720, a 1280x718 frame is refused.
  if (frame.width != width_ || frame.height != height_) {
    return fail("all encoded frames must have the same dimensions; encoder is " +
                size_text(width_, height_) + ", frame is " + size_text(frame.width, frame.height));
  }
  // Converted before the held picture is closed, so a time that cannot be converted leaves that
  // picture's duration still open.
  const MfTime pts = AC_TRY(to_mf_time(frame.timestamp));
  // An absent duration means there is no picture to close, and set_last_duration is not called.
  if (const std::optional<MfTime> duration = AC_TRY(timing_.duration_until(pts))) {
    AC_TRY(end_held(*duration));
  }
  // The frame is moved away here; its size and timestamp have to be read above this step.
  AC_TRY(check_call(writer_->start_picture(fill_for(std::move(frame)), pts), write_context()));
  // Recorded only after the writer has taken the picture, so timing_ does not wait on a duration
  // for one that failed to start.
  timing_.hold(pts);
  return {};
}

Result<std::shared_ptr<const CompositeBackdrop>> MediaFoundationCutoutEncoder::make_backdrop(
    uint32_t width, uint32_t height) {
  // A null image selects the colour. composite_ is dereferenced without a test, so only composite
  // encoders may call this.
  if (!composite_->image) {
    return std::make_shared<const CompositeBackdrop>(
        colour_backdrop(composite_->colour, width, height));
  }
  platform::RgbPlanes planes;
  AC_TRY(check_call(composite_->image->cover(width, height, &planes),
                    "failed to scale background image " + display_text(composite_->image_path) +
                        " to " + size_text(width, height)));
  composite_->image.reset();  // scaled once; the decoded picture is not needed again
  return std::make_shared<const CompositeBackdrop>(
      CompositeBackdrop{width, height, false, std::move(planes.red), std::move(planes.green),
                        std::move(planes.blue)});
}

Status MediaFoundationCutoutEncoder::begin(uint32_t width, uint32_t height) {
  creator_.check("the cutout encoder's set-up");
  // 4:2:0 H.264 has no odd sizes; the mask's encoder refuses them the same way.
  if (composite_ && (width % 2 != 0 || height % 2 != 0)) {
    return fail("composite H.264 encoding requires even dimensions, got " +
                size_text(width, height));
  }
  // The choice depends on height alone and applies to composites as well: 1280x720 gives BT.709,
  // 854x480 gives BT.601.
  const bool bt709 = cutout_matrix(height) == CutoutMatrix::Bt709;
  // Made before begin_writing, so a background that cannot be scaled fails before the writer
  // begins the file.
  if (composite_) backdrop_ = AC_TRY(make_backdrop(width, height));
  const platform::CutoutVideoSettings video =
      composite_ ? composite_video_settings(width, height)
                 : cutout_video_settings(writer_->container(), width, height);
  AC_TRY(check_call(writer_->begin_writing(width, height, bt709, video),
                    "failed to begin writing " + kind() + " output " + display_text(output_)));
  started_ = true;
  width_ = width;
  height_ = height;
  return {};
}

// Builds the job that fills the writer's planes. The returned function captures no pointer to this
// encoder: it owns the frame, shares the backdrop and holds its own copy of the layout, so it does
// not depend on the encoder's members when it runs.
platform::PictureFill MediaFoundationCutoutEncoder::fill_for(CutoutFrame frame) const {
  // Copies only pointers and line sizes; the samples are written straight into the buffers the
  // writer passes in.
  const auto target_of = [](const platform::PicturePlanes& planes) {
    PlaneTarget target{};
    for (int p = 0; p < 4; ++p) {
      target.data[p] = planes.data[p];
      target.line_size[p] = planes.line_size[p];
    }
    return target;
  };
  // The frame (and the model's planes it keeps alive) moves into the job; the worker packs it.
  if (composite_) {
    // The backdrop is shared and const, so several pictures can read the same copy at once, while
    // each job owns its frame.
    return [frame = std::move(frame), backdrop = backdrop_,
            target_of](const platform::PicturePlanes& planes) {
      pack_composite(frame, *backdrop, target_of(planes));
    };
  }
  // Has to agree with cutout_video_settings, which sets ten_bit_444 for QuickTime and clears it
  // for the other containers. If only one of them changed, the samples would be packed in a format
  // the codec was not set up for.
  const CutoutLayout layout = writer_->container() == MediaContainer::QuickTime
                                  ? CutoutLayout::Yuva444P10
                                  : CutoutLayout::Yuva420P;
  return [frame = std::move(frame), layout, target_of](const platform::PicturePlanes& planes) {
    pack_cutout(frame, layout, target_of(planes));
  };
}

Status MediaFoundationCutoutEncoder::end_held(MfTime duration) {
  timing_.take_held();
  // The timeline counts the duration as written only after the writer has accepted it.
  AC_TRY(check_call(writer_->set_last_duration(duration), write_context()));
  timing_.written(duration);
  return {};
}

Status MediaFoundationCutoutEncoder::finalize() {
  if (finalized_) return fail("encoder has already been finalized");
  if (!started_ || !timing_.held_pts()) {
    return fail("cannot finalize encoder for " + display_text(output_) +
                " before sending any frames");
  }
  // No later frame will supply the last picture's duration, so the timeline provides it. This
  // comes before the writer's finalize, which needs every picture closed.
  AC_TRY(end_held(timing_.last_duration_for_held()));
  AC_TRY(check_call(writer_->finalize(),
                    "failed to finalize " + kind() + " output " + display_text(output_)));
  finalized_ = true;
  return {};
}

// The picture at `path`, decoded. A refusal the result code does not explain is given in its own
// words: the system's error, or the size limit.
Status read_background(const std::string& path, std::unique_ptr<platform::BackgroundImage>* image) {
  platform::BackgroundRefusal refusal;
  const platform::HRESULT hr = platform::read_background_image(path, image, &refusal);
  const std::string context = "failed to read background image " + display_text(path);
  // The most specific cause is tried first: a system error, then the size limit, which a non-zero
  // width marks. Other failures fall through to the plain result code below.
  if (platform::FAILED(hr) && refusal.system_error != 0) {
    return fail(os_error(refusal.system_error).with_context(context));
  }
  if (platform::FAILED(hr) && refusal.width != 0) {
    return fail(Error("background picture " + size_text(refusal.width, refusal.height) +
                      " is larger than the " + std::to_string(platform::kMaxBackgroundPixels) +
                      "-pixel limit")
                    .with_context(context));
  }
  return platform::check_object(hr, *image, context);
}

}  // namespace

Status check_cutout_output_folder(const std::string& output, bool composite) {
  const auto folder = check_output_folder(output);
  if (folder) return {};
  // Uses the same wording as begin's failure, so the early check and the first frame report a bad
  // folder alike.
  return fail(platform::call_error(platform::hresult_from_errno(folder.error()),
                                   "failed to begin writing " +
                                       std::string(composite ? "composite" : "cutout") +
                                       " output " + display_text(output)));
}

Result<std::unique_ptr<CutoutEncoder>> create_cutout_encoder(const std::string& output,
                                                             const std::string& input,
                                                             const std::vector<std::string>& kept) {
  // The output is compared with the input and with each kept file, since writing over one of them
  // would destroy it.
  std::vector<std::string> inputs = kept;
  inputs.push_back(input);
  AC_TRY(refuse_output_replacing_input(output, inputs));
  struct stat existing {};
  // A failing stat, as for a file that does not exist yet, is no error here; only an existing
  // directory is refused.
  if (::stat(output.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
    return fail("output " + display_text(output) + " is a directory");
  }
  const std::string context = "failed to create cutout writer for " + display_text(output);
  // The extension decides the container, and the container decides the sound rules here and the
  // codec and sample layout later.
  const std::optional<MediaContainer> container = cutout_container(output);
  if (!container)
    return fail(platform::call_error(platform::MF_E_UNSUPPORTED_BYTESTREAM_TYPE, context));
  std::unique_ptr<platform::CutoutWriter> writer;
  AC_TRY(platform::check_object(
      platform::create_cutout_writer(output, input, cutout_file_rules(*container), &writer), writer,
      context));
  // Leaving out the third argument makes this a plain cutout encoder.
  return std::unique_ptr<CutoutEncoder>(
      std::make_unique<MediaFoundationCutoutEncoder>(output, std::move(writer)));
}

Result<std::unique_ptr<CutoutEncoder>> create_composite_encoder(
    const std::string& output, const std::string& input, const std::vector<std::string>& kept,
    const BackgroundChoice& background) {
  std::vector<std::string> inputs = kept;
  inputs.push_back(input);
  // The background picture joins the files the output must not replace; a plain colour has no file
  // to protect.
  if (!background.image.empty()) inputs.push_back(background.image);
  AC_TRY(refuse_output_replacing_input(output, inputs));
  struct stat existing {};
  if (::stat(output.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
    return fail("output " + display_text(output) + " is a directory");
  }
  CompositeSource source{
      {background.red, background.green, background.blue}, background.image, nullptr};
  // Decoded before the writer is created, so an unreadable picture fails without a writer having
  // been made. Scaling waits for the first frame, which brings the size.
  if (!background.image.empty()) AC_TRY(read_background(background.image, &source.image));
  std::unique_ptr<platform::CutoutWriter> writer;
  // A composite uses the MP4 rules whatever the extension of the output, unlike the cutout, which
  // looks its container up.
  AC_TRY(platform::check_object(platform::create_cutout_writer(
                                    output, input, cutout_file_rules(MediaContainer::Mp4), &writer),
                                writer,
                                "failed to create composite writer for " + display_text(output)));
  return std::unique_ptr<CutoutEncoder>(
      std::make_unique<MediaFoundationCutoutEncoder>(output, std::move(writer), std::move(source)));
}

}  // namespace alphacut
