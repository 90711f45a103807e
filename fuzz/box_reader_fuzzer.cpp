// Feeds arbitrary bytes as a file to the MP4 box reader: it must never crash, hang or allocate
// from declared counts, and what it returns must be self-consistent.
#include <cstdint>
#include <string>

#include "decoder/container_timing.h"
#include "fuzz_support.h"

namespace {

alphacut::fuzz::MemoryFile& scratch() {
  static alphacut::fuzz::MemoryFile file("box_reader_fuzzer");
  return file;
}

void check(bool condition, const char* what) {
  alphacut::fuzz::require(condition, "inconsistent container timing", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  scratch().assign(data, size);
  auto timing = alphacut::read_container_timing(scratch().path());
  if (!timing) {
    check(!timing.error().message().empty(), "empty error message");
    return 0;
  }
  if (timing->timescale) check(*timing->timescale != 0, "zero timescale");
  if (timing->duration) {
    check(timing->timescale.has_value(), "duration without timescale");
    check(timing->duration->timescale() > 0, "duration timescale not positive");
    check(static_cast<uint32_t>(timing->duration->timescale()) == *timing->timescale,
          "duration on another timescale");
    check(timing->duration->ticks() > 0, "duration not positive");
  }
  if (timing->rotation) check(static_cast<int>(*timing->rotation) <= 3, "rotation out of range");
  return 0;
}
