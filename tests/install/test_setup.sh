# Shared by the install and package tests: reads SOURCE_DIR BUILD_DIR WORK_DIR into source_dir,
# build_dir and work (emptied first, then absolute), and defines fail. Sourced, not run.
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
work=$3

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
