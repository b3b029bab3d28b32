// A plugin program's line protocol, host side, against a compiled echo plugin
// (bench/support/echo_plugin.cpp), so that no Python start-up or parsing is
// measured.
//
// "call_round_trip": one call_tool_timeout of a started plugin, on an event
// loop run by the benchmark's thread; p50/p99 per call as counters, and
// "settings_opens" counts every open of the plugins' settings file during the
// timed calls (inotify), which must stay 0. Its anchor "bare_pipe_round_trip"
// writes the same request line to the same program over a bare pipe pair and
// reads its answer with blocking reads.
//
// "reply_4mib": one request whose answer is a 4 MiB line, read and parsed by
// the connection; its anchor "reply_4mib_bare" reads the same line from a
// bare pipe and parses it with the same JSON reader.
//
// "line_100mb": a plugin answers with one 100 MB line, which the host drops;
// "peak_growth_mib" is the rise of the process's peak resident memory over
// the call (the peak is reset first), to be held near the 4 MiB cap plus one
// read buffer.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/async.hpp"
#include "core/async/loop_thread.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "platform/child_process.hpp"
#include "plugin_tree.hpp"
#include "plugins/host/log_sink.hpp"
#include "plugins/host/plugin_conn.hpp"
#include "plugins/host/plugin_host.hpp"
#include "support/resident.hpp"
#include "support/smoke.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = quarn_core::json;
namespace host = quarn_plugins::host;
using Clock = std::chrono::steady_clock;

constexpr std::size_t k4MiB = 4 * 1024 * 1024;
constexpr std::size_t k100MB = 100'000'000;

using DataDir = halvane_bench::PluginDataDir;

// Runs `work` to its end on `ioc` from this thread.
template <class T>
T run_here(boost::asio::io_context& ioc, quarn_core::Async<T> work) {
  std::optional<T> out;
  bool done = false;
  auto body = [&out, w = std::move(work)]() mutable -> quarn_core::Async<void> {
    out.emplace(co_await std::move(w));
  };
  boost::asio::co_spawn(ioc, body(), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done = true;
  });
  const quarn_core::LoopThreadMark mark;
  while (!done) ioc.run_one();
  return std::move(*out);
}

void add_percentiles(benchmark::State& state, std::vector<double> micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

// Opens of one file in a folder, counted by the kernel.
class OpenCounter {
 public:
  OpenCounter(const fs::path& folder, std::string name)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
    ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN);
  }
  ~OpenCounter() { ::close(fd_); }
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;

  int drain() {
    int n = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t got; (got = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + got;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        if (ev->len > 0 && name_ == ev->name) ++n;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return n;
  }

 private:
  int fd_;
  std::string name_;
};

struct Program {
  quarn_platform::SpawnedChild child;
  explicit Program(std::size_t answer_size) {
    std::vector<std::string> argv{HALVANE_ECHO_PLUGIN};
    if (answer_size) argv.push_back(std::to_string(answer_size));
    quarn_platform::SpawnOptions options;
    options.stdin_pipe = true;
    auto started = quarn_platform::spawn_in_group(argv, options);
    if (!started) std::abort();
    child = *started;
  }
  ~Program() {
    ::close(child.in);  // the program ends at the end of its input
    ::close(child.out);
    ::close(child.err);
    quarn_platform::kill_group(child.pid);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // One request line written, one answer line read, over blocking pipes.
  void round_trip(const std::string& request, std::string& answer) {
    if (quarn_platform::write_no_sigpipe(child.in, request.data(), request.size()) !=
        static_cast<long>(request.size()))
      std::abort();
    answer.clear();
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(child.out, buf, sizeof buf);
      if (n <= 0) std::abort();
      answer.append(buf, static_cast<std::size_t>(n));
      if (buf[n - 1] == '\n') break;
    }
  }
};

std::string call_line(std::uint64_t id) {
  return fmt::format(
      R"({{"id":{},"jsonrpc":"2.0","method":"tools/call","params":{{"arguments":{{}},"name":"read_x"}}}})"
      "\n",
      id);
}

quarn_core::Async<host::ToolResult> call_of(host::PluginHost& plugins) {
  json::Value arguments = json::Object{};
  co_return co_await plugins.caller().call_tool_timeout("echo", "read_x", std::move(arguments),
                                                        std::chrono::seconds(10));
}

