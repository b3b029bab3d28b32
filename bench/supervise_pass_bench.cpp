// One supervisor pass, which runs every second for the life of the server:
// 50 program plugins, each with a live process, so the pass is the settings
// file's identity check, 50 try-locks and 50 exit queries. Its reference
// "bare_calls" makes the same system calls alone: one stat of the settings
// file and 50 waitpid(WNOHANG). The pass's benchmark also times that anchor
// in the same run and reports `ratio` (pass / anchor, mean per pass); goal
// within 3x.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "plugins/host/plugin_host.hpp"
#include "plugin_tree.hpp"

namespace {

namespace fs = std::filesystem;
namespace host = quarn_plugins::host;

constexpr int kPlugins = 50;

using DataDir = halvane_bench::PluginDataDir;

// Each reading of the monotonic time is a second later, so every pass's
// settings check is due, as it is once a second in the server.
class SteppingClock final : public quarn_core::Clock {
 public:
  std::int64_t now_ms() const override { return quarn_core::system_clock().now_ms(); }
  std::int64_t now_ns() const override { return quarn_core::system_clock().now_ns(); }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::time_point(
        std::chrono::seconds(seconds_.fetch_add(1) + 1000));
  }
  quarn_core::LocalTime local_time(std::int64_t ms) const override {
    return quarn_core::local_time_of(ms);
  }

 private:
  mutable std::atomic<std::int64_t> seconds_{0};
};

// A live program: a sleeping child whose exit the pass asks for.
class SleepingProgram final : public host::ToolConnection {
 public:
  explicit SleepingProgram(pid_t pid) : child_(pid) {}
  quarn_core::Async<host::ToolResult> call_tool(std::string, quarn_core::json::Value,
                                                std::chrono::milliseconds) override {
    co_return quarn_core::json::Value(nullptr);
  }
  bool has_process() const override { return true; }
  std::optional<std::string> exited() override {
    auto status = child_.try_wait();
    if (!status || !*status) return std::nullopt;
    return quarn_platform::exit_status_text(**status);
  }

 private:
  quarn_platform::ChildHandle child_;
};

struct Fixture {
  DataDir dir;
  SteppingClock clock;
  std::shared_ptr<host::PluginHost> plugins;
  std::vector<pid_t> pids;

  Fixture() {
    std::string settings = R"({"plugins":{)";
    for (int p = 0; p < kPlugins; ++p) {
      const std::string id = fmt::format("vendor-{:02}", p);
      fs::create_directories(dir.root / "plugins" / id);
      std::ofstream(dir.root / "plugins" / id / "plugin.json")
          << fmt::format(R"({{"id":"{}","name":"厂商","description":"d","version":"1.0.0",)"
                         R"("run":{{"command":"python3","args":["main.py"]}},"tools":["read_x"]}})",
                         id);
      settings += fmt::format(R"({}"{}":{{"enabled":true}})", p ? "," : "", id);
    }
    std::ofstream(dir.root / "plugins" / ".settings.json") << settings << "}}";
    plugins = std::make_shared<host::PluginHost>(
        host::HostSetup{.data_dir = dir.root, .app_version = "0.2.0", .clock = &clock});
    for (const auto& rt : plugins->records().all_rts()) {
      auto child = quarn_platform::spawn_in_group({"sleep", "600"});
      if (!child) continue;
      for (const int fd : {child->in, child->out, child->err})
        if (fd >= 0) ::close(fd);
      pids.push_back(child->pid);
      rt->connection() = std::make_shared<SleepingProgram>(child->pid);
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// What the pass must find for the figure to mean anything: every plugin a
// program with a live process, so each record reaches its exit query.
std::string fixture_fault(const Fixture& f) {
  if (f.pids.size() != kPlugins)
    return fmt::format("{} of {} children started", f.pids.size(), kPlugins);
  const auto records = f.plugins->records().all_rts();
  if (records.size() != kPlugins)
    return fmt::format("{} of {} plugins read", records.size(), kPlugins);
  for (const auto& rt : records)
    if (!rt->manifest() || !rt->manifest()->run || !rt->connection())
      return fmt::format("{} is not a program with a process", rt->id());
  return {};
}

void bare_calls(const Fixture& f, const std::string& settings) {
  struct stat st {};
  benchmark::DoNotOptimize(::stat(settings.c_str(), &st));
  for (const pid_t pid : f.pids) {
    int status = 0;
    benchmark::DoNotOptimize(::waitpid(pid, &status, WNOHANG));
  }
}

// Mean nanoseconds of `runs` calls of `f`.
template <class F>
double mean_ns(F&& f, int runs) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) f();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / runs;
}

void BM_supervise_pass(benchmark::State& state) {
  Fixture& f = fixture();
  if (const std::string fault = fixture_fault(f); !fault.empty()) {
    state.SkipWithError(fault.c_str());
    return;
  }
  const std::string settings = (f.dir.root / "plugins" / ".settings.json").string();
  const host::TaskSpawner none = [](quarn_core::Async<void>) {};
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) f.plugins->supervisor().supervise(none);
  const auto t1 = std::chrono::steady_clock::now();
  const double pass_ns =
      std::chrono::duration<double, std::nano>(t1 - t0).count() /
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  const double bare_ns = mean_ns([&] { bare_calls(f, settings); }, 2000);
  // Every process must still be live, or the pass took a cheaper way.
  if (const std::string fault = fixture_fault(f); !fault.empty())
    state.SkipWithError(fault.c_str());
  state.counters["bare_us"] = bare_ns / 1000;
  state.counters["ratio"] = pass_ns / bare_ns;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_supervise_pass)->Unit(benchmark::kMicrosecond);

void BM_bare_calls(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string settings = (f.dir.root / "plugins" / ".settings.json").string();
  for (auto _ : state) bare_calls(f, settings);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_bare_calls)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
