// One supervisor pass, which runs every second for the life of the server:
// 50 program plugins, each with a live process, so the pass is the settings
// file's identity check, 50 try-locks and 50 exit queries. Its reference
// "bare_calls" makes the same system calls alone: one stat of the settings
// file and 50 waitpid(WNOHANG).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

namespace {

namespace fs = std::filesystem;
namespace host = quarn_plugins::host;

constexpr int kPlugins = 50;

struct DataDir {
  fs::path root = fs::temp_directory_path() / fmt::format("halvane-supervise-bench-{}", ::getpid());
  DataDir() { fs::create_directories(root / "plugins"); }
  ~DataDir() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  DataDir(const DataDir&) = delete;
  DataDir& operator=(const DataDir&) = delete;
};

// Each reading of the monotonic time is a second later, so every pass's
// settings check is due, as it is once a second in the server.
class SteppingClock final : public quarn_core::Clock {
 public:
  std::int64_t now_ms() const override { return quarn_core::system_clock().now_ms(); }
  std::int64_t now_ns() const override { return quarn_core::system_clock().now_ns(); }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds_.fetch_add(1) + 1000));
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
    for (const auto& rt : plugins->all_rts()) {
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

void BM_supervise_pass(benchmark::State& state) {
  Fixture& f = fixture();
  const host::TaskSpawner none = [](quarn_core::Async<void>) {};
  for (auto _ : state) f.plugins->supervise(none);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_supervise_pass);

void BM_bare_calls(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string settings = (f.dir.root / "plugins" / ".settings.json").string();
  for (auto _ : state) {
    struct stat st {};
    benchmark::DoNotOptimize(::stat(settings.c_str(), &st));
    for (const pid_t pid : f.pids) {
      int status = 0;
      benchmark::DoNotOptimize(::waitpid(pid, &status, WNOHANG));
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_bare_calls);

}  // namespace

BENCHMARK_MAIN();
