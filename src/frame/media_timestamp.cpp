#include "frame/media_timestamp.h"

#include <string>

namespace alphacut {

Result<MediaTimestamp> MediaTimestamp::create(int64_t ticks, int32_t timescale) {
  if (timescale <= 0) {
    return fail("media timestamp timescale must be positive, got " + std::to_string(timescale));
  }
  return MediaTimestamp(ticks, timescale);
}

}  // namespace alphacut
