/*
 * Hands out one decoded picture through the 2-D buffer calls. Each gives a direct pointer to
 * scanline 0 and the same reported pitch, with no copying. Locking does no more than raise a
 * counter, shared by both lock calls, that Unlock2D lowers.
 */
#include "platform/read/decoded_buffer.h"

#include "platform/faults/fault_points.h"

namespace alphacut::platform {

DecodedBuffer::DecodedBuffer(PictureBytes bytes, DWORD length, DWORD stride, DWORD height,
                             bool top_down, LONG reported_pitch)
    : MemoryBuffer(std::move(bytes), length),
      stride_(stride),
      height_(height),
      top_down_(top_down),
      reported_pitch_(reported_pitch) {}

// Scanline 0 is the top row of the picture, which bottom-up storage keeps last: with 1080 rows of
// 7680 bytes it starts at 7680 * 1079 = 8286720. A height of zero returns the start, because
// height_ - 1 would wrap around.
BYTE* DecodedBuffer::scanline0() {
  BYTE* start = storage();
  if (top_down_ || height_ == 0) return start;
  return start + static_cast<size_t>(stride_) * (height_ - 1);
}

HRESULT DecodedBuffer::GetScanline0AndPitch(BYTE** scanline0_out, LONG* pitch) {
  if (scanline0_out == nullptr || pitch == nullptr) return E_POINTER;
  AC_PLATFORM_FAULT("IMF2DBuffer::GetScanline0AndPitch");
  *scanline0_out = scanline0();
  *pitch = reported_pitch_;
  return S_OK;
}

HRESULT DecodedBuffer::Lock2D(BYTE** scanline0_out, LONG* pitch) {
  if (scanline0_out == nullptr || pitch == nullptr) return E_POINTER;
  AC_PLATFORM_FAULT("IMF2DBuffer::Lock2D");
  *scanline0_out = scanline0();
  *pitch = reported_pitch_;
  ++locks_2d_;
  return S_OK;
}

HRESULT DecodedBuffer::Unlock2D() {
  AC_PLATFORM_FAULT("IMF2DBuffer::Unlock2D");
  // An unlock without a matching lock is refused, so the count cannot go below zero.
  if (locks_2d_ == 0) return MF_E_INVALIDREQUEST;
  --locks_2d_;
  return S_OK;
}

HRESULT DecodedBuffer::Lock2DSize(MF2DBuffer_LockFlags flags, BYTE** scanline0_out, LONG* pitch,
                                  BYTE** buffer_start, DWORD* buffer_length) {
  if (scanline0_out == nullptr || pitch == nullptr || buffer_start == nullptr ||
      buffer_length == nullptr) {
    return E_POINTER;
  }
  AC_PLATFORM_FAULT("IMF2DBuffer2::Lock2DSize");
  // At least one of the read and write bits is required, but which one makes no difference to the
  // memory handed out.
  if ((flags & (MF2DBuffer_LockFlags_Read | MF2DBuffer_LockFlags_Write)) == 0) return E_INVALIDARG;
  *scanline0_out = scanline0();
  *pitch = reported_pitch_;
  *buffer_start = storage();
  *buffer_length = max_length();
  ++locks_2d_;
  return S_OK;
}

}  // namespace alphacut::platform
