/*
 * Builds the H.264 encoding pipeline: a Media Foundation encoder transform that takes NV12 frames,
 * and a sink writer that stores the compressed samples in a file. Both media types are made from
 * one description, so they agree on size and rate. The transform is configured and started first,
 * and its resulting output type then describes the writer's stream. The output file is opened
 * last, after the encoder has accepted its settings. Each step returns at its first failure with a
 * message that names it.
 */
#include "encoder/mediafoundation/encoder_setup.h"

#include <algorithm>

#include "base/text.h"
#include "platform/api/platform_call.h"
#include "platform/api/wide_path.h"

namespace alphacut {
namespace {

using namespace platform;

// The values both media types describe the frames with.
struct FrameDescription {
  // Width in the high 32 bits and height in the low 32, as Media Foundation packs a size:
  // 1920x1080 is 1920 * 2^32 + 1080.
  UINT64 frame_size;
  // A ratio packed the same way, numerator high, so a rate such as 30000/1001 stays exact.
  UINT64 frame_rate;
  const char* label;  // "H.264" or "NV12", as the messages name the type
};

Status set_progressive(IMFMediaType& type, const FrameDescription& frames) {
  return check_call(type.SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive),
                    "failed to set " + std::string(frames.label) + " interlace mode");
}

Status describe_size_and_rate(IMFMediaType& type, const FrameDescription& frames) {
  const std::string label = frames.label;
  AC_TRY(check_call(type.SetUINT64(MF_MT_FRAME_SIZE, frames.frame_size),
                    "failed to set " + label + " frame size"));
  AC_TRY(check_call(type.SetUINT64(MF_MT_FRAME_RATE, frames.frame_rate),
                    "failed to set " + label + " nominal frame rate"));
  // 1:1 means square pixels, so players show the frame at its stored shape.
  AC_TRY(check_call(type.SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, pack_2x32(1, 1)),
                    "failed to set " + label + " pixel aspect ratio"));
  return {};
}

Result<ComPtr<IMFMediaType>> output_type(const StreamParameters& p, const FrameDescription& f) {
  ComPtr<IMFMediaType> type = AC_TRY(video_media_type(MFVideoFormat_H264, f.label));
  // Only the compressed type carries a bit rate; the NV12 type has none to set.
  AC_TRY(check_call(type->SetUINT32(MF_MT_AVG_BITRATE, p.average_bitrate),
                    "failed to set H.264 average bitrate"));
  AC_TRY(set_progressive(*type, f));
  AC_TRY(describe_size_and_rate(*type, f));
  return type;
}

Result<ComPtr<IMFMediaType>> input_type(const StreamParameters& p, const FrameDescription& f) {
  ComPtr<IMFMediaType> type = AC_TRY(video_media_type(MFVideoFormat_NV12, f.label));
  AC_TRY(set_progressive(*type, f));
  // NV12 has one byte of luma per pixel, so a stride equal to the width declares rows without
  // padding: 1920 bytes for 1920 pixels. Frames fed to the transform must be laid out that way.
  AC_TRY(check_call(type->SetUINT32(MF_MT_DEFAULT_STRIDE, p.width), "failed to set NV12 stride"));
  AC_TRY(describe_size_and_rate(*type, f));
  return type;
}

// No B-pictures and low latency, so encoded samples come out in input order, one per input.
Status configure_codec(IMFTransform& transform) {
  ComPtr<ICodecAPI> codec;
  AC_TRY(check_object(transform.QueryInterface(&codec), codec,
                      "Media Foundation H.264 encoder does not expose ICodecAPI"));
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_UI4;
  value.ulVal = 0;
  // The result is kept rather than checked at once, so that the VARIANT is cleared before a
  // failure can return.
  HRESULT hr = codec->SetValue(&CODECAPI_AVEncMPVDefaultBPictureCount, &value);
  VariantClear(&value);
  AC_TRY(check_call(hr, "failed to disable Media Foundation H.264 B-pictures"));
  value.vt = VT_BOOL;
  // A COM boolean is true as VARIANT_TRUE, which is -1 and not 1.
  value.boolVal = VARIANT_TRUE;
  hr = codec->SetValue(&CODECAPI_AVLowLatencyMode, &value);
  VariantClear(&value);
  AC_TRY(check_call(hr, "failed to enable Media Foundation H.264 low-latency mode"));
  return {};
}

// The order of the calls matters: codec properties are set before the types, and this encoder
// needs its output type before it will take an input type. The streaming messages come last, once
// both types are in place. COM must already be initialized on the calling thread for
// CoCreateInstance to work.
Result<ComPtr<IMFTransform>> start_transform(IMFMediaType& output, IMFMediaType& input) {
  ComPtr<IMFTransform> transform;
  AC_TRY(check_object(
      CoCreateInstance(CLSID_MSH264EncoderMFT, nullptr, CLSCTX_INPROC_SERVER, &transform),
      transform, "failed to create Media Foundation H.264 encoder"));
  AC_TRY(configure_codec(*transform));
  AC_TRY(check_call(transform->SetOutputType(0, &output, 0),
                    "failed to set Media Foundation H.264 encoder output type"));
  AC_TRY(check_call(transform->SetInputType(0, &input, 0),
                    "failed to set Media Foundation H.264 encoder input type"));
  AC_TRY(check_call(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0),
                    "failed to begin Media Foundation encoder streaming"));
  AC_TRY(check_call(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0),
                    "failed to start Media Foundation encoder stream"));
  return transform;
}

