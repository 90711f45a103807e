// Feeds arbitrary bytes as a video file through the whole decoder (box hints, source reader,
// buffer conversion, frame clock): it must never crash or hang, only fail with an error, and every
// frame it delivers must be self-consistent.
#include <cstdint>
#include <string>

#include "decoder/mediafoundation/video_decoder.h"
#include "fuzz_support.h"

namespace {

alphacut::fuzz::MemoryFile& scratch() {
  static alphacut::fuzz::MemoryFile file("video_decoder_fuzzer");
  return file;
}

void check(bool condition, const char* what) {
  alphacut::fuzz::require(condition, "inconsistent decoded frame", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks a size limit, so that both the reader's scaling and none are exercised.
  const std::optional<uint32_t> max_dimension =
      data[0] < 128 ? std::nullopt : std::optional<uint32_t>(data[0] - 120);
  scratch().assign(data + 1, size - 1);
  auto decoder = alphacut::open_video_decoder(scratch().path(), max_dimension);
  if (!decoder) return 0;
  for (int i = 0; i < 64; ++i) {
    auto frame = (*decoder)->next_frame();
    if (!frame || !*frame) break;
    const alphacut::VideoFrame& f = **frame;
    check(f.width() > 0 && f.height() > 0, "empty frame");
    check(uint64_t{f.bytes_per_row()} * f.height() <= f.data().size(), "short pixel buffer");
    if (max_dimension) {
      check(f.width() <= *max_dimension && f.height() <= *max_dimension, "size limit ignored");
    }
  }
  return 0;
}
