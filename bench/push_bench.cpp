// A push precheck's local half: packing a 500-screen project with 10,000
// tags (export_package) and prechecking that package on the receiving data
// directory (precheck_upload), in one process without network or signatures.
// bench/push_compare.sh measures the same project pushed between two running
// programs against this figure. `--seed=<data dir>` only writes the project.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "core/fs/read_file.hpp"
#include "server/backup/export_package.hpp"
#include "server/backup/precheck.hpp"
#include "support/bench_data_dir.hpp"
#include "support/pump_screens.hpp"

namespace {

namespace fs = std::filesystem;
namespace hb = halvane::backup;

constexpr std::size_t kScreens = 500;
constexpr std::size_t kUnits = 5;
constexpr std::size_t kPoints = 4;  // 500 × 5 × 4 = 10,000 tags

std::string tag_name(std::size_t n) { return fmt::format("T{:05}", n); }

void seed_project(const fs::path& data) {
  halvane_bench::write_pump_screens(data, kScreens, kUnits, kPoints, tag_name);
  std::string tags = "[";
  for (std::size_t n = 0; n < kScreens * kUnits * kPoints; ++n) {
    if (n) tags += ",";
    tags += fmt::format(R"({{"name":"{}","unit":"℃","description":"测点 {}"}})", tag_name(n), n);
  }
  tags += "]";
  std::ofstream(data / "project" / "tags.json", std::ios::binary) << tags << "\n";
  std::ofstream(data / "project" / "collect.json", std::ios::binary)
      << R"({"mode":"sim","poll_interval_ms":60000})" << "\n";
}

void BM_ExportAndLocalPrecheck(benchmark::State& state) {
  halvane_bench::DataDir sender;
  halvane_bench::DataDir receiver;
  seed_project(sender.path());
  fs::create_directories(receiver.path() / "project");
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto package = hb::export_package(sender.path(), false);
    if (!package) {
      state.SkipWithError(package.error().joined().c_str());
      return;
    }
    auto read = quarn_core::fs::read_whole_file(*package);
    fs::remove(*package);
    if (!read) {
      state.SkipWithError(read.error().joined().c_str());
      return;
    }
    bytes = read->size();
    auto meta = hb::precheck_upload(receiver.path(), *read, "bench 下发", true);
    if (!meta) {
      state.SkipWithError(meta.error().joined().c_str());
      return;
    }
    benchmark::DoNotOptimize(meta->token);
  }
  state.counters["package_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ExportAndLocalPrecheck)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kSeed = "--seed=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kSeed)) {
      const fs::path data(arg.substr(kSeed.size()));
      fs::create_directories(data / "project");
      seed_project(data);
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
