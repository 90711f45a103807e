// FFmpeg's output I/O over a file the caller opened: the muxer writes and seeks through the
// descriptor, so nothing reopens the file by its name. Private to the platform layer.
#pragma once

#include <memory>

#include "base/unique_fd.h"
#include "platform/ffmpeg_handles.h"

namespace alphacut::platform {

class DescriptorOutput {
 public:
  // I/O over `fd` (open for writing, seekable), with a buffer from FFmpeg's allocator.
  static HRESULT open(UniqueFd fd, std::unique_ptr<DescriptorOutput>* out);
  explicit DescriptorOutput(UniqueFd fd) : fd_(std::move(fd)) {}
  DescriptorOutput(const DescriptorOutput&) = delete;
  DescriptorOutput& operator=(const DescriptorOutput&) = delete;
  // Writes out what is still buffered, so a file left unfinished holds everything written to it.
  ~DescriptorOutput();

  // For AVFormatContext::pb, with AVFMT_FLAG_CUSTOM_IO set; this object must outlive the context.
  AVIOContext* io() const { return io_; }
  int fd() const { return fd_.get(); }
  // Writes out what is buffered; the first write error met so far, if any.
  HRESULT flush();
  // Flushes, then closes the file, reporting what closing reports too (a delayed write error);
  // nothing can be written afterwards.
  HRESULT close();

 private:
  UniqueFd fd_;
  AVIOContext* io_ = nullptr;
};

}  // namespace alphacut::platform
