// The install's unpack and trial run: unpack_and_trial_run of a 60 MiB
// release package held in memory (written to the staging folder, unpacked
// in-process, the installation found, and the new halvane-bin run with
// --version, which must print the version). The reference, timed in the same
// run and interleaved with it, is `unzip -q` of the same package file into a
// fresh folder followed by the same --version start of the unpacked program.
//
// The package is made here: `Halvane/` holding the built halvane-bin
// (stripped, deflated, mode 0755), the install marker, a few example
// screens and incompressible assets (stored) that bring the file to 60 MiB.
// `ratio` is the median time of the install's step over the reference's
// median; `best_ratio` the same for the fastest rounds; `start_ms` the
// reference's --version start alone. Goal: ratio <= 1.3.
//
// The unpack's memory: the rise of the resident size while unzip_package
// unpacks one 512 MiB entry (deflated zeros), against the same unpack of a
// 1 MiB entry in the same run. Entries stream to the disk, so `ratio`, the
// large rise over the small (each at least 1 MiB), stays near 1; an unpack
// that held an entry whole would rise by its size. Goal: ratio <= 2.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/update/apply.hpp"
#include "server/update/install_layer.hpp"
#include "server/update/package_unzip.hpp"
#include "support/child_process.hpp"
#include "support/resident.hpp"
#include "support/smoke.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace update = halvane::update;
using Clock = std::chrono::steady_clock;

// The smoke run packs the program alone.
const std::uint64_t kPackageBytes = halvane_bench::sized<std::uint64_t>(60ULL << 20, 0);
constexpr std::size_t kAssetBytes = 1U << 20;

