/*
 * Counts the physical cores behind the calling thread's CPU affinity and, separately, turns a core
 * count into thread counts for the model. available_physical_cores joins the affinity query to the
 * topology count, while the two planning functions work only on their arguments and shared
 * thresholds.
 */
#include "engine/onnx/physical_cores.h"

#include <sched.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace alphacut {
namespace {

// The decimal in a topology file (a package id may read -1), or nothing when it is missing or
// unreadable.
std::optional<int64_t> read_id(const std::filesystem::path& file) {
  std::ifstream in(file);
  int64_t value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

std::vector<uint32_t> affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread. The call also fails when the kernel's CPU mask is wider than
  // cpu_set_t; the empty list then counts as 0 cores.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return {};
  std::vector<uint32_t> cpus;
  for (uint32_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

}  // namespace

uint32_t count_physical_cores(std::span<const uint32_t> cpus,
                              const std::filesystem::path& cpu_root) {
  // Core ids can repeat across packages, so the key needs both. Two hyperthreads that both read
  // package 0, core 0 add one entry.
  std::set<std::pair<int64_t, int64_t>> cores;
  uint32_t unknown = 0;
  for (uint32_t cpu : cpus) {
    const auto topology = cpu_root / ("cpu" + std::to_string(cpu)) / "topology";
    const auto package = read_id(topology / "physical_package_id");
    const auto core = read_id(topology / "core_id");
    if (package && core) {
      cores.emplace(*package, *core);
    } else {
      ++unknown;
    }
  }
  return static_cast<uint32_t>(cores.size()) + unknown;
}

uint32_t model_threads(uint32_t physical_cores, uint64_t frame_pixels) {
  // An unknown size (0) never passes the pixel test, so it leaves at most one core free.
  if (physical_cores >= kCoresToLeaveTwoFree && frame_pixels > kOneSideCorePixels) {
    return physical_cores - 2;
  }
  return physical_cores >= kCoresToLeaveOneFree ? physical_cores - 1 : physical_cores;
}

ModelThreadPlan model_thread_plan(uint32_t cores, uint64_t frame_pixels) {
  ModelThreadPlan plan;
  plan.single = model_threads(cores, frame_pixels);
  // Both stages together never exceed `cores` threads: one encoder thread plus at most cores - 1.
  if (cores >= kMinCoresForTwoStages) {
    plan.encoder = 1;
    // Below kCoresToLeaveOneFree the single session takes every core; the encoder's is one of them.
    plan.decoder = cores < kCoresToLeaveOneFree ? cores - 1 : plan.single;
  }
  return plan;
}

uint32_t available_physical_cores() {
  const std::vector<uint32_t> cpus = affinity_cpus();
  return count_physical_cores(cpus, "/sys/devices/system/cpu");
}

}  // namespace alphacut
