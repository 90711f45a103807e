// A plane at the model's working size scaled bilinearly to the frame's size, one row at a time:
// columns first, (a[i1] - a[i0]) * frac + a[i0], then rows the same way, each step rounded on its
// own. The mask and the cutout and composite packings read their planes through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame/cutout_frame.h"
#include "frame/sample_map.h"

namespace alphacut {

// A dense row-major plane of `height` x `width` values of `element` (F16 as bit patterns).
struct PlaneView {
  const void* values = nullptr;
  PlaneElement element = PlaneElement::F32;
  uint64_t height = 0;
  uint64_t width = 0;
};

// Channel `channel` of `planes`.
PlaneView plane_of(const ModelPlanes& planes, uint64_t channel);

// The taps that scale a plane to `width` x `height`: worked out once per picture and shared by
// every scaler (and row band) that reads a plane of that size.
class PlaneScaleMap {
 public:
  PlaneScaleMap(uint64_t plane_width, uint64_t plane_height, uint32_t width, uint32_t height);

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  bool same_size() const { return same_size_; }

 private:
  friend class PlaneScaler;
  uint32_t width_;
  uint32_t height_;
  bool same_size_;
  // Tap x reads columns x and min(x + 1, w - 1): a row is read with contiguous loads.
  bool column_identity_ = true;
  std::vector<uint64_t> i0_, i1_;
  std::vector<float> frac_;
  std::vector<SampleTap> rows_;
};

// What a scaler does with a plane of the frame's size, where every fraction is 0 and the arithmetic
// gives finite values back unchanged. Read: rows as they are, so a NaN stays in its pixel (the
// cutout clamps it to 0 there). Interpolate: the arithmetic all the same, so a NaN also reaches
// its neighbours and a difference of two huge neighbours overflows to NaN (the mask, which fails on
// a non-finite value, reports both).
enum class SameSizeRows { Read, Interpolate };

// Rows of one plane scaled by `map`, with the two most recent column-interpolated source rows kept:
// neighbouring output rows mostly read the pair of source rows the previous one read. One scaler
// per thread; the plane and the map must outlive it.
class PlaneScaler {
 public:
  PlaneScaler(const PlaneView& plane, const PlaneScaleMap& map,
              SameSizeRows same_size = SameSizeRows::Read);
  PlaneScaler(const PlaneScaler&) = delete;
  PlaneScaler& operator=(const PlaneScaler&) = delete;

  // Row `y` of the scaled plane, map.width() values, valid until the next call.
  const float* row(uint32_t y);

 private:
  const float* source_row(uint64_t y);
  // The column-interpolated source row, never evicting the row at `keep`.
  const float* interpolated(uint64_t source_row, const float* keep);

  struct Slot {
    std::vector<float> values;
    uint64_t index = 0;
    bool valid = false;
  };
  PlaneView plane_;
  const PlaneScaleMap& map_;
  bool direct_;              // rows read as they are
  std::vector<float> wide_;  // one F16 or U16 source row widened
  Slot slots_[2];
  int next_ = 0;
  std::vector<float> out_;
};

}  // namespace alphacut
