/*
 * Opens the container, settles on one stream and its time base, then drains the demuxer in a
 * single loop and sorts what it gathered. Each failure returns from the step where it occurs, so
 * `*timescale` is written only on success, while `ticks` may be left partial and unsorted.
 */
#include "platform/read/packet_times.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/ffmpeg/ffmpeg_handles.h"
#include "platform/read/stream_decoder.h"

extern "C" {
#include <libavutil/error.h>
}

namespace alphacut::platform {

HRESULT ReadVideoPacketTimes(const std::string& path, uint64_t max_packets, int32_t* timescale,
                             std::vector<int64_t>* ticks) {
  if (timescale == nullptr || ticks == nullptr) return E_POINTER;
  ticks->clear();
  silence_library_logging();
  // The Matroska demuxer itself, whatever the bytes look like: no other format is parsed.
  const AVInputFormat* matroska = av_find_input_format("matroska");
  if (matroska == nullptr) return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
  AVDictionary* raw_options = nullptr;
  av_dict_set(&raw_options, "protocol_whitelist", "file", 0);
  AVFormatContext* raw = nullptr;
  const int opened = avformat_open_input(&raw, ("file:" + path).c_str(), matroska, &raw_options);
  av_dict_free(&raw_options);
  // A failed open frees the context and nulls `raw`, so the handle can take it before the result
  // is checked.
  FormatContextHandle format(raw);
  if (opened < 0) return open_failure(opened);
  if (avformat_find_stream_info(format.get(), nullptr) < 0) return MF_E_INVALID_FILE_FORMAT;
  const int video = first_video_stream(*format);
  if (video < 0) return MF_E_INVALIDSTREAMNUMBER;
  const AVRational base = format->streams[video]->time_base;
  if (base.num != 1 || base.den <= 0) return MF_E_INVALIDMEDIATYPE;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (static_cast<int>(i) != video) format->streams[i]->discard = AVDISCARD_ALL;
  }
  PacketHandle packet(av_packet_alloc());
  if (!packet) return E_OUTOFMEMORY;
  for (;;) {
    const int read = av_read_frame(format.get(), packet.get());
    if (read == AVERROR_EOF) break;
    if (read < 0) return MF_E_INVALID_FILE_FORMAT;
    const bool ours = packet->stream_index == video;
    const int64_t pts = packet->pts;
    // Released before any exit below, because the packet is reused; the two fields needed were
    // copied first.
    av_packet_unref(packet.get());
    if (!ours) continue;
    if (pts == AV_NOPTS_VALUE || ticks->size() >= max_packets) return MF_E_INVALID_FILE_FORMAT;
    ticks->push_back(pts);
  }
  // Packets come in decoding order: times read as 0, 120, 40, 80 become 0, 40, 80, 120.
  std::sort(ticks->begin(), ticks->end());
  *timescale = base.den;
  return S_OK;
}

}  // namespace alphacut::platform
