// Two waits before a plugin install: fetching a package from a subscribed
// source, and previewing the install of a large folder.
//
// Download: POST /api/plugin-sources/download through the real router for a
// 100 MiB package served by the loopback fake, which runs in a child process
// started before anything else, so its copies of the body do not count in
// this process's memory. The reference, timed in the same run, is a plain
// libcurl GET of the same bytes into a file ("ref_ms"; "ref_synced_ms" adds
// the fsync the download's atomic writer does). "x_curl" is the best
// download over the best reference, "x_curl_synced" against the synced one;
// goal: within 1.5x. "peak_growth_mib" is how far this process's resident
// size rises during one download ("ref_peak_growth_mib" for the reference).
//
// Install preview: plan_install of a folder of 2000 files (the file cap),
// whose cost is the listing, the check and the fingerprint, against
// `sha256sum` over the same files in the same run ("x_sha256sum"; goal:
// within 1.5x). Two sizes: 4 KiB files, and 50,000-byte files (100 MB, the
// folder cap).

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/hash/sha256.hpp"
#include "plugins/host/plugin_host.hpp"
#include "plugins/registry/downloads.hpp"
#include "plugins/registry/sources.hpp"
#include "server/app_state.hpp"
#include "server/plugin_plans/preview.hpp"
#include "server/routes/app_router.hpp"
#include "server/support/router_harness.hpp"
#include "support/app/make_app_state.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/resident.hpp"
#include "support/smoke.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace registry = quarn_plugins::registry;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::size_t kPackageBytes = halvane_bench::sized(std::size_t{100} * 1024 * 1024, 1024 * 1024);
constexpr std::string_view kSid = "src-0123456789";
constexpr std::string_view kPackagePath = "/mine/pk.zip";

struct Served {
  std::string url;  // of the package
  std::string sha256;
  pid_t server = -1;
  int keep_alive = -1;  // the child serves until this pipe closes
};
Served g_served;

// Bytes that start as a zip does and do not repeat.
std::string package_bytes() {
  std::string out(kPackageBytes, '\0');
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  out.replace(0, 4, "PK\x03\x04", 4);
  return out;
}

// Starts the fake in a child process; called before any thread exists.
bool start_package_server() {
  std::string bytes = package_bytes();
  g_served.sha256 = quarn_core::hash::sha256_hex(bytes);
  int port_pipe[2];
  int alive_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(alive_pipe) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(port_pipe[0]);
    ::close(alive_pipe[1]);
    {
      halvane_test::FakeUltoGateway gateway;
      halvane_test::ScriptedReply reply;
      reply.body = std::move(bytes);
      gateway.set_default(std::string(kPackagePath), std::move(reply));
      const unsigned short port = gateway.port();
      (void)!::write(port_pipe[1], &port, sizeof port);
      char c;
      while (::read(alive_pipe[0], &c, 1) > 0) {
      }
    }
    ::_exit(0);
  }
  ::close(port_pipe[1]);
  ::close(alive_pipe[0]);
  unsigned short port = 0;
  const bool got = ::read(port_pipe[0], &port, sizeof port) == sizeof port;
  ::close(port_pipe[0]);
  g_served.server = pid;
  g_served.keep_alive = alive_pipe[1];
  g_served.url = fmt::format("http://127.0.0.1:{}{}", port, kPackagePath);
  return got;
}

void stop_package_server() {
  if (g_served.server <= 0) return;
  ::close(g_served.keep_alive);
  int status = 0;
  ::waitpid(g_served.server, &status, 0);
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::size_t to_file(char* data, std::size_t size, std::size_t count, void* fd) {
  const std::size_t n = size * count;
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(*static_cast<int*>(fd), data + done, n - done);
    if (w <= 0) return 0;
    done += static_cast<std::size_t>(w);
  }
  return n;
}

// The reference: one plain libcurl GET of the package into `file`.
bool curl_to_file(const fs::path& file, bool synced) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, g_served.url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, to_file);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &fd);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  const bool ok = curl_easy_perform(h) == CURLE_OK;
  curl_easy_cleanup(h);
  if (synced) ::fsync(fd);
  ::close(fd);
  return ok && fs::file_size(file) == kPackageBytes;
}

struct DownloadSetup {
  halvane_test::TempDir dir;
  std::shared_ptr<halvane::AppState> state = halvane_test::make_app_state(dir);
  std::unique_ptr<halvane_test::TestServer> server;

  DownloadSetup() {
    auto around = std::make_shared<registry::Surroundings>();
    around->environment = quarn_platform::Environment::of({});
    around->client.environment = quarn_platform::Environment::of({});
    state->plugin_sources = around;
    const registry::PluginPaths& paths = state->plugins->paths();
    registry::Source mine;
    mine.id = std::string(kSid);
    mine.name = "mine";
    mine.url = g_served.url.substr(0, g_served.url.rfind('/')) + "/index.json";
    (void)registry::save_sources(paths, {mine});
    json entry{{"id", "pk"},          {"name", "P"},
               {"version", "1.0.0"},  {"zip_url", "pk.zip"},
               {"sha256", g_served.sha256}, {"size", kPackageBytes}};
    const fs::path cache = *registry::cache_file(paths, kSid);
    fs::create_directories(cache.parent_path());
    std::ofstream(cache, std::ios::binary)
        << json{{"schema", 1}, {"plugins", json::array({entry})}}.dump();
    server = std::make_unique<halvane_test::TestServer>(halvane::routes::app_service(state));
  }

