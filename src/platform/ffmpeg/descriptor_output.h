// FFmpeg's output I/O over a file the caller opened (a TemporaryOutput's): the muxer writes and
// seeks through the descriptor, so nothing reopens the file by its name. Private to the platform
// layer.
#pragma once

#include <memory>

#include "base/temporary_output.h"
#include "platform/ffmpeg/ffmpeg_handles.h"

namespace alphacut::platform {

class DescriptorOutput {
 public:
  // I/O over `fd` (open for writing, seekable), with a buffer from FFmpeg's allocator. The
  // descriptor stays its owner's and must stay open until close or destruction.
  static HRESULT open(int fd, std::unique_ptr<DescriptorOutput>* out);
  explicit DescriptorOutput(int fd) : fd_(fd) {}
  DescriptorOutput(const DescriptorOutput&) = delete;
  DescriptorOutput& operator=(const DescriptorOutput&) = delete;
  // Writes out what is still buffered, so a file left unfinished holds everything written to it.
  ~DescriptorOutput();

  // For AVFormatContext::pb, with AVFMT_FLAG_CUSTOM_IO set; this object must outlive the context.
  AVIOContext* io() const { return io_; }
  int fd() const { return fd_; }
  // Writes out what is buffered; the first write error met so far, if any.
  HRESULT flush();
  // Flushes, then lets the descriptor go: any later write fails instead of reaching it, so its
  // owner may close it.
  HRESULT close();

 private:
  int fd_;
  AVIOContext* io_ = nullptr;
};

// Commits `file` (TemporaryOutput::commit) with the result as a code: the errno of a failed close
// or rename, or HRESULT_FILE_INVALID when its temporary name no longer names the file written.
HRESULT commit_output(TemporaryOutput& file);

}  // namespace alphacut::platform
