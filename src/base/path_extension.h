// The one rule for a path's extension, shared by the driver's check, the decoder's box reading and
// the encoder's output check.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace alphacut {

// The extension of `path`'s last component with its ASCII letters lower-cased (other characters
// stay as they are): the part after the last full stop. The last component is what follows the
// last slash or backslash, trailing separators ignored (so "out.mp4/" has "mp4"). Empty for a
// component that ends in a full stop; absent for one without a full stop, one that begins with its
// only full stop (".mp4"), "..", and an extension that is not valid UTF-8.
std::optional<std::string> path_extension(std::string_view path);

}  // namespace alphacut
