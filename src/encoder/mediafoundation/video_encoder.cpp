/*
 * Frames go in as pictures and come out as H.264 samples in an MP4 file. The first write_frame
 * builds the transform and the sink writer; after that the timeline receives each frame together
 * with this object, whose encode feeds the transform and whose collect reads the compressed
 * samples back. The timeline's queue links the two sides: every sample read back takes the oldest
 * queued time and duration. finalize must come last, because it submits what remains, drains the
 * transform and only then closes the file.
 */
#include "encoder/mediafoundation/video_encoder.h"

#include <algorithm>
#include <cstring>

#include "base/sequence_checker.h"
#include "base/temporary_output.h"
#include "base/text.h"
#include "encoder/mediafoundation/encoder_setup.h"
#include "encoder/output_path.h"
#include "encoder/sample_timing.h"
#include "platform/api/platform_call.h"
#include "platform/api/startup.h"

namespace alphacut {
namespace {

using namespace platform;

constexpr const char* kNotInitialized = "Media Foundation H.264 encoder was not initialized";

// SampleEncoder is a private base, so only this class's own members can pass the object to the
// timeline as the receiver of encode and collect.
class MediaFoundationVideoEncoder final : public VideoEncoder, private SampleEncoder {
 public:
  // Nothing here can report a failure, so the platform is started separately by start_platform,
  // which returns a Status.
  explicit MediaFoundationVideoEncoder(std::string output) : output_path_(std::move(output)) {
    creator_.bind_to_this_thread();
  }
  ~MediaFoundationVideoEncoder() override;

  Status start_platform();
  Status set_end_time(std::optional<MediaTimestamp> end_time) override {
    return timeline_.set_end_time(end_time);
  }
  // The note reaches the file through set_up_pipeline, which runs on the first frame. A note given
  // later would be lost, so it is refused once the sink writer exists; an earlier second call
  // replaces the first note.
  Status mark_as_piece(std::string note) override {
    if (sink_writer_) return fail("an output is marked as a piece before its first frame");
    comment_ = std::move(note);
    return {};
  }
  Status write_frame(const VideoFrame& frame) override;
  Status finalize() override;

 private:
  // A non-null transform_ marks a completed set-up, as set_up assigns it only after the whole
  // pipeline was built.
  Status check_ready() override { return transform_ ? Status{} : fail(kNotInitialized); }
  Status encode(const Nv12Picture& nv12, MfTime pts, MfTime duration) override;
  Status collect(SampleQueue& queue, bool end_of_stream) override;
  Status set_up(const VideoFrame& frame);
  Result<ComPtr<IMFSample>> offered_sample();
  Status write_encoded(IMFSample& sample, SampleQueue& queue);
  Status close_file();

