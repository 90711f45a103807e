// Physical core counting over fake CPU topology trees: hyperthread siblings, several packages, an
// affinity subset and CPUs whose topology is missing or unreadable.
#include "engine/onnx/physical_cores.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace alphacut {
namespace {

namespace fs = std::filesystem;

// What one fake cpuN/topology holds; an absent value leaves its file out.
struct FakeCpu {
  std::optional<std::string> package;
  std::optional<std::string> core;
};

struct CoreCase {
  const char* name;
  std::vector<FakeCpu> tree;   // cpu0, cpu1, ... in the fake tree
  std::vector<uint32_t> cpus;  // the affinity set counted
  uint32_t expected;
};

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text << "\n";
}

fs::path make_tree(const std::string& name, const std::vector<FakeCpu>& cpus) {
  const fs::path root = fs::path(::testing::TempDir()) / ("physical_cores_" + name);
  fs::remove_all(root);
  for (size_t i = 0; i < cpus.size(); ++i) {
    const fs::path topology = root / ("cpu" + std::to_string(i)) / "topology";
    fs::create_directories(topology);
    if (cpus[i].package) write_file(topology / "physical_package_id", *cpus[i].package);
    if (cpus[i].core) write_file(topology / "core_id", *cpus[i].core);
  }
  return root;
}

FakeCpu cpu(const char* package, const char* core) {
  return {package, core};
}

class PhysicalCores : public ::testing::TestWithParam<CoreCase> {};

TEST_P(PhysicalCores, CountsDistinctPackageCorePairs) {
  const CoreCase& c = GetParam();
  const fs::path root = make_tree(c.name, c.tree);
  EXPECT_EQ(count_physical_cores(c.cpus, root), c.expected);
}

const FakeCpu kNoFiles{};

INSTANTIATE_TEST_SUITE_P(
    Trees, PhysicalCores,
    ::testing::Values(
        CoreCase{"one_thread_per_core",
                 {cpu("0", "0"), cpu("0", "1"), cpu("0", "2"), cpu("0", "3")},
                 {0, 1, 2, 3},
                 4},
        // Siblings share a core id: cpu0/cpu2 and cpu1/cpu3.
        CoreCase{"hyperthread_siblings",
                 {cpu("0", "0"), cpu("0", "1"), cpu("0", "0"), cpu("0", "1")},
                 {0, 1, 2, 3},
                 2},
        // Core ids restart in each package; the package tells them apart.
        CoreCase{"two_packages",
                 {cpu("0", "0"), cpu("0", "1"), cpu("1", "0"), cpu("1", "1")},
                 {0, 1, 2, 3},
                 4},
        // Only the CPUs in the affinity set count.
        CoreCase{"affinity_subset_of_siblings",
                 {cpu("0", "0"), cpu("0", "1"), cpu("0", "0"), cpu("0", "1")},
                 {0, 2},
                 1},
        CoreCase{"affinity_skips_cpus", {cpu("0", "0"), cpu("0", "1"), cpu("0", "2")}, {2}, 1},
        // Unknown topology: each such CPU is a core of its own, never merged with a known one.
        CoreCase{"missing_topology", {kNoFiles, kNoFiles, cpu("0", "0")}, {0, 1, 2}, 3},
        CoreCase{"cpu_outside_the_tree", {cpu("0", "0")}, {0, 5, 6}, 3},
        CoreCase{"core_id_only", {FakeCpu{std::nullopt, "0"}, cpu("0", "0")}, {0, 1}, 2},
        CoreCase{"unreadable_id", {cpu("0", "x"), cpu("0", "x")}, {0, 1}, 2},
        // Some platforms report no package as -1.
        CoreCase{
            "package_minus_one", {cpu("-1", "0"), cpu("-1", "0"), cpu("-1", "1")}, {0, 1, 2}, 2},
        CoreCase{"empty_affinity", {cpu("0", "0")}, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelThreads, CoresAreLeftToTheCodecsByCoreCountAndFrameSize) {
  constexpr uint64_t kUnknown = 0;
  constexpr uint64_t kFullHd = 1920 * 1080;
  constexpr uint64_t kFullHdPadded = 1920 * 1088;
  constexpr uint64_t kPortrait4K = 2160 * 3840;
  struct Case {
    uint32_t cores;
    uint64_t pixels;
    uint32_t threads;
  };
  const Case cases[] = {{1, kUnknown, 1},    {2, kUnknown, 2},      {3, kUnknown, 3},
                        {4, kUnknown, 3},    {8, kUnknown, 7},      {64, kUnknown, 63},
                        {8, kFullHd, 7},     {8, kFullHdPadded, 7}, {4, kPortrait4K, 3},
                        {7, kPortrait4K, 6}, {8, kPortrait4K, 6},   {64, kPortrait4K, 62},
                        {2, kPortrait4K, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(model_threads(c.cores, c.pixels), c.threads) << c.cores << " cores, " << c.pixels;
  }
}

// Below four cores the model runs in one session; from four the encoder gets one thread of its own
// and the decoder what one session would get.
TEST(ModelThreadPlan, StagesFromFourCores) {
  constexpr uint64_t kPortrait4K = 2160 * 3840;
  struct Case {
    uint32_t cores;
    uint64_t pixels;
    ModelThreadPlan plan;
  };
  const Case cases[] = {{0, 0, {0, 0, 0}},           {1, 0, {1, 0, 0}},   {2, 0, {2, 0, 0}},
                        {3, 0, {3, 0, 0}},           {4, 0, {3, 1, 3}},   {8, 0, {7, 1, 7}},
                        {8, kPortrait4K, {6, 1, 6}}, {64, 0, {63, 1, 63}}};
  for (const Case& c : cases) {
    const ModelThreadPlan plan = model_thread_plan(c.cores, c.pixels);
    EXPECT_EQ(plan.single, c.plan.single) << c.cores << " cores, " << c.pixels;
    EXPECT_EQ(plan.encoder, c.plan.encoder) << c.cores << " cores, " << c.pixels;
    EXPECT_EQ(plan.decoder, c.plan.decoder) << c.cores << " cores, " << c.pixels;
  }
}

// This machine: at least one core, never more than the CPUs the process may use.
TEST(AvailablePhysicalCores, BetweenOneAndTheAffinityCount) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const uint32_t cores = available_physical_cores();
  EXPECT_GE(cores, 1u);
  EXPECT_LE(cores, static_cast<uint32_t>(CPU_COUNT(&set)));
}

}  // namespace
}  // namespace alphacut
