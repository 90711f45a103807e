// Feeds arbitrary bytes as the input video to the cutout writer's sound pre-pass (open the file,
// pick the tracks a container takes, read and decode them all once, open the encoder of those it
// encodes again): damaged input must never crash or hang it, only leave tracks out or encode them
// again, each with a note in one of its two forms.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/sound/audio_copy.h"

namespace {

using alphacut::MediaContainer;
using alphacut::platform::CutoutFileRules;

alphacut::fuzz::MemoryFile& scratch() {
  static alphacut::fuzz::MemoryFile file("audio_prepass_fuzzer");
  return file;
}

CutoutFileRules rules(bool webm, bool reencode) {
  CutoutFileRules rules =
      webm ? CutoutFileRules{MediaContainer::WebM, {"opus", "vorbis"}, "Opus or Vorbis only", {}}
           : CutoutFileRules{MediaContainer::QuickTime,
                             {"aac", "alac", "pcm_s16le", "pcm_f32le"},
                             "AAC, ALAC, PCM",
                             {}};
  if (reencode) {
    rules.audio_encoder = webm ? "libopus" : "aac";
    rules.audio_bits_per_pair = 64'000;
  }
  return rules;
}

bool starts_with(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the container whose rules apply, and whether they encode other sound
  // again.
  scratch().assign(data + 1, size - 1);
  const auto copy =
      alphacut::platform::AudioCopy::open(scratch().path(), rules(data[0] & 1, data[0] & 2));
  for (const std::string& note : copy.notes()) {
    alphacut::fuzz::require(
        starts_with(note, "audio track ") || starts_with(note, "audio left out: "),
        "unexpected sound note", note.c_str());
  }
  return 0;
}
