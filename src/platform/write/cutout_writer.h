// The cutout file writer: pictures with an alpha channel compressed into a QuickTime movie or a
// WebM file, or the composite's opaque pictures into an MP4 file, with the input's sound beside
// them. Which codec, with which settings, on how
// many workers, and which sound a container takes are the caller's rules, handed in as plain data.
//
// The file is written under a temporary name beside the output and takes the output's name only
// when finalize succeeds, so a run that stops early never leaves a file that looks complete.
// Pictures are filled and encoded on worker threads behind the caller: independent pictures on a
// codec per worker, pictures that depend on each other filled on the workers and encoded in order
// on one more. Samples reach the file in submission order either way.
//
// This interface has no counterpart in the media platform; it uses the layer's result codes but
// the project's own naming. Its FFmpeg types stay inside its source files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/api/hresult.h"
#include "platform/sound/sound_rules.h"

namespace alphacut::platform {

// How the pictures are encoded.
struct CutoutVideoSettings {
  std::string encoder;      // the encoder's name (FFmpeg's)
  bool ten_bit_444 = true;  // 10-bit 4:4:4 with alpha; else 8-bit 4:2:0 with alpha
  bool alpha = true;        // false: 8-bit 4:2:0 without alpha (ten_bit_444 unset)
  int profile = -1;         // -1: the encoder's default
  int codec_threads = 1;
  int keyframe_interval = 0;      // 0: the encoder's default
  bool constant_quality = false;  // no target bit rate: the encoder's quality option decides
  std::vector<std::pair<std::string, std::string>> codec_options;  // the encoder's own options
  size_t workers = 1;
  // Pictures depend on each other: the workers only fill them, and one codec encodes them in order.
  bool encode_in_order = false;
};

// A picture's planes as the codec reads them: Y, Cb, Cr, A (null without alpha) with line sizes
// in bytes. The bytes past each row's samples, up to its line size, hold zeros; fills leave them.
struct PicturePlanes {
  uint8_t* data[4];
  ptrdiff_t line_size[4];
};

// Fills every sample of a picture; runs on a worker, so it may read only what stays alive and
// unchanged until the picture is written.
using PictureFill = std::function<void(const PicturePlanes&)>;

class CutoutWriter {
 public:
  virtual ~CutoutWriter() = default;
  // Lines about audio tracks encoded again or left out.
  virtual const std::vector<std::string>& notes() const = 0;
  virtual MediaContainer container() const = 0;
  // Makes the file a piece of a split run: it carries `comment` as its comment tag and no sound.
  // Only before begin_writing.
  virtual HRESULT make_piece(const std::string& comment) = 0;
  // Writes only `window` of the sound, instead of all of it on the input's own times. Called
  // before begin_writing; fails with MF_E_INVALIDREQUEST after it.
  virtual HRESULT trim_sound(const SoundWindow& window) = 0;
  // Creates the temporary file, the codec(s) and the streams, and writes the header. `bt709`
  // chooses the colour tags (BT.709, else BT.601), always limited range.
  virtual HRESULT begin_writing(uint32_t width, uint32_t height, bool bt709,
                                const CutoutVideoSettings& video) = 0;
  // Queues one picture with its time and duration (100-ns units); waits while the workers are
  // full. Fails with a failure met since the previous call.
  virtual HRESULT write_picture(PictureFill fill, int64_t time, int64_t duration) = 0;
  // The same for a picture whose duration is known only once the next picture's time is: it is
  // filled and encoded at once (so its source can go), and its encoded picture waits for
  // set_last_duration before it reaches the file. Another picture, or finalize, only after that.
  virtual HRESULT start_picture(PictureFill fill, int64_t time) = 0;
  // The duration of the picture start_picture queued last.
  virtual HRESULT set_last_duration(int64_t duration) = 0;
  // Writes everything still queued and the rest of the sound, completes the file and gives it the
  // output's name.
  virtual HRESULT finalize() = 0;
};

// A writer for `output` by `rules`, copying sound from `input`. Nothing is created on disk until
// begin_writing.
HRESULT create_cutout_writer(const std::string& output, const std::string& input,
                             CutoutFileRules rules, std::unique_ptr<CutoutWriter>* writer);

}  // namespace alphacut::platform
