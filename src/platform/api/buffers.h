// Media buffers and samples: contiguous memory buffers, the 2-D buffer interfaces, and samples that
// carry buffers with a time and a duration (100-ns units).
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "platform/api/attributes.h"
#include "platform/api/picture_bytes.h"

namespace alphacut::platform {

// The buffer interfaces derive virtually, so that one object can offer several of them.
class IMFMediaBuffer : public virtual IUnknown {
 public:
  // Locks the bytes for access; every successful Lock is paired with one Unlock.
  virtual HRESULT Lock(BYTE** data, DWORD* max_length, DWORD* current_length) = 0;
  virtual HRESULT Unlock() = 0;
  virtual HRESULT GetCurrentLength(DWORD* length) const = 0;
  virtual HRESULT SetCurrentLength(DWORD length) = 0;
  virtual HRESULT GetMaxLength(DWORD* length) const = 0;
};

enum MF2DBuffer_LockFlags : DWORD { MF2DBuffer_LockFlags_Read = 1, MF2DBuffer_LockFlags_Write = 2 };

// A buffer that knows its picture's row layout. A negative pitch means the rows are stored
// bottom-up, scanline 0 (the top row) being the last stored row.
class IMF2DBuffer : public virtual IUnknown {
 public:
  virtual HRESULT Lock2D(BYTE** scanline0, LONG* pitch) = 0;
  virtual HRESULT Unlock2D() = 0;
  virtual HRESULT GetScanline0AndPitch(BYTE** scanline0, LONG* pitch) = 0;
};

class IMF2DBuffer2 : public IMF2DBuffer {
 public:
  virtual HRESULT Lock2DSize(MF2DBuffer_LockFlags flags, BYTE** scanline0, LONG* pitch,
                             BYTE** buffer_start, DWORD* buffer_length) = 0;
};

// A plain contiguous buffer in memory.
// The bookkeeping every memory buffer of this layer shares: its lengths and its locks. What a lock
// hands out is the derived buffer's.
class CountedBuffer : public IMFMediaBuffer {
 public:
  HRESULT Lock(BYTE** data, DWORD* max_length, DWORD* current_length) override;
  HRESULT Unlock() override;
  HRESULT GetCurrentLength(DWORD* length) const override;
  HRESULT SetCurrentLength(DWORD length) override;
  HRESULT GetMaxLength(DWORD* length) const override;
  DWORD max_length() const { return max_length_; }

 protected:
  CountedBuffer(DWORD max_length, DWORD current_length)
      : max_length_(max_length), current_length_(std::min(current_length, max_length)) {}
  // The max_length() bytes a lock hands out.
  virtual BYTE* locked_bytes() = 0;

 private:
  DWORD max_length_ = 0;
  DWORD current_length_ = 0;
  int locks_ = 0;
};

class MemoryBuffer : public CountedBuffer {
 public:
  // Room for `max_length` bytes. As with the platform's own buffers the bytes start undefined: they
  // are the writer's to fill, so no time goes into clearing frame-sized buffers (the encoder asks
  // for one per output request), and nothing is allocated before the first use. The codecs may
  // read past what they are given, so the storage has kLibrarySpareBytes more, cleared.
  explicit MemoryBuffer(DWORD max_length) : CountedBuffer(max_length, 0) {}
  // A buffer that already holds `bytes`, all of them current.
  explicit MemoryBuffer(PictureBytes bytes)
      : CountedBuffer(static_cast<DWORD>(bytes.size()), static_cast<DWORD>(bytes.size())),
        held_(std::move(bytes)) {}
  // A buffer that holds `bytes`, the first `current_length` of them current (the rest are spare).
  MemoryBuffer(PictureBytes bytes, DWORD current_length)
      : CountedBuffer(static_cast<DWORD>(bytes.size()), current_length), held_(std::move(bytes)) {}
  // The max_length() stored bytes (for the layer's own consumers).
  BYTE* storage();

 protected:
  BYTE* locked_bytes() override { return storage(); }

 private:
  PictureBytes held_;  // bytes handed over whole, or room made on first use
};

HRESULT MFCreateMemoryBuffer(DWORD max_length, ComPtr<IMFMediaBuffer>* buffer);

// A buffer over memory it does not own: `owner` keeps the bytes alive, and the buffer keeps the
// owner until it is released (a reader holds it, and its lock, for as long as it reads).
class WrappedMemoryBuffer final : public CountedBuffer {
 public:
  WrappedMemoryBuffer(BYTE* data, DWORD max_length, std::shared_ptr<const void> owner)
      : CountedBuffer(max_length, 0), data_(data), owner_(std::move(owner)) {}

 protected:
  BYTE* locked_bytes() override { return data_; }

 private:
  BYTE* data_;
  std::shared_ptr<const void> owner_;
};

// A memory buffer of `max_length` bytes at `data`, none current yet, kept alive by `owner`: the
// platform's buffer creation (its fault point is MFCreateMemoryBuffer's), without the allocation.
HRESULT create_wrapped_memory_buffer(BYTE* data, DWORD max_length,
                                     std::shared_ptr<const void> owner,
                                     ComPtr<IMFMediaBuffer>* buffer);

class IMFSample : public IMFAttributes {
 public:
  HRESULT SetSampleTime(LONGLONG time);
  HRESULT GetSampleTime(LONGLONG* time) const;
  HRESULT SetSampleDuration(LONGLONG duration);
  HRESULT GetSampleDuration(LONGLONG* duration) const;
  HRESULT AddBuffer(const ComPtr<IMFMediaBuffer>& buffer);
  HRESULT GetBufferCount(DWORD* count) const;
  HRESULT GetBufferByIndex(DWORD index, ComPtr<IMFMediaBuffer>* buffer) const;
  // One buffer holding all of the sample's bytes: the only buffer itself, or a joined copy.
  HRESULT ConvertToContiguousBuffer(ComPtr<IMFMediaBuffer>* buffer);

 private:
  std::vector<ComPtr<IMFMediaBuffer>> buffers_;
  std::optional<LONGLONG> time_;
  std::optional<LONGLONG> duration_;
};

HRESULT MFCreateSample(ComPtr<IMFSample>* sample);

}  // namespace alphacut::platform
