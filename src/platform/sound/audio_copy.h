// The input's sound for a cutout or composite file: every audio track that reads cleanly from start
// to end, its packets copied as they are where the output container holds its codec and encoded
// again otherwise, on the input's own clock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ffmpeg/ffmpeg_handles.h"
#include "platform/sound/audio_reencode.h"
#include "platform/sound/sound_rules.h"

namespace alphacut::platform {

class AudioCopy {
 public:
  // Opens `input` and picks the audio tracks to write. A track whose codec `rules` do not hold
  // is encoded again by `rules.audio_encoder` with a note saying so, or left out with a note when
  // there is no encoder or it cannot take the track; a track that fails to read or decode
  // anywhere is left out with a note; an input that cannot be opened at all gives no tracks and a
  // note. Never fails: sound is never worth the video.
  static AudioCopy open(const std::string& input, const CutoutFileRules& rules);

  AudioCopy() = default;
  AudioCopy(AudioCopy&&) = default;
  AudioCopy& operator=(AudioCopy&&) = default;

  // One line per track encoded again or left out ("audio track 2 (mp3) left out: ...").
  const std::vector<std::string>& notes() const { return notes_; }

  // Writes only `window` of every kept track from here on. Called before add_streams.
  void trim(const SoundWindow& window);

  // Adds one output stream per kept track, with the input's codec parameters or the encoder's.
  HRESULT add_streams(AVFormatContext* output);
  // Writes every packet of the kept tracks up to `until` (100-ns units, exclusive) through the
  // muxer's interleaving; with `until` absent, everything that is left.
  HRESULT write_until(AVFormatContext* output, const int64_t* until);

 private:
  struct Track {
    int input_index;
    AVStream* output;                           // owned by the output context
    std::unique_ptr<AudioReencoder> reencoder;  // null: copied
  };
  // Reads the next input packet and queues what it gives the output; at the end, what the
  // encoders still hold.
  HRESULT read_more();
  void queue(PacketHandle packet, const Track& track, AVRational from);

  MediaContainer container_ = MediaContainer::QuickTime;
  FormatContextHandle input_;
  std::vector<Track> tracks_;
  std::vector<std::string> notes_;
  std::optional<SoundWindow> window_;  // absent: all of the sound, on the input's times
  std::deque<PacketHandle> ready_;     // on the output's clock, not yet due
  bool ended_ = false;
};

}  // namespace alphacut::platform
