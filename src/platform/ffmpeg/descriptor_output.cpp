/*
 * Lets a muxer write to an already open descriptor. FFmpeg collects bytes in a buffer and calls
 * write_all and seek, which fetch the descriptor from the DescriptorOutput on each call. That is
 * why close() can cut off later writes just by replacing the stored number.
 */
#include "platform/ffmpeg/descriptor_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

extern "C" {
#include <libavutil/mem.h>
}

namespace alphacut::platform {
namespace {

// FFmpeg's own output files use buffers of this size.
constexpr int kBufferSize = 32768;

#if LIBAVFORMAT_VERSION_MAJOR >= 61
using WrittenBytes = const uint8_t*;
#else
using WrittenBytes = uint8_t*;
#endif

int write_all(void* opaque, WrittenBytes data, int size) {
  const int fd = static_cast<const DescriptorOutput*>(opaque)->fd();
  int done = 0;
  while (done < size) {
    // A write may take fewer bytes than asked: if 20000 of 32768 are taken, the next turn asks for
    // the remaining 12768.
    const ssize_t written = ::write(fd, data + done, static_cast<size_t>(size - done));
    if (written < 0) {
      if (errno == EINTR) continue;
      return AVERROR(errno);
    }
    done += static_cast<int>(written);
  }
  return size;
}

int64_t seek(void* opaque, int64_t offset, int whence) {
  const int fd = static_cast<const DescriptorOutput*>(opaque)->fd();
  // This whence value asks for the file size, and the position must stay where it is.
  if (whence == AVSEEK_SIZE) {
    struct stat file {};
    return ::fstat(fd, &file) == 0 ? file.st_size : AVERROR(errno);
  }
  const off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

}  // namespace

HRESULT DescriptorOutput::open(int fd, std::unique_ptr<DescriptorOutput>* out) {
  auto output = std::make_unique<DescriptorOutput>(fd);
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
  if (buffer == nullptr) return E_OUTOFMEMORY;
  // The context keeps the raw object pointer, which stays valid because moving the unique_ptr does
  // not move the object.
  output->io_ = avio_alloc_context(buffer, kBufferSize, 1, output.get(), nullptr, write_all, seek);
  if (output->io_ == nullptr) {
    av_free(buffer);
    return E_OUTOFMEMORY;
  }
  *out = std::move(output);
  return S_OK;
}

DescriptorOutput::~DescriptorOutput() {
  if (io_ == nullptr) return;
  if (fd_ >= 0) avio_flush(io_);
  // Freeing the context does not free its buffer. FFmpeg may also have replaced the buffer since
  // open(), so the current pointer is the one to free.
  av_freep(&io_->buffer);
  avio_context_free(&io_);
}

HRESULT DescriptorOutput::flush() {
  avio_flush(io_);
  return io_->error < 0 ? hresult_from_averror(io_->error) : S_OK;
}

HRESULT DescriptorOutput::close() {
  const HRESULT flushed = flush();
  // Must follow the flush, which still needs the descriptor. The destructor also skips its flush
  // once this is negative.
  fd_ = -1;
  return flushed;
}

HRESULT commit_output(TemporaryOutput& file) {
  const auto committed = file.commit();
  if (committed) return S_OK;
  if (committed.error().step == TemporaryOutput::CommitError::Step::Ownership) {
    return HRESULT_FILE_INVALID;
  }
  return hresult_from_errno(committed.error().error);
}

}  // namespace alphacut::platform
