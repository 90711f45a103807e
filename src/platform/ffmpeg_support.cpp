/*
 * Translates FFmpeg error numbers into result codes and turns off FFmpeg's logging for the whole
 * process.
 */
#include <cerrno>
#include <mutex>

#include "platform/ffmpeg_handles.h"

extern "C" {
#include <libavutil/log.h>
}

namespace alphacut::platform {

HRESULT hresult_from_averror(int error) {
  switch (error) {
    // FFmpeg reports system errors as negated errno values, so ENOSPC, 28 on Linux, arrives as -28
    // and matches its case directly.
    case AVERROR(ENOMEM):
      return E_OUTOFMEMORY;
    case AVERROR(EINVAL):
      return E_INVALIDARG;
    case AVERROR(ENOENT):
    case AVERROR(ENOTDIR):
      return HRESULT_FILE_NOT_FOUND;
    case AVERROR(EACCES):
    case AVERROR(EPERM):
    case AVERROR(EISDIR):
    case AVERROR(EROFS):
      return E_ACCESSDENIED;
    case AVERROR(EEXIST):
      return HRESULT_FILE_EXISTS;
    case AVERROR(ENOSPC):
      return HRESULT_DISK_FULL;
    case AVERROR(EFBIG):  // the file system's or the process's file-size limit
      return HRESULT_FILE_TOO_LARGE;
    case AVERROR_ENCODER_NOT_FOUND:
    case AVERROR_MUXER_NOT_FOUND:
      return MF_E_TOPO_CODEC_NOT_FOUND;
    default:
      return E_FAIL;
  }
}

void silence_library_logging() {
  static std::once_flag once;
  // The log level is global to the library, so it is set once even when several threads call this.
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

}  // namespace alphacut::platform
