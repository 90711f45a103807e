// The cutout file writer: pictures with an alpha channel compressed as ProRes 4444 into a
// QuickTime movie or as VP9 with alpha into WebM, with the input's sound copied beside them.
//
// The file is written under a temporary name beside the output and takes the output's name only
// when Finalize succeeds, so a run that stops early never leaves a file that looks complete.
// Pictures are filled and encoded on worker threads behind the caller: ProRes pictures are
// independent, so each worker has a codec of its own; VP9 pictures are filled on the workers and
// encoded in order on one more. Samples reach the file in submission order either way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_copy.h"
#include "platform/hresult.h"

namespace alphacut::platform {

// A picture's planes as the codec reads them: Y, Cb, Cr, A with line sizes in bytes.
struct PicturePlanes {
  uint8_t* data[4];
  ptrdiff_t line_size[4];
};

// Fills every sample of a picture; runs on a worker, so it may read only what stays alive and
// unchanged until the picture is written.
using PictureFill = std::function<void(const PicturePlanes&)>;

struct CutoutWriterOptions {
  size_t workers = 0;  // 0: as many as pay (default_cutout_workers)
  // The ProRes encoder (FFmpeg's name); the default is the one measured cheapest for the same
  // output (bench/cutout); the other is there for the benchmark's comparison.
  std::string prores_encoder = "prores_aw";
};

class CutoutWriter {
 public:
  virtual ~CutoutWriter() = default;
  // Lines about audio tracks left out.
  virtual const std::vector<std::string>& Notes() const = 0;
  // The file's container, from the output path.
  virtual CutoutContainer Container() const = 0;
  // Makes the file a piece of a split run: it carries `comment` as its comment tag and no sound.
  // Only before BeginWriting.
  virtual HRESULT MakePiece(const std::string& comment) = 0;
  // Creates the temporary file, the codec(s) and the streams, and writes the header. `bt709`
  // chooses the colour tags (BT.709, else BT.601), always limited range.
  virtual HRESULT BeginWriting(uint32_t width, uint32_t height, bool bt709) = 0;
  // Queues one picture with its time and duration (100-ns units); waits while the workers are
  // full. Fails with a failure met since the previous call.
  virtual HRESULT WritePicture(PictureFill fill, int64_t time, int64_t duration) = 0;
  // Writes everything still queued and the rest of the sound, completes the file and gives it the
  // output's name.
  virtual HRESULT Finalize() = 0;
};

// A writer for `output` (".mov" or ".webm", any letter case), copying sound from `input`.
// Nothing is created on disk until BeginWriting. Fails with MF_E_UNSUPPORTED_BYTESTREAM_TYPE for
// another extension.
HRESULT CreateCutoutWriter(const std::string& output, const std::string& input,
                           CutoutWriterOptions options, std::unique_ptr<CutoutWriter>* writer);

// The number of workers a picture of this size gets by default.
size_t default_cutout_workers(CutoutContainer container, uint32_t width, uint32_t height);

}  // namespace alphacut::platform