  [[nodiscard]] unsigned download() const {
    halvane_test::TestClient client(server->port());
    return client
        .request("POST", "/api/plugin-sources/download", {{"Content-Type", "application/json"}},
                 json{{"source", kSid}, {"id", "pk"}}.dump())
        .status;
  }

  void clear() const { fs::remove_all(state->plugins->paths().registry_download_dir()); }
};

void BM_DownloadFromSource(benchmark::State& state) {
  DownloadSetup s;
  const fs::path ref_file = s.dir.data_dir() / "curl.zip";
  double best = 1e300;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const unsigned status = s.download();
    best = std::min(best, ms_since(t0));
    state.PauseTiming();
    s.clear();
    state.ResumeTiming();
    if (status != 200) {
      state.SkipWithError(fmt::format("download answered {}", status).c_str());
      return;
    }
  }
  double ref = 1e300;
  double ref_synced = 1e300;
  for (int i = 0; i < halvane_bench::runs(3); ++i) {
    for (const bool synced : {false, true}) {
      const auto t0 = Clock::now();
      if (!curl_to_file(ref_file, synced)) {
        state.SkipWithError("curl failed");
        return;
      }
      (synced ? ref_synced : ref) = std::min(synced ? ref_synced : ref, ms_since(t0));
      fs::remove(ref_file);
    }
  }
  state.counters["best_ms"] = best;
  state.counters["ref_ms"] = ref;
  state.counters["ref_synced_ms"] = ref_synced;
  state.counters["x_curl"] = best / ref;
  state.counters["x_curl_synced"] = best / ref_synced;
  state.counters["goal_x"] = 1.5;
  state.counters["peak_growth_mib"] = halvane_bench::peak_growth_mib([&] { (void)s.download(); });
  s.clear();
  state.counters["ref_peak_growth_mib"] =
      halvane_bench::peak_growth_mib([&] { (void)curl_to_file(ref_file, false); });
  fs::remove(ref_file);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(BM_DownloadFromSource)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(halvane_bench::iterations(5));

const std::size_t kFiles = halvane_bench::sized<std::size_t>(2000, 20);

// A skills-only plugin folder of 2000 files, most in 20 sub-folders.
std::vector<fs::path> write_folder(const fs::path& dir, std::size_t file_bytes) {
  std::vector<fs::path> files;
  fs::create_directories(dir);
  std::ofstream(dir / "plugin.json") << R"({"id":"demo","name":"Demo","description":"d",)"
                                        R"("version":"1.0.0","skills":["skills/daily"]})";
  files.push_back(dir / "plugin.json");
  fs::create_directories(dir / "skills" / "daily");
  std::ofstream(dir / "skills" / "daily" / "SKILL.md")
      << "---\nname: daily\ndescription: a daily report\n---\nbody\n";
  files.push_back(dir / "skills" / "daily" / "SKILL.md");
  std::mt19937 rng(11);
  std::string bytes(file_bytes, '\0');
  for (std::size_t i = 0; i + 2 < kFiles; ++i) {
    for (char& c : bytes) c = static_cast<char>('a' + rng() % 26);
    const fs::path f = dir / fmt::format("d{}", i % 20) / fmt::format("f{}.txt", i);
    fs::create_directories(f.parent_path());
    std::ofstream(f, std::ios::binary) << bytes;
    files.push_back(f);
  }
  return files;
}

// `sha256sum` over `files`, its output thrown away.
bool sha256sum(const std::vector<fs::path>& files) {
  std::vector<std::string> args{"sha256sum"};
  for (const fs::path& f : files) args.push_back(f.string());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_PlanInstallOfAFullFolder(benchmark::State& state) {
  halvane_test::TempDir dir;
  auto app = halvane_test::make_app_state(dir);
  const fs::path folder = dir.data_dir() / "source";
  const auto files = write_folder(folder, static_cast<std::size_t>(state.range(0)));
  double best = 1e300;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto draft = halvane::plugin_plans::plan_install(*app->plugins, folder.string());
    best = std::min(best, ms_since(t0));
    if (!draft) {
      state.SkipWithError(draft.error().joined().c_str());
      return;
    }
    if (!draft->keep || !draft->errors.empty()) {
      state.SkipWithError(("not executable: " + draft->summary).c_str());
      return;
    }
    benchmark::DoNotOptimize(draft);
  }
  double ref = 1e300;
  for (int i = 0; i < halvane_bench::runs(3); ++i) {
    const auto t0 = Clock::now();
    if (!sha256sum(files)) {
      state.SkipWithError("sha256sum failed");
      return;
    }
    ref = std::min(ref, ms_since(t0));
  }
  state.counters["best_ms"] = best;
  state.counters["ref_ms"] = ref;
  state.counters["x_sha256sum"] = best / ref;
  state.counters["goal_x"] = 1.5;
}
BENCHMARK(BM_PlanInstallOfAFullFolder)
    ->Apply(halvane_bench::args<4096, 50'000>)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(halvane_bench::iterations(5));

}  // namespace

int main(int argc, char** argv) {
  if (!start_package_server()) return 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
  stop_package_server();
  return 0;
}
