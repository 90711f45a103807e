/*
 * Rescales 64-bit tick counts from one rational time base to another through FFmpeg, turning the
 * caller's rounding choice and limit handling into a single flags argument.
 */
#include "platform/ffmpeg/av_time.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace alphacut::platform {
namespace {

AVRounding av_rounding(Rounding rounding) {
  switch (rounding) {
    case Rounding::Down:
      return AV_ROUND_DOWN;
    case Rounding::Nearest:
      return AV_ROUND_NEAR_INF;
    case Rounding::TowardZero:
      return AV_ROUND_ZERO;
  }
  return AV_ROUND_NEAR_INF;
}

}  // namespace

int64_t rescale_ticks(int64_t ticks, AVRational from, AVRational to, Rounding rounding,
                      Limits limits) {
  // The pass-through flag is a bit OR-ed onto a rounding mode, hence the int and the cast back.
  const int flags = av_rounding(rounding) | (limits == Limits::Kept ? AV_ROUND_PASS_MINMAX : 0);
  return av_rescale_q_rnd(ticks, from, to, static_cast<AVRounding>(flags));
}

}  // namespace alphacut::platform
