// A push precheck's local half: packing a 500-screen project with 10,000
// tags (export_package) and prechecking that package on the receiving data
// directory (precheck_upload), in one process without network or signatures.
// bench/push_compare.sh measures the same project pushed between two running
// programs against this figure. `--seed=<data dir>` only writes the project;
// `--rounds` times one round per line of input (see serve_rounds).

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "core/fs/read_file.hpp"
#include "server/backup/export_package.hpp"
#include "server/backup/pending_imports.hpp"
#include "server/backup/precheck.hpp"
#include "support/bench_data_dir.hpp"
#include "support/pump_screens.hpp"
#include "support/smoke.hpp"

namespace {

namespace fs = std::filesystem;
namespace hb = halvane::backup;

const std::size_t kScreens = halvane_bench::sized<std::size_t>(500, 20);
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

// One export of `sender` and one precheck of its package on `receiver`; the
// package's size in bytes, or the failure's text.
std::expected<std::size_t, std::string> export_and_precheck(const fs::path& sender,
                                                            const fs::path& receiver) {
  auto package = hb::export_package(sender, false);
  if (!package) return std::unexpected(package.error().joined());
  auto read = quarn_core::fs::read_whole_file(*package);
  fs::remove(*package);
  if (!read) return std::unexpected(read.error().joined());
  hb::PendingImports table;
  auto meta = hb::precheck_upload(receiver, table, *read, "bench 下发", true);
  if (!meta) return std::unexpected(meta.error().joined());
  benchmark::DoNotOptimize(meta->token);
  return read->size();
}

void BM_ExportAndLocalPrecheck(benchmark::State& state) {
  halvane_bench::DataDir sender;
  halvane_bench::DataDir receiver;
  seed_project(sender.path());
  fs::create_directories(receiver.path() / "project");
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto done = export_and_precheck(sender.path(), receiver.path());
    if (!done) {
      state.SkipWithError(done.error().c_str());
      return;
    }
    bytes = *done;
  }
  state.counters["package_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ExportAndLocalPrecheck)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// One timed export and precheck per line read from standard input, answered
// with "<milliseconds> <package bytes>" (or "error <text>"), so a script can
// take turns with the push between two programs and both meet the same load
// of a shared machine. Ends at the end of input.
int serve_rounds() {
  halvane_bench::DataDir sender;
  halvane_bench::DataDir receiver;
  seed_project(sender.path());
  fs::create_directories(receiver.path() / "project");
  // The first round warms the page cache and the allocator, as the pushes'
  // own first round does; it is not timed.
  if (auto warm = export_and_precheck(sender.path(), receiver.path()); !warm) {
    std::cout << "error " << warm.error() << std::endl;
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto start = std::chrono::steady_clock::now();
    auto done = export_and_precheck(sender.path(), receiver.path());
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (!done) {
      std::cout << "error " << done.error() << std::endl;
      return 1;
    }
    std::cout << fmt::format("{:.3f} {}", took.count(), *done) << std::endl;
  }
  return 0;
}

int main(int argc, char** argv) {
  constexpr std::string_view kSeed = "--seed=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--rounds") return serve_rounds();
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