  // The platform's objects are created on the first frame, on the thread that created this.
  [[no_unique_address]] SequenceChecker creator_;
  std::string output_path_;
  std::string comment_;  // stored in the file when not empty
  FrameTimeline timeline_;
  ComPtr<IMFTransform> transform_;
  ComPtr<IMFSinkWriter> sink_writer_;
  // Optional because 0 can be a real stream index and so could not also mean that no stream exists
  // yet.
  std::optional<DWORD> stream_index_;
  DWORD output_buffer_size_ = 0;
  bool provides_samples_ = false;
  bool finalized_ = false;
  // One flag for each start step, so the destructor undoes just those that succeeded: if MFStartup
  // fails, only CoUninitialize runs.
  bool com_initialized_ = false;
  bool media_foundation_started_ = false;
};

MediaFoundationVideoEncoder::~MediaFoundationVideoEncoder() {
  // Platform objects go before the platform itself; the sink writer is never finalised here, so
  // an unfinished file never takes the output's name.
  transform_.reset();
  sink_writer_.reset();
  // The reverse of the order in start_platform, since Media Foundation was started on top of COM.
  if (media_foundation_started_) MFShutdown();
  if (com_initialized_) CoUninitialize();
}

Status MediaFoundationVideoEncoder::start_platform() {
  // COM counts initializations per thread, and each successful one needs its own CoUninitialize,
  // even when COM was already running there. The flag is therefore set only after success, and the
  // object belongs on one thread from here to its destruction.
  AC_TRY(check_call(CoInitializeEx(nullptr, COINIT_MULTITHREADED),
                    "failed to initialize COM for Media Foundation encoder"));
  com_initialized_ = true;
  AC_TRY(check_call(MFStartup(MF_API_VERSION, MFSTARTUP_NOSOCKET),
                    "failed to initialize Media Foundation encoder"));
  media_foundation_started_ = true;
  return {};
}

// Members are filled only after set_up_pipeline has succeeded. A failure leaves transform_ null,
// so the next write_frame starts the set-up again from nothing.
Status MediaFoundationVideoEncoder::set_up(const VideoFrame& frame) {
  creator_.check("the mask encoder's set-up");
  const StreamParameters parameters = AC_TRY(stream_parameters(frame));
  EncoderPipeline pipeline = AC_TRY(set_up_pipeline(parameters, output_path_, comment_));
  transform_ = std::move(pipeline.transform);
  sink_writer_ = std::move(pipeline.sink_writer);
  stream_index_ = pipeline.stream_index;
  output_buffer_size_ = pipeline.output_buffer_size;
  provides_samples_ = pipeline.provides_samples;
  timeline_.set_size(parameters.width, parameters.height);
  return {};
}

Status MediaFoundationVideoEncoder::write_frame(const VideoFrame& frame) {
  if (finalized_) return fail("encoder has already been finalized");
  if (!transform_) AC_TRY(set_up(frame));
  return timeline_.accept(frame, *this);
}

// Wraps the picture in a buffer, the buffer in a timed sample, and submits that sample without
// copying the pixels here.
Status MediaFoundationVideoEncoder::encode(const Nv12Picture& nv12, MfTime pts, MfTime duration) {
  if (nv12.size > UINT32_MAX) return fail("frame buffer is too large for Media Foundation");
  // The check above keeps this cast from truncating. A 1920x1080 picture has 2,073,600 luma and
  // 1,036,800 chroma bytes, so size is 3,110,400 and room, with 64 spare bytes, is 3,110,464.
  const auto size = static_cast<DWORD>(nv12.size);
  // Where the spare bytes do not fit the length, the codec copies the picture.
  const DWORD room =
      static_cast<DWORD>(std::min<uint64_t>(nv12.size + kNv12SpareBytes, UINT32_MAX));
  // The buffer wraps the picture instead of holding a copy, and keeps it alive for as long as the
  // transform holds the buffer; its cleared spare bytes let the codec read it in place.
  ComPtr<IMFMediaBuffer> buffer;
  AC_TRY(
      check_object(create_wrapped_memory_buffer(nv12.storage->data(), room, nv12.storage, &buffer),
                   buffer, "failed to create Media Foundation frame buffer"));
  BYTE* data = nullptr;
  // Nothing is written through data, as the buffer already wraps the pixels; the lock only
  // confirms that the buffer yields memory.
  AC_TRY(check_call(buffer->Lock(&data, nullptr, nullptr),
                    "failed to lock Media Foundation frame buffer"));
  // Created only once Lock has succeeded, so each early return below unlocks the buffer. It is
  // declared after buffer and is therefore destroyed before it.
  BufferLock lock(buffer.get());
  if (data == nullptr) return fail("Media Foundation returned a null frame buffer");
  // The length covers the image alone; the spare bytes stay inside the buffer's capacity but are
  // not picture data.
  AC_TRY(check_call(buffer->SetCurrentLength(size),
                    "failed to set Media Foundation frame buffer length"));
  ComPtr<IMFSample> sample;
  AC_TRY(check_object(MFCreateSample(&sample), sample, "failed to create Media Foundation sample"));
  AC_TRY(check_call(sample->SetSampleTime(pts), "failed to set Media Foundation sample time"));
  AC_TRY(check_call(sample->SetSampleDuration(duration),
                    "failed to set Media Foundation sample duration"));
  AC_TRY(check_call(sample->AddBuffer(buffer),
                    "failed to attach frame buffer to Media Foundation sample"));
  // The buffer is unlocked before the transform receives it.
  lock.reset();
  buffer.reset();  // the sample holds it now
  // A transform with unread output may refuse input, which would surface here as an error, so
  // collect has to empty it between submissions.
  return check_call(transform_->ProcessInput(0, sample.get(), 0),
                    "failed to send frame to Media Foundation H.264 encoder");
}

// Called only when the transform does not allocate its own output. Each pass of collect gets a new
// sample, because the sink writer may still hold the previous one.
Result<ComPtr<IMFSample>> MediaFoundationVideoEncoder::offered_sample() {
  if (output_buffer_size_ == 0) {
    return fail("Media Foundation encoder reported a zero-length output buffer");
  }
  ComPtr<IMFMediaBuffer> buffer;
  AC_TRY(check_object(MFCreateMemoryBuffer(output_buffer_size_, &buffer), buffer,
                      "failed to create Media Foundation encoder output buffer"));
  ComPtr<IMFSample> sample;
  AC_TRY(check_object(MFCreateSample(&sample), sample, "failed to create Media Foundation sample"));
  AC_TRY(check_call(sample->AddBuffer(buffer), "failed to attach encoder output buffer to sample"));
  return sample;
}

// Reads until the transform asks for more input, so one call may write no sample or several. At
// the end of the stream, leftover stamps mean lost frames: with three queued and two samples
// returned, the error reports one.
Status MediaFoundationVideoEncoder::collect(SampleQueue& queue, bool end_of_stream) {
  if (!transform_) return fail(kNotInitialized);
  for (;;) {
    MFT_OUTPUT_DATA_BUFFER output{};
    if (!provides_samples_) output.pSample = AC_TRY(offered_sample());
    DWORD status = 0;
    const HRESULT hr = transform_->ProcessOutput(0, 1, &output, &status);
    output.pEvents.reset();  // never read
    // This is a failure code but the normal end of the loop, so it must be tested before
    // check_call would turn it into an error.
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) {
      if (end_of_stream && !queue.empty()) {
        return fail("Media Foundation H.264 encoder still has " + std::to_string(queue.size()) +
                    " queued frame(s) after drain");
      }
      return {};
    }
    // The output type is settled during set-up and not negotiated again, so a change cannot be
    // followed.
    if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
      return fail("Media Foundation H.264 encoder changed output streams unexpectedly");
    }
    AC_TRY(check_call(hr, "failed to get Media Foundation encoded sample"));
    if (!output.pSample) return fail("Media Foundation H.264 encoder returned no sample");
    AC_TRY(write_encoded(*output.pSample, queue));
  }
}

