#include <cerrno>
#include <mutex>

#include "platform/ffmpeg/ffmpeg_handles.h"

extern "C" {
#include <libavutil/log.h>
}

namespace alphacut::platform {

HRESULT hresult_from_errno(int error) {
  switch (error) {
    case ENOMEM:
      return E_OUTOFMEMORY;
    case EINVAL:
      return E_INVALIDARG;
    case ENOENT:
    case ENOTDIR:
      return HRESULT_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return E_ACCESSDENIED;
    case EEXIST:
      return HRESULT_FILE_EXISTS;
    case ENOSPC:
      return HRESULT_DISK_FULL;
    case EFBIG:  // the file system's or the process's file-size limit
      return HRESULT_FILE_TOO_LARGE;
    default:
      return E_FAIL;
  }
}

const char* muxer_name(MediaContainer container) {
  switch (container) {
    case MediaContainer::Mp4:
      return "mp4";
    case MediaContainer::QuickTime:
      return "mov";
    case MediaContainer::WebM:
      return "webm";
    case MediaContainer::Matroska:  // never an output
      break;
  }
  return "mp4";
}

HRESULT hresult_from_averror(int error) {
  if (error == AVERROR_ENCODER_NOT_FOUND || error == AVERROR_MUXER_NOT_FOUND) {
    return MF_E_TOPO_CODEC_NOT_FOUND;
  }
  // FFmpeg's numbers for system errors are the negated system numbers; its own tags lie far below.
  constexpr int kLargestSystemNumber = 4095;
  if (error < 0 && error >= -kLargestSystemNumber) return hresult_from_errno(AVUNERROR(error));
  return E_FAIL;
}

void silence_library_logging() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

}  // namespace alphacut::platform
