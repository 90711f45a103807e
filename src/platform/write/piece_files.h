// The pieces of a split run as files: what each holds, read without decoding, and one file made of
// their coded pictures one after another, nothing decoded or encoded again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/api/hresult.h"
#include "platform/write/cutout_writer.h"

namespace alphacut::platform {

// One parameter of a piece's video stream as its container states it, by name and value: pieces of
// one run state the same, and their joined file states them as the pieces do.
struct StreamParameter {
  std::string name;
  std::string value;
  bool operator==(const StreamParameter&) const = default;
};

// What one piece file holds. Times are in 100-ns units.
struct PieceSummary {
  std::string comment;    // the file's comment tag; empty when it has none
  std::string container;  // the demuxer's name
  std::string codec;      // the video codec's name
  int width = 0;
  int height = 0;
  std::vector<uint8_t> codec_setup;     // the stream's out-of-band parameter sets
  std::vector<StreamParameter> stream;  // always the same names in the same order
  int64_t pictures = 0;
  int64_t first_time = 0;        // the first picture's presentation time
  int64_t end_time = 0;          // where the last picture ends: first_time + the track's length
  bool starts_with_key = false;  // the first picture decodes on its own
  bool times_increase = true;    // every picture's time after the one before
};

// Reads the file's video stream packet by packet. Fails with the demuxer's error for a file that
// cannot be read to its end, with MF_E_INVALID_FILE_FORMAT for one without a video stream, a
// picture or a known length, and with E_ABORT once the run is asked to stop.
HRESULT ReadPieceSummary(const std::string& path, PieceSummary* summary);

// Writes the pictures of pieces, in the order appended, into a new file. The stream takes every
// parameter of the first piece's (its codec tag where the container knows it for the codec, and a
// WebM track's alpha mode), except its measured bit rate; each picture keeps its time, and the
// last of each piece lasts to the end of its piece.
class PieceJoiner {
 public:
  virtual ~PieceJoiner() = default;
  // Lines about the sound's tracks left out, as a cutout run gives them.
  virtual const std::vector<std::string>& Notes() const = 0;
  // Fails with MF_E_INVALIDMEDIATYPE for a piece whose stream parameters differ from the first's.
  virtual HRESULT Append(const std::string& piece) = 0;
  // Writes the index and the rest of the file; nothing is written through the descriptor after.
  virtual HRESULT Finalize() = 0;
};

// Writes the file through `fd` (open for writing and seekable, a temporary output's; the caller
// closes it) in the container `final_name` ends in (".mp4", ".mov" or ".webm", any letter case),
// its video stream described as `first_piece`'s. Append fails with E_ABORT once the run is asked
// to stop. `rules`: the
// container rules a cutout or composite run writes its file by (absent for masks); with
// `sound_input` (which needs `rules`), that input's audio tracks are written beside the pictures as
// such a run writes them; with `window`, only the part of it a run of a part of the clip keeps.
// `declared_bit_rate`: the bit rate (bits per second) a whole run's encoder was set to, which the
// file states as the stream's; 0 for none, when the file states the rate it measures. `comment`:
// the file's comment tag, as a piece writer stores its note; empty for none.
HRESULT CreatePieceJoiner(int fd, const std::string& final_name, const std::string& first_piece,
                          const CutoutFileRules* rules, const std::string* sound_input,
                          const SoundWindow* window, std::unique_ptr<PieceJoiner>* joiner,
                          int64_t declared_bit_rate = 0, const std::string& comment = {});

}  // namespace alphacut::platform
