// `connect-ai --client claude` as its own process in a temporary home whose
// `.claude.json` holds about 1 MiB of other servers: read, parse, backup
// copy, pretty write, the three skills and the status of every assistant.
// Its anchor "version" is `halvane-bin --version` in the same run, the cost
// of starting the program at all; the goal is within 3× of it.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kConfigBytes = 1 << 20;

std::string large_config() {
  std::string out = "{\n  \"mcpServers\": {\n";
  for (int i = 0; out.size() < kConfigBytes; ++i)
    out += fmt::format("{}    \"server-{}\": {{\"type\": \"http\", \"url\": \"http://10.0.{}.{}:80/mcp\"}}",
                       i ? ",\n" : "", i, i / 250, i % 250);
  return out + "\n  }\n}\n";
}

struct Home {
  fs::path root = fs::temp_directory_path() / fmt::format("connect-ai-bench-{}", ::getpid());
  fs::path client = root / "client";
  std::map<std::string, std::string> env;

  Home() {
    fs::create_directories(client);
    env = halvane_test::minimal_env();
    env["HOME"] = root.string();
    env["QUARN_CLIENT_HOME"] = client.string();
    std::ofstream(client / ".claude.json", std::ios::binary) << large_config();
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Backup copies pile up one per run; they are not part of the next one.
  void drop_backups() const {
    for (const auto& entry : fs::directory_iterator(client))
      if (entry.path().filename().string().starts_with(".claude.json.quarn-bak-"))
        fs::remove(entry.path());
  }
};

void run_program(benchmark::State& state, const Home& home, std::vector<std::string> args) {
  const halvane_test::ProcessSpec spec{.program = halvane_test::halvane_bin(),
                                       .args = std::move(args),
                                       .env = home.env,
                                       .cwd = home.root};
  for (auto _ : state) {
    const auto result = halvane_test::run_process(spec);
    if (result.exit_code != 0) {
      state.SkipWithError(("exit " + std::to_string(result.exit_code) + ": " + result.err).c_str());
      break;
    }
    state.PauseTiming();
    home.drop_backups();
    state.ResumeTiming();
  }
}

void BM_connect_ai_claude(benchmark::State& state) {
  const Home home;
  run_program(state, home, {"connect-ai", "--client", "claude"});
}

void BM_version(benchmark::State& state) {
  const Home home;
  run_program(state, home, {"--version"});
}

BENCHMARK(BM_connect_ai_claude)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_version)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
