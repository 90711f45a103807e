// The one rule for a path's extension and the one table of what each extension means, shared by
// the command line, the driver's check, the decoder's box reading, the encoder's output check and
// both writers.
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

// The container formats behind the extensions the program knows.
enum class MediaContainer {
  Mp4,        // ISO base media file (.mp4, .m4v)
  QuickTime,  // .mov, whose boxes are read as an MP4's
  WebM,
  Matroska,  // .mkv, read only with --allow-matroska
};

// Whether `path` names something that exists (the one input-existence rule). A path with an
// embedded NUL names nothing: the system call would see a shorter one.
bool path_exists(const std::string& path);

// What an extension means to the program: one row per extension it knows.
struct MediaExtension {
  std::string_view extension;  // lower case, without the full stop
  MediaContainer container;
  bool video_input;       // a video the program reads (the driver's input check)
  bool mask_output;       // a file a mask video is written into
  bool cutout_output;     // a file a cutout is written into
  bool composite_output;  // a file a composite is written into
};

inline constexpr MediaExtension kMediaExtensions[] = {
    {"mp4", MediaContainer::Mp4, true, true, false, true},
    {"m4v", MediaContainer::Mp4, false, false, false, false},
    {"mov", MediaContainer::QuickTime, true, false, true, false},
    {"webm", MediaContainer::WebM, false, false, true, false},
    {"mkv", MediaContainer::Matroska, false, false, false, false},
};

// The row of kMediaExtensions for `path`'s extension (as path_extension finds it), or null for an
// extension the table does not know and a path without one.
const MediaExtension* media_extension(std::string_view path);

// Whether `path`'s extension names a Matroska or WebM file (.mkv, .webm): an input the program
// reads only when asked to with --allow-matroska.
bool is_matroska_path(std::string_view path);

}  // namespace alphacut
