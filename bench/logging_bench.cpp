// Throughput of the daily file writer: threads logging short lines into a
// temporary folder, with and without the copy to standard error (sent to
// /dev/null). Shows the cost of the file lock plus one write(2) per line.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/logger.h>
#include <unistd.h>

#include "core/clock.hpp"
#include "server/logging/daily_file_writer.hpp"
#include "support/smoke.hpp"

namespace {

const int kLinesPerThread = halvane_bench::sized(10'000, 100);

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halvane-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points standard error at /dev/null for its lifetime.
class QuietStderr {
 public:
  QuietStderr() : saved_(dup(STDERR_FILENO)) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDERR_FILENO);
    close(null);
  }
  ~QuietStderr() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

void BM_DailyFileWriter(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const bool copy = state.range(1) != 0;
  ScratchFolder folder;
  QuietStderr quiet;
  auto sink = std::make_shared<halvane::logging::DailyFileWriter>(folder.path() / "logs", 14, copy,
                                                                  quarn_core::system_clock());
  spdlog::logger log("halvane::bench", sink);
  log.set_level(spdlog::level::info);

  for (auto _ : state) {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&log, t] {
        for (int i = 0; i < kLinesPerThread; ++i) log.info("tick thread={} n={}", t, i);
      });
    for (auto& th : pool) th.join();
  }
  state.SetItemsProcessed(state.iterations() * threads * kLinesPerThread);
  state.SetLabel(copy ? "copy to stderr" : "file only");
}

BENCHMARK(BM_DailyFileWriter)
    ->ArgsProduct({{1, 4, 8}, {0, 1}})
    ->ArgNames({"threads", "stderr"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
