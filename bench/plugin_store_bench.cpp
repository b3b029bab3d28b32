// The plugin store's file work: the fingerprint of a folder at the size limit
// (2000 files, 100 MiB), the tail of a full log, and one read of a settings
// file of 100 plugins beside one identity check of it. Each case times its
// reference in the same run: "x_sha" is the fingerprint over OpenSSL SHA-256
// of the same bytes read in the same order and chunk size, "x_ifstream" the
// settings read over a bare std::ifstream read of the file. "peak_growth_kib"
// is how far the process's peak resident size rose during the fingerprint
// runs: it stays near the chunk size, whatever the files' size.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "plugins/store/paths.hpp"
#include "plugins/store/plugin_files.hpp"
#include "plugins/store/plugin_log.hpp"
#include "plugins/store/settings.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = quarn_plugins::store;

constexpr std::size_t kFiles = 2000;
constexpr std::size_t kFileBytes = store::kMaxPluginBytes / kFiles;
constexpr std::size_t kChunk = 65536;

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct DataDir {
  fs::path root;
  store::PluginPaths paths;

  DataDir()
      : root(fs::temp_directory_path() / fmt::format("halvane-plugin-store-bench-{}", ::getpid())),
        paths(store::PluginPaths::from_data_dir(root)) {
    fs::create_directories(paths.plugins_dir);
    fs::create_directories(paths.log_dir);
  }
  ~DataDir() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const DataDir& data_dir() {
  static const DataDir dir;
  return dir;
}

// A plugin folder at the limits: 2000 files in 20 folders, 100 MiB in all.
fs::path full_plugin() {
  static const fs::path folder = [] {
    const fs::path root = data_dir().paths.plugins_dir / "big-plugin";
    std::string bytes(kFileBytes, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) & 0xFF);
    for (std::size_t i = 0; i < kFiles; ++i) {
      const fs::path file = root / fmt::format("part-{:02}", i % 20) / fmt::format("f{:04}.bin", i);
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
    }
    return root;
  }();
  return folder;
}

// SHA-256 over the same files, in the same order and chunk size, with nothing
// of the fingerprint's own framing or checks.
std::string bare_sha(const fs::path& root, const std::vector<fs::path>& files) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buffer(kChunk);
  for (const auto& rel : files) {
    std::FILE* f = std::fopen((root / rel).c_str(), "rb");
    if (!f) continue;
    std::setvbuf(f, nullptr, _IONBF, 0);
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0)
      EVP_DigestUpdate(ctx, buffer.data(), n);
    std::fclose(f);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

void BM_Fingerprint(benchmark::State& state) {
  const fs::path root = full_plugin();
  const auto listed = store::list_files(root);
  if (!listed) {
    state.SkipWithError(listed.error().joined().c_str());
    return;
  }
  const long rss_before = peak_rss_kib();
  std::int64_t runs = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto digest = store::fingerprint(root);
    if (!digest) {
      state.SkipWithError(digest.error().joined().c_str());
      return;
    }
    benchmark::DoNotOptimize(digest);
    ++runs;
  }
  const auto ours = std::chrono::steady_clock::now() - start;
  const long rss_after = peak_rss_kib();
  const auto ref_start = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < runs; ++i) benchmark::DoNotOptimize(bare_sha(root, listed->files));
  const auto reference = std::chrono::steady_clock::now() - ref_start;
  state.SetBytesProcessed(static_cast<std::int64_t>(listed->bytes) * runs);
  state.counters["peak_growth_kib"] = static_cast<double>(rss_after - rss_before);
  if (reference.count() > 0)
    state.counters["x_sha"] = static_cast<double>(ours.count()) / reference.count();
}
BENCHMARK(BM_Fingerprint)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TailLog(benchmark::State& state) {
  const auto& dir = data_dir();
  const auto log = dir.paths.log_file("busy-plugin");
  {
    std::ofstream out(*log, std::ios::binary | std::ios::trunc);
    std::string line;
    for (std::size_t written = 0, i = 0; written < store::kLogRotateBytes; ++i) {
      line = fmt::format("2026-12-27 08:00:{:02} 第 {} 次读取完成，耗时 {} ms\n", i % 60, i, i % 97);
      out << line;
      written += line.size();
    }
  }
  for (auto _ : state) {
    auto lines = store::tail_log(dir.paths, "busy-plugin", 200);
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_TailLog)->Unit(benchmark::kMicrosecond);

// A settings file of 100 plugins, each with lent tools, data grants and its
// install record.
void write_settings(const store::PluginPaths& paths) {
  store::Settings settings;
  for (int i = 0; i < 100; ++i) {
    store::PluginSetting one;
    one.enabled = i % 3 != 0;
    for (int t = 0; t < 6; ++t) one.tools[fmt::format("tool_{}_{}", i, t)] = t % 2 == 0;
    one.data_access = {"history", "oee", "alarms"};
    one.installed_at = "2026-12-27 08:00:00";
    one.source = fmt::format("registry:https://plugins.example/index.json#plugin-{}", i);
    settings.plugins.emplace(fmt::format("plugin-{:03}", i), std::move(one));
  }
  (void)store::save_settings(paths, settings);
}

void BM_LoadSettings(benchmark::State& state) {
  const auto& dir = data_dir();
  write_settings(dir.paths);
  const fs::path file = dir.paths.settings_file();
  std::int64_t runs = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto settings = store::load_settings(dir.paths);
    if (settings.plugins.size() != 100) {
      state.SkipWithError("the settings did not read");
      return;
    }
    benchmark::DoNotOptimize(settings);
    ++runs;
  }
  const auto ours = std::chrono::steady_clock::now() - start;
  const auto ref_start = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < runs; ++i) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    benchmark::DoNotOptimize(text);
  }
  const auto reference = std::chrono::steady_clock::now() - ref_start;
  if (reference.count() > 0)
    state.counters["x_ifstream"] = static_cast<double>(ours.count()) / reference.count();
}
BENCHMARK(BM_LoadSettings)->Unit(benchmark::kMicrosecond);

// What the host pays instead of a load while the file is unchanged.
void BM_SettingsIdentityCheck(benchmark::State& state) {
  const auto& dir = data_dir();
  write_settings(dir.paths);
  const std::string file = dir.paths.settings_file().string();
  for (auto _ : state) {
    struct stat st {};
    benchmark::DoNotOptimize(::stat(file.c_str(), &st));
    benchmark::DoNotOptimize(st.st_mtim);
  }
}
BENCHMARK(BM_SettingsIdentityCheck)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
