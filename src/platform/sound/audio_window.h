// Copied sound packets cut to a part of the input: PCM to the sample, other codecs to the packet.
// Private to the cutout writer's sound.
#pragma once

#include <cstdint>

#include "platform/ffmpeg/ffmpeg_handles.h"
#include "platform/sound/sound_rules.h"

namespace alphacut::platform {

// How a copied track's packets meet the start of a window.
enum class WindowStart {
  // Only packets that begin at or after the start: for a container whose times cannot go below
  // zero.
  FirstWhole,
  // Also the packets that end in the kPreRollNs before the start: their times go below zero and
  // the container's edit list hides them, so the decoder is settled when the window begins.
  PreRoll,
};

// Decoded sound kept before a window's start for a codec that needs its previous packets.
inline constexpr int64_t kPreRollNs = 100'000'000;

// Bytes of one sample of every channel for a PCM codec of fixed size, else 0.
int pcm_frame_bytes(const AVCodecParameters& parameters);

// Cuts `packet` (times in `time_base`) to `window` and rebases its times to the window's start.
// PCM (`frame_bytes` > 0) is cut to the sample; another codec keeps whole packets by `start`, and
// in a container with an edit list (PreRoll) its last packet's duration ends at the window's end.
// Returns false when nothing of the packet is kept, or when it has no time.
bool cut_to_window(AVPacket& packet, AVRational time_base, const AVCodecParameters& parameters,
                   const SoundWindow& window, WindowStart start);

}  // namespace alphacut::platform