struct ZipWriter {
  zip_t* za = nullptr;
  explicit ZipWriter(const fs::path& path, int flags) {
    int code = 0;
    za = zip_open(path.c_str(), flags, &code);
    if (!za) throw std::runtime_error(fmt::format("zip_open {}: {}", path.string(), code));
  }
  void add(const std::string& name, zip_source_t* src, std::uint32_t mode, bool store) {
    if (!src) throw std::runtime_error("zip source for " + name);
    const zip_int64_t i = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (i < 0) {
      zip_source_free(src);
      throw std::runtime_error("zip_file_add " + name + ": " + zip_strerror(za));
    }
    const auto index = static_cast<zip_uint64_t>(i);
    zip_file_set_external_attributes(za, index, 0, ZIP_OPSYS_UNIX, mode << 16);
    zip_set_file_compression(za, index, store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  // The bytes must live until close().
  void add_bytes(const std::string& name, const std::string& bytes, bool store) {
    add(name, zip_source_buffer(za, bytes.data(), bytes.size(), 0), 0100644U, store);
  }
  void close() {
    if (zip_close(za) != 0) throw std::runtime_error(std::string("zip_close: ") + zip_strerror(za));
    za = nullptr;
  }
  ~ZipWriter() {
    if (za) zip_discard(za);
  }
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The last word halvane-bin prints to --version.
std::string built_version() {
  const auto run = halvane_test::run_process({.program = halvane_test::halvane_bin(),
                                              .args = {"--version"},
                                              .env = halvane_test::minimal_env()});
  if (run.exit_code != 0) throw std::runtime_error("halvane-bin --version failed: " + run.err);
  std::istringstream words(run.out);
  std::string word;
  std::string last;
  while (words >> word) last = word;
  return last;
}

struct Package {
  halvane_test::TempDir tmp;
  fs::path file = tmp.root() / "release.zip";
  std::string bytes;
  std::string version = built_version();

  Package() {
    // A release ships the program without its debugging sections (the
    // build's own copy is ten times the package).
    const fs::path program = tmp.root() / "halvane-bin";
    const auto stripped = halvane_test::run_process(
        {.program = "/usr/bin/strip",
         .args = {"-o", program.string(), halvane_test::halvane_bin().string()},
         .env = halvane_test::minimal_env()});
    if (stripped.exit_code != 0) throw std::runtime_error("strip failed: " + stripped.err);
    const std::string marker = version + "\n";
    std::vector<std::string> screens;
    for (int i = 0; i < 8; ++i)
      screens.push_back(
          fmt::format(R"({{"id":"example-{}","name":"示例 {}","widgets":[]}})", i, i));
    {
      ZipWriter w(file, ZIP_CREATE | ZIP_TRUNCATE);
      w.add("Halvane/halvane-bin", zip_source_file(w.za, program.c_str(), 0, -1), 0100755U, false);
      w.add_bytes("Halvane/.halvane-install", marker, false);
      for (std::size_t i = 0; i < screens.size(); ++i)
        w.add_bytes(fmt::format("Halvane/seed-screens/example-{}.json", i), screens[i], false);
      w.close();
    }
    // Assets up to the package size, added to the written archive so the
    // program is not compressed twice.
    const std::uint64_t have = fs::file_size(file);
    std::vector<std::string> assets;
    std::mt19937_64 random(104);
    for (std::uint64_t left = have < kPackageBytes ? kPackageBytes - have : 0; left > 4096;) {
      // Each entry costs about 100 bytes of headers beside its data.
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(kAssetBytes, left - 100));
      std::string a(n, '\0');
      for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const std::uint64_t r = random();
        std::memcpy(a.data() + i, &r, 8);
      }
      assets.push_back(std::move(a));
      left -= std::min<std::uint64_t>(left, n + 100);
    }
    if (!assets.empty()) {
      ZipWriter w(file, 0);
      for (std::size_t i = 0; i < assets.size(); ++i)
        w.add_bytes(fmt::format("Halvane/console/assets/a{:03}.bin", i), assets[i], true);
      w.close();
    }
    bytes = read_all(file);
  }
};

Package& package() {
  static Package p;
  return p;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_UnpackAndTrialRun(benchmark::State& state) {
  Package& p = package();
  const auto layer = update::linux_install_layer();
  const auto env = halvane_test::minimal_env();
  std::vector<double> ours;
  std::vector<double> reference;
  std::vector<double> start;  // the reference's --version start alone
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path staging = p.tmp.root() / fmt::format("staging-{}", round);
    const fs::path unzipped = p.tmp.root() / fmt::format("unzipped-{}", round);
    ++round;
    fs::create_directories(staging);
    fs::create_directories(unzipped);
    std::string copy = p.bytes;
    state.ResumeTiming();

    const auto t0 = Clock::now();
    auto fresh = update::unpack_and_trial_run(*layer, staging, std::move(copy), p.version);
    const auto t1 = Clock::now();

    state.PauseTiming();
    if (!fresh) {
      state.SkipWithError(fresh.error().joined().c_str());
      break;
    }
    const auto t2 = Clock::now();
    const auto unzip =
        halvane_test::run_process({.program = "/usr/bin/unzip",
                                   .args = {"-q", p.file.string(), "-d", unzipped.string()},
                                   .env = env,
                                   .timeout = std::chrono::minutes(5)});
    const auto t_unzipped = Clock::now();
    const auto started = halvane_test::run_process(
        {.program = unzipped / "Halvane" / "halvane-bin", .args = {"--version"}, .env = env});
    const auto t3 = Clock::now();
    if (unzip.exit_code != 0 || started.exit_code != 0) {
      state.SkipWithError(("unzip or start failed: " + unzip.err + started.err).c_str());
      break;
    }
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    reference.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    start.push_back(std::chrono::duration<double, std::milli>(t3 - t_unzipped).count());
    std::error_code ec;
    fs::remove_all(staging, ec);
    fs::remove_all(unzipped, ec);
    state.ResumeTiming();
  }
  if (ours.empty()) return;
  state.counters["package_mib"] = static_cast<double>(p.bytes.size()) / (1 << 20);
  state.counters["ours_ms"] = median(ours);
  state.counters["reference_ms"] = median(reference);
  state.counters["start_ms"] = median(start);
  state.counters["ratio"] = median(ours) / median(reference);
  state.counters["best_ratio"] = *std::min_element(ours.begin(), ours.end()) /
                                 *std::min_element(reference.begin(), reference.end());
}
BENCHMARK(BM_UnpackAndTrialRun)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(halvane_bench::iterations(9));

// A package of one entry of `size` zero bytes, deflated, read from a sparse file.
fs::path zero_package(const fs::path& folder, const std::string& name, std::uint64_t size) {
  const fs::path zeros = folder / (name + ".zeros");
  std::ofstream(zeros).close();
  fs::resize_file(zeros, size);
  const fs::path file = folder / (name + ".zip");
  ZipWriter w(file, ZIP_CREATE | ZIP_TRUNCATE);
  w.add("Halvane/data.bin", zip_source_file(w.za, zeros.c_str(), 0, -1), 0100644U, false);
  w.close();
  fs::remove(zeros);
  return file;
}

void BM_UnzipLargeEntryMemory(benchmark::State& state) {
  halvane_test::TempDir tmp;
  const fs::path large = zero_package(tmp.root(), "large", halvane_bench::sized<std::uint64_t>(512ULL << 20, 4ULL << 20));
  const fs::path small = zero_package(tmp.root(), "small", 1ULL << 20);
  std::vector<double> large_mib;
  std::vector<double> small_mib;
  int round = 0;
  for (auto _ : state) {
    for (const bool is_large : {true, false}) {
      const fs::path into = tmp.root() / fmt::format("into-{}", round++);
      fs::create_directories(into);
      bool ok = false;
      const double grew = halvane_bench::peak_growth_mib(
          [&] { ok = halvane::update::unzip_package(is_large ? large : small, into).has_value(); });
      if (!ok) {
        state.SkipWithError("unzip_package failed");
        return;
      }
      (is_large ? large_mib : small_mib).push_back(grew);
      std::error_code ec;
      fs::remove_all(into, ec);
    }
  }
  const double l = median(large_mib);
  const double s = median(small_mib);
  state.counters["large_rise_mib"] = l;
  state.counters["small_rise_mib"] = s;
  state.counters["ratio"] = std::max(l, 1.0) / std::max(s, 1.0);
}
BENCHMARK(BM_UnzipLargeEntryMemory)->Unit(benchmark::kMillisecond)->Iterations(halvane_bench::iterations(3));

}  // namespace

BENCHMARK_MAIN();
