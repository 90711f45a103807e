# FFmpeg's libraries from the system, through pkg-config. Only the platform layer links them.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libswresample
  libavutil)

# The XXH3 hash that identifies a split run's input by its whole content (libxxhash-dev).
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
