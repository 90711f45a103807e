// The input's sound for a cutout file: which audio tracks the output container can hold and that
// read cleanly from start to end, and their packets copied as they are (never re-encoded), on the
// input's own clock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/cutout_writer.h"
#include "platform/ffmpeg_handles.h"

namespace alphacut::platform {

class AudioCopy {
 public:
  // Opens `input` and picks the audio tracks to copy. A track whose codec `rules` leave out,
  // or that fails to read or decode anywhere, is left out with a note saying so; an input that
  // cannot be opened at all gives no tracks and a note. Never fails: sound is never worth the
  // video.
  static AudioCopy open(const std::string& input, const CutoutFileRules& rules);

  AudioCopy() = default;
  AudioCopy(AudioCopy&&) = default;
  AudioCopy& operator=(AudioCopy&&) = default;

  // One line per track left out ("audio track 2 (mp3) left out: ...").
  const std::vector<std::string>& notes() const { return notes_; }
  size_t track_count() const { return tracks_.size(); }

  // Adds one output stream per kept track, with the input's codec parameters.
  HRESULT add_streams(AVFormatContext* output);
  // Writes every packet of the kept tracks up to `until` (100-ns units, exclusive) through the
  // muxer's interleaving; with `until` absent, everything that is left.
  HRESULT write_until(AVFormatContext* output, const int64_t* until);

 private:
  struct Track {
    int input_index;
    AVStream* output;  // owned by the output context
  };
  CutoutContainer container_ = CutoutContainer::Mov;
  FormatContextHandle input_;
  std::vector<Track> tracks_;
  std::vector<std::string> notes_;
  PacketHandle held_;  // read but not yet due
  bool ended_ = false;
};

}  // namespace alphacut::platform
