// Generating a new plugin's files and writing them into an empty folder, as
// an assistant does with the scaffold's answer, for each language (with the
// skill, the preset and the page). "x_write" is that time over writing the
// same bytes into the same folders with write_file_atomic alone, both
// measured in the same run: the rendering should cost little beside the
// writes.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/fs/write_file_atomic.hpp"
#include "plugins/scaffold/scaffold.hpp"

namespace {

namespace fs = std::filesystem;
using quarn_plugins::spec::scaffold;
using quarn_plugins::spec::ScaffoldFile;
using quarn_plugins::spec::ScaffoldReq;

constexpr std::array<std::string_view, 4> kLangs = {"python", "node", "rust", "none"};

ScaffoldReq request(std::string_view lang) {
  ScaffoldReq r;
  r.id = "oee-daily-report";
  r.name = "OEE 班次日报";
  r.description = "按班次汇总开动率、性能和良品率，指出损失最大的两项";
  r.lang = std::string(lang);
  r.data_access = {"history", "oee"};
  r.with_ui = true;
  return r;
}

bool write_all(const fs::path& dir, const std::vector<ScaffoldFile>& files) {
  for (const auto& file : files) {
    const fs::path target = dir / file.path;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec || !quarn_core::fs::write_file_atomic(target, file.content, false)) return false;
  }
  return true;
}

void BM_ScaffoldWrite(benchmark::State& state) {
  const std::string_view lang = kLangs[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(std::string(lang));
  const ScaffoldReq req = request(lang);
  const auto bytes = scaffold(req);
  if (!bytes) {
    state.SkipWithError(bytes.error().message().c_str());
    return;
  }
  const fs::path root =
      fs::temp_directory_path() / fmt::format("halvane-scaffold-bench-{}", ::getpid());
  std::chrono::steady_clock::duration ours{}, reference{};
  std::uint64_t round = 0;
  for (auto _ : state) {
    const fs::path a = root / fmt::format("a{}", round);
    const fs::path b = root / fmt::format("b{}", round);
    ++round;

    // Every other round writes the reference first, so neither side gains
    // from going second (a warm folder cache, a settled disk queue).
    auto timed_ours = [&](bool& ok) {
      const auto t0 = std::chrono::steady_clock::now();
      const auto made = scaffold(req);
      ok = made && write_all(a, made->files);
      return std::chrono::steady_clock::now() - t0;
    };
    auto timed_reference = [&](bool& ok) {
      const auto t0 = std::chrono::steady_clock::now();
      ok = write_all(b, bytes->files);
      return std::chrono::steady_clock::now() - t0;
    };
    bool ok = false;
    bool ref_ok = false;
    std::chrono::steady_clock::duration mine{}, theirs{};
    if (round % 2 == 0) {
      mine = timed_ours(ok);
      theirs = timed_reference(ref_ok);
    } else {
      theirs = timed_reference(ref_ok);
      mine = timed_ours(ok);
    }
    if (!ok || !ref_ok) {
      state.SkipWithError("a file could not be written");
      break;
    }
    ours += mine;
    reference += theirs;
    state.SetIterationTime(std::chrono::duration<double>(mine).count());

    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(a, ec);
    fs::remove_all(b, ec);
    state.ResumeTiming();
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  if (reference.count() > 0)
    state.counters["x_write"] =
        static_cast<double>(ours.count()) / static_cast<double>(reference.count());
}
BENCHMARK(BM_ScaffoldWrite)->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The rendering alone, for scale.
void BM_ScaffoldRender(benchmark::State& state) {
  const ScaffoldReq req = request(kLangs[static_cast<std::size_t>(state.range(0))]);
  for (auto _ : state) {
    auto made = scaffold(req);
    benchmark::DoNotOptimize(made);
  }
}
BENCHMARK(BM_ScaffoldRender)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
