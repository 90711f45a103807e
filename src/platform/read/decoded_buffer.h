// The buffer a source reader sample carries: one decoded 32-bit RGB picture in system memory with a
// known row pitch, offered as a plain media buffer and through the 2-D buffer interfaces.
#pragma once

#include <vector>

#include "platform/api/buffers.h"

namespace alphacut::platform {

class DecodedBuffer final : public MemoryBuffer, public IMF2DBuffer2 {
 public:
  // `bytes` holds `height` rows of `stride` bytes (plus any trailing bytes), the first `length` of
  // them current; the first stored row is the top row when `top_down`, the bottom row otherwise.
  // `reported_pitch` is what the 2-D calls report (normally the true signed pitch).
  DecodedBuffer(PictureBytes bytes, DWORD length, DWORD stride, DWORD height, bool top_down,
                LONG reported_pitch);

  // System memory is always addressable, so scanline 0 is available without a 2-D lock.
  HRESULT GetScanline0AndPitch(BYTE** scanline0, LONG* pitch) override;
  HRESULT Lock2D(BYTE** scanline0, LONG* pitch) override;
  HRESULT Unlock2D() override;
  HRESULT Lock2DSize(MF2DBuffer_LockFlags flags, BYTE** scanline0, LONG* pitch, BYTE** buffer_start,
                     DWORD* buffer_length) override;

 private:
  BYTE* scanline0();

  DWORD stride_;
  DWORD height_;
  bool top_down_;
  LONG reported_pitch_;
  int locks_2d_ = 0;
};

}  // namespace alphacut::platform