// Output buffers the caller offers: at least 4 bytes per pixel, the most 32 bits can ask for.
Status read_output_stream(IMFTransform& transform, const StreamParameters& p,
                          EncoderPipeline& pipeline) {
  MFT_OUTPUT_STREAM_INFO info{};
  AC_TRY(check_call(transform.GetOutputStreamInfo(0, &info),
                    "failed to get H.264 encoder output stream info"));
  pipeline.provides_samples = (info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) != 0;
  // Widened to 64 bits before multiplying; in 32 bits, 65536 x 65536 would wrap to 0.
  const uint64_t pixels = uint64_t{p.width} * p.height;
  if (pipeline.provides_samples) {
    // The transform allocates its own output samples in this case, so the caller has no buffer to
    // size.
    pipeline.output_buffer_size = 0;
  } else if (pixels >= (uint64_t{1} << 30)) {
    // From 2^30 pixels up, four bytes each would reach 2^32 and no longer fit a DWORD, so the size
    // stops at the largest value.
    pipeline.output_buffer_size = 0xFFFFFFFF;
  } else {
    // The encoder's own minimum wins when it is larger. For 1920x1080 the other bound is 2,073,600
    // * 4 = 8,294,400 bytes.
    pipeline.output_buffer_size = std::max<DWORD>(info.cbSize, static_cast<DWORD>(pixels * 4));
  }
  return {};
}

// The writer's attributes: none, or the file's comment.
Result<ComPtr<IMFAttributes>> writer_attributes(const std::string& comment) {
  ComPtr<IMFAttributes> attributes;
  // A null pointer is a successful result here, and start_writer passes it on as "no attributes".
  if (comment.empty()) return attributes;
  AC_TRY(check_object(MFCreateAttributes(&attributes, 1), attributes,
                      "failed to create Media Foundation sink writer attributes"));
  AC_TRY(check_call(attributes->SetString(MF_SINK_WRITER_FILE_COMMENT, comment),
                    "failed to set the output file's comment"));
  return attributes;
}

Result<ComPtr<IMFSinkWriter>> start_writer(IMFMediaType& stream_type, const std::string& output,
                                           const std::string& comment, DWORD* stream_index) {
  ComPtr<IMFSinkWriter> writer;
  const std::u16string url = platform::wide_from_native(output);
  const ComPtr<IMFAttributes> attributes = AC_TRY(writer_attributes(comment));
  AC_TRY(check_object(MFCreateSinkWriterFromURL(url.c_str(), nullptr, attributes.get(), &writer),
                      writer,
                      "failed to create Media Foundation sink writer for " + display_text(output)));
  AC_TRY(check_call(writer->AddStream(&stream_type, stream_index),
                    "failed to add H.264 stream to Media Foundation sink writer"));
  // The input type is the same as the stream's type, so the sink writer stores the H.264 samples
  // as they come and does not encode them again. The index is the one AddStream has just filled
  // in.
  AC_TRY(check_call(writer->SetInputMediaType(*stream_index, &stream_type, nullptr),
                    "failed to set Media Foundation sink writer input type"));
  // The stream and its input type must be set before this call, after which samples can be
  // written.
  AC_TRY(check_call(writer->BeginWriting(), "failed to begin writing Media Foundation output"));
  return writer;
}

}  // namespace

Result<EncoderPipeline> set_up_pipeline(const StreamParameters& parameters,
                                        const std::string& output, const std::string& comment) {
  const FrameDescription h264{
      pack_2x32(parameters.width, parameters.height),
      pack_2x32(parameters.frame_rate.numerator, parameters.frame_rate.denominator), "H.264"};
  // Copied so that size and rate cannot differ between the two types; only the name used in
  // messages changes.
  FrameDescription nv12 = h264;
  nv12.label = "NV12";
  const auto compressed = AC_TRY(output_type(parameters, h264));
  const auto uncompressed = AC_TRY(input_type(parameters, nv12));
  EncoderPipeline pipeline;
  pipeline.transform = AC_TRY(start_transform(*compressed, *uncompressed));

  // The transform's current type carries its colour description; the requested one will do.
  ComPtr<IMFMediaType> stream_type;
  // Asked only after start_transform, when the encoder has settled its output type. A failure here
  // is not fatal, because the requested type describes the same stream.
  if (FAILED(pipeline.transform->GetOutputCurrentType(0, &stream_type)) || !stream_type) {
    stream_type = compressed;
  }
  AC_TRY(read_output_stream(*pipeline.transform, parameters, pipeline));
  // The writer's stream index goes straight into the pipeline, for use with the samples written
  // later.
  pipeline.sink_writer =
      AC_TRY(start_writer(*stream_type, output, comment, &pipeline.stream_index));
  return pipeline;
}

}  // namespace alphacut
