// The time file_identity takes over one file: the length and the XXH3-128 hash of every byte, read
// in large blocks, as each piece run and the join compute it for the input.
//
// usage: bench_file_identity [--size MIB] [--file PATH] [--runs N]
// Without --file a file of --size MiB (default 2048) of varied bytes is written in the system's
// temporary folder and removed afterwards. The first run reads from disk or the page cache as the
// file happens to be; the others from the cache. Drop the caches between runs
// (echo 3 > /proc/sys/vm/drop_caches) to see the cold figure.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "split/file_identity.h"

namespace {

struct Options {
  uint64_t size_mib = 2048;
  std::string file;
  int runs = 3;
};

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--size") {
      options.size_mib = std::strtoull(value, nullptr, 10);
    } else if (name == "--file") {
      options.file = value;
    } else if (name == "--runs") {
      options.runs = std::atoi(value);
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && options.size_mib > 0 && options.runs > 0;
}

// A file of `mib` MiB whose bytes vary (a counter), so no layer can shortcut it.
bool write_file(const std::string& path, uint64_t mib) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block((size_t{1} << 20) / sizeof(uint64_t));
  uint64_t counter = 0;
  for (uint64_t m = 0; m < mib && out; ++m) {
    for (uint64_t& word : block) word = counter++ * 0x9E3779B97F4A7C15ULL;
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * sizeof(uint64_t)));
  }
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr, "usage: bench_file_identity [--size MIB] [--file PATH] [--runs N]\n");
    return 2;
  }
  const bool made = options.file.empty();
  if (made) {
    options.file = (std::filesystem::temp_directory_path() /
                    ("bench_file_identity-" + std::to_string(::getpid()) + ".bin"))
                       .string();
    if (!write_file(options.file, options.size_mib)) {
      std::fprintf(stderr, "cannot write %s\n", options.file.c_str());
      std::filesystem::remove(options.file);
      return 1;
    }
  }
  const double mib = static_cast<double>(std::filesystem::file_size(options.file)) / (1 << 20);
  int status = 0;
  for (int run = 1; run <= options.runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const auto identity = alphacut::file_identity(options.file);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!identity) {
      std::fprintf(stderr, "%s\n", identity.error().joined().c_str());
      status = 1;
      break;
    }
    std::printf("run %d: %.0f MiB in %.3f s, %.0f MiB/s (%s)\n", run, mib, seconds, mib / seconds,
                identity->c_str());
  }
  if (made) std::filesystem::remove(options.file);
  return status;
}
