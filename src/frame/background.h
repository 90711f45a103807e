// What a composite is laid over, as the command line names it: a plain colour, or a picture file.
#pragma once

#include <cstdint>
#include <string>

namespace alphacut {

struct BackgroundChoice {
  uint8_t red = 0x00, green = 0xFF, blue = 0x00;  // green unless another colour is named
  std::string image;  // a PNG or JPEG file, the path as typed; empty: the colour
};

}  // namespace alphacut
