// Runs the micro-benchmarks under the allocator setting alphacut's entry makes (large blocks kept
// in the heap), so frame-sized buffers cost what they cost in the program.
#include <benchmark/benchmark.h>

#include "base/large_blocks.h"

int main(int argc, char** argv) {
  alphacut::keep_large_heap_blocks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
