#pragma once
// Plugin folders for the plugin benchmarks: a root of each benchmark's own
// below the temporary folder, a data directory with its plugins folder, and a
// declarative plugin of many files in twenty folders whose bytes deflate about
// as well as program files do.

#include <fmt/format.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "support/bench_data_dir.hpp"

namespace halvane_bench {

// `<tmp>/halvane-<name>-bench-<pid>`; the benchmark removes it at its end.
inline std::filesystem::path bench_root(std::string_view name) {
  return std::filesystem::temp_directory_path() /
         fmt::format("halvane-{}-bench-{}", name, ::getpid());
}

// A data directory of its own with an empty plugins folder, removed at the end.
struct PluginDataDir {
  DataDir dir;
  std::filesystem::path root = dir.path();
  PluginDataDir() { std::filesystem::create_directories(root / "plugins"); }
};

inline std::string file_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>('a' + rng() % 16);
  return out;
}

// `files` files in all: `manifest` as plugin.json and the rest of `bytes` each.
inline void write_plugin_tree(const std::filesystem::path& dir, std::size_t files,
                              std::size_t bytes, std::string_view manifest) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "plugin.json") << manifest;
  for (std::size_t i = 0; i + 1 < files; ++i) {
    const auto f = dir / fmt::format("d{}", i % 20) / fmt::format("f{}.bin", i);
    std::filesystem::create_directories(f.parent_path());
    std::ofstream(f, std::ios::binary) << file_bytes(bytes, static_cast<unsigned>(i));
  }
}

}  // namespace halvane_bench
