// How many physical cores this process may run on: the count the runtime's default thread pool
// means to use, worked out here because the runtime's own detection sees a single core on some
// virtual machines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/pipeline_topology.h"

namespace alphacut {

// The number of distinct (package, core) pairs among the logical CPUs `cpus`, read from
// `{cpu_root}/cpuN/topology/{physical_package_id,core_id}`. A CPU whose topology cannot be read
// counts as a core of its own. Never fails; 0 only for an empty list.
uint32_t count_physical_cores(std::span<const uint32_t> cpus,
                              const std::filesystem::path& cpu_root);

// The model's intra-op threads on `physical_cores` cores beside the decoding and encoding of
// frames of `frame_pixels` pixels (0: not known). From kCoresToLeaveOneFree up one core is left to
// the threads that decode and encode beside the model run; frames larger than kOneSideCorePixels
// take more than that core can give (decoding, colour conversion and encoding grow with the
// pixels, the network's time does not), so from kCoresToLeaveTwoFree up they get a second. The
// model's threads wait for each other at every operator, so a codec thread that takes a core from
// one of them stalls them all; a core of their own costs the model less than that
// (bench/README.md has the figures). The thresholds are in base/pipeline_topology.h.
uint32_t model_threads(uint32_t physical_cores, uint64_t frame_pixels = 0);

// The model's intra-op threads on the `cores` cores this engine may use, for each way the cut
// network runs: `single` for one session (model_threads), or the two stages of a staged run, its
// encoder (which runs a frame ahead) and its decoder, `encoder` 0 below kMinCoresForTwoStages
// cores. The encoder is the smaller part: one thread of its own, beside the decoder's
// model_threads, lets it keep a frame ahead (bench/README.md says how to measure it).
struct ModelThreadPlan {
  uint32_t single = 0;
  uint32_t encoder = 0;
  uint32_t decoder = 0;
};
ModelThreadPlan model_thread_plan(uint32_t cores, uint64_t frame_pixels = 0);

// The physical cores in this process's CPU affinity, topology read from the system's CPU tree;
// 0 when the affinity cannot be queried.
uint32_t available_physical_cores();

}  // namespace alphacut