void call_round_trip(benchmark::State& state) {
  quarn_platform::set_launcher_path(HALVANE_CHILD_LAUNCHER);
  boost::asio::io_context ioc;
  DataDir dir;
  fs::create_directories(dir.root / "plugins" / "echo");
  std::ofstream(dir.root / "plugins" / "echo" / "plugin.json") << fmt::format(
      R"({{"id":"echo","name":"Echo","description":"d","version":"1.0.0","tools":["read_x"],"run":{{"command":"{}"}}}})",
      HALVANE_ECHO_PLUGIN);
  auto plugins = std::make_unique<host::PluginHost>(
      host::HostSetup{.data_dir = dir.root, .app_version = "0.2.0"});
  if (!run_here(ioc, call_of(*plugins))) {  // the start and handshake, not timed
    state.SkipWithError("the echo plugin did not start");
    return;
  }
  OpenCounter opens(plugins->paths().plugins_dir, plugins->paths().settings_file().filename());
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto result = run_here(ioc, call_of(*plugins));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!result) {
      state.SkipWithError(result.error().joined().c_str());
      break;
    }
  }
  state.counters["settings_opens"] = opens.drain();
  add_percentiles(state, std::move(micros));
  plugins.reset();  // kills the program while the loop still exists
  ioc.poll();
}
BENCHMARK(call_round_trip)
    ->Iterations(halvane_bench::iterations(20'000))
    ->Unit(benchmark::kMicrosecond);

void bare_pipe_round_trip(benchmark::State& state) {
  Program program(0);
  std::string answer;
  std::uint64_t id = 1;
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto t0 = Clock::now();
    program.round_trip(call_line(id++), answer);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  add_percentiles(state, std::move(micros));
}
BENCHMARK(bare_pipe_round_trip)
    ->Iterations(halvane_bench::iterations(20'000))
    ->Unit(benchmark::kMicrosecond);

// A started connection to the echo program answering with `answer_size`-byte lines.
struct Connection {
  boost::asio::io_context ioc;
  DataDir dir;
  host::LogSink sink = host::LogSink::memory();
  std::optional<host::PluginConn> conn;

  explicit Connection(std::size_t answer_size) {
    quarn_platform::set_launcher_path(HALVANE_CHILD_LAUNCHER);
    quarn_plugins::manifest::Manifest m;
    m.id = "echo";
    m.name = "Echo";
    m.version = "1.0.0";
    quarn_plugins::manifest::RunSpec run;
    run.command = HALVANE_ECHO_PLUGIN;
    run.args.push_back(std::to_string(answer_size));
    m.run = std::move(run);
    host::SpawnEnv env{.state_dir = dir.root / "state", .data_access = {},
                       .app_version = "0.2.0", .api_base = std::nullopt};
    auto started = run_here(ioc, host::spawn_conn("echo", dir.root, std::move(m), std::move(env), sink));
    if (!started) std::abort();
    conn.emplace(std::move(*started));
  }
  ~Connection() {
    conn.reset();
    ioc.poll();
  }
  quarn_core::Result<json::Value> call() {
    json::Value params = json::Object{{"arguments", json::Object{}}, {"name", "read_x"}};
    std::string method = "tools/call";
    return run_here(ioc, host::request(*conn, std::move(method), std::move(params), sink));
  }
};

void reply_4mib(benchmark::State& state) {
  Connection c(k4MiB);
  for (auto _ : state) {
    auto result = c.call();
    if (!result) {
      state.SkipWithError(result.error().joined().c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k4MiB));
}
BENCHMARK(reply_4mib)->Unit(benchmark::kMillisecond);

void reply_4mib_bare(benchmark::State& state) {
  Program program(k4MiB);
  std::string answer;
  std::uint64_t id = 1;
  for (auto _ : state) {
    program.round_trip(call_line(id++), answer);
    auto parsed = json::parse(answer);
    if (!parsed) {
      state.SkipWithError("the answer did not parse");
      break;
    }
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k4MiB));
}
BENCHMARK(reply_4mib_bare)->Unit(benchmark::kMillisecond);

// Kilobytes from a line of /proc/self/status ("VmHWM:    1234 kB").
void line_100mb(benchmark::State& state) {
  Connection c(k100MB);
  double worst_mib = 0;
  for (auto _ : state) {
    halvane_bench::reset_peak();  // the peak restarts from now
    const long before = halvane_bench::status_kib("VmRSS:");
    auto result = c.call();
    const long peak = halvane_bench::status_kib("VmHWM:");
    if (result) {
      state.SkipWithError("a 100 MB line was accepted");
      break;
    }
    worst_mib = std::max(worst_mib, static_cast<double>(peak - before) / 1024.0);
  }
  state.counters["peak_growth_mib"] = worst_mib;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k100MB));
}
BENCHMARK(line_100mb)->Iterations(halvane_bench::iterations(5))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