// Stamps the sample with the oldest submitted time and duration and writes it to the file.
Status MediaFoundationVideoEncoder::write_encoded(IMFSample& sample, SampleQueue& queue) {
  // Matching by position relies on one sample per submitted frame, in submission order; reordered
  // samples would get each other's times.
  const QueuedSample stamp = AC_TRY(queue.take_front());
  if (!sink_writer_) return fail("Media Foundation sink writer was not initialized");
  if (!stream_index_) return fail("Media Foundation sink writer stream was not initialized");
  AC_TRY(check_call(sample.SetSampleTime(stamp.pts), "failed to set encoded sample time"));
  AC_TRY(check_call(sample.SetSampleDuration(stamp.duration),
                    "failed to set encoded sample duration"));
  return check_call(sink_writer_->WriteSample(*stream_index_, &sample),
                    "failed to write encoded sample to Media Foundation sink writer");
}

Status MediaFoundationVideoEncoder::finalize() {
  if (finalized_) return fail("encoder has already been finalized");
  if (!sink_writer_) {
    return fail("cannot finalize encoder for " + display_text(output_path_) +
                " before sending any frames");
  }
  // Must precede the drain, so that the output of this last submission is among what collect
  // gathers below.
  AC_TRY(timeline_.submit_last(*this));
  if (!transform_) return fail(kNotInitialized);
  AC_TRY(check_call(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0),
                    "failed to notify Media Foundation encoder end of stream"));
  // Draining makes the transform release the frames it has buffered; collect then reads them until
  // more input is requested.
  AC_TRY(check_call(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0),
                    "failed to drain Media Foundation encoder"));
  AC_TRY(collect(timeline_.queue(), true));
  if (!timeline_.queue().empty()) {
    return fail("Media Foundation H.264 encoder did not produce " +
                std::to_string(timeline_.queue().size()) + " queued frame(s)");
  }
  AC_TRY(close_file());
  // Set only after the file has closed, so a failure in an earlier step does not mark the encoder
  // as finalized.
  finalized_ = true;
  return {};
}

Status MediaFoundationVideoEncoder::close_file() {
  if (!sink_writer_) return fail("Media Foundation sink writer was not initialized");
  if (!stream_index_) return fail("Media Foundation sink writer stream was not initialized");
  AC_TRY(check_call(sink_writer_->NotifyEndOfSegment(*stream_index_),
                    "failed to notify Media Foundation sink writer end of segment"));
  // The result is kept rather than passed straight to check_call, because one code needs its own
  // message.
  const HRESULT hr = sink_writer_->Finalize();
  if (hr == HRESULT_FILE_INVALID) {
    // Another process removed this run's temporary file while it was written, and may have put
    // its own there: what this run wrote is gone, so it must not report success.
    return fail(call_error(hr, "output " + display_text(output_path_) +
                                   " was removed or replaced by another process while this run "
                                   "wrote it"));
  }
  return check_call(hr, "failed to finalize Media Foundation output");
}

}  // namespace

// The errno becomes an HRESULT under the sink writer's message, so the early failure reads like
// the later one.
Status check_mask_output_folder(const std::string& output) {
  const auto folder = check_output_folder(output);
  if (folder) return {};
  return fail(
      call_error(hresult_from_errno(folder.error()),
                 "failed to create Media Foundation sink writer for " + display_text(output)));
}

Result<std::unique_ptr<VideoEncoder>> create_video_encoder(const std::string& output) {
  // With no inputs the same-file check has nothing to compare and passes.
  return create_video_encoder_keeping(output, {});
}

Result<std::unique_ptr<VideoEncoder>> create_video_encoder_keeping(
    const std::string& output, const std::vector<std::string>& inputs) {
  // The path checks come before the platform starts, so a refused path costs no COM or Media
  // Foundation start-up.
  AC_TRY(check_output_extension(output));
  AC_TRY(refuse_output_replacing_input(output, inputs));
  AC_TRY(refuse_directory_output(output));
  auto encoder = std::make_unique<MediaFoundationVideoEncoder>(output);
  // On failure the unique_ptr destroys the encoder, whose destructor undoes whatever part of the
  // start succeeded.
  AC_TRY(encoder->start_platform());
  return encoder;
}

}  // namespace alphacut
