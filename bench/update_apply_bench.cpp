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
// Up to the first health answer: each side then serves a fresh data folder
// with the program it unpacked, timed from the start of its round until
// GET /api/health answers 200 (`health_ratio`, same goal); `first_health_ms`
// is the reference program's start to that answer alone.
//
// The unpack's memory: the rise of the resident size while unzip_package
// unpacks one 512 MiB entry (deflated zeros), against the same unpack of a
// 1 MiB entry in the same run. Entries stream to the disk, so `ratio`, the
// large rise over the small (each at least 1 MiB), stays near 1; an unpack
// that held an entry whole would rise by its size. Goal: ratio <= 2.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <zip.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <charconv>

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
#include "support/running_process.hpp"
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

// Whether GET /api/health on the loopback port answers 200, on a fresh
// connection.
bool health_answers(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    constexpr std::string_view request =
        "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char head[16] = {};
      std::size_t got = 0;
      while (got < 12) {
        const ssize_t n = ::read(fd, head + got, 12 - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      ok = got == 12 && std::string_view(head, 12) == "HTTP/1.1 200";
    }
  }
  ::close(fd);
  return ok;
}

// `program` serving a fresh data folder under `folder` on a free loopback
// port, until its first health answer; then stopped. Milliseconds from the
// start to the answer.
double serve_to_first_health_ms(const fs::path& program, const fs::path& folder) {
  fs::create_directories(folder / "tmp");
  auto env = halvane_test::minimal_env();
  env["QUARN_DATA_ROOT"] = (folder / "root").string();
  env["TMPDIR"] = (folder / "tmp").string();
  const auto t0 = Clock::now();
  halvane_test::RunningProcess server({.program = program,
                                       .args = {"--data-dir", (folder / "data").string(),
                                                "--listen", "127.0.0.1:0"},
                                       .env = env,
                                       .cwd = folder});
  constexpr std::string_view started = "已启动（模式 console）：http://127.0.0.1:";
  if (!server.wait_for_err(started, std::chrono::seconds(30)))
    throw std::runtime_error("the unpacked program did not start: " + server.err());
  const std::string err = server.err();
  const char* first = err.data() + err.find(started) + started.size();
  std::uint16_t port = 0;
  std::from_chars(first, err.data() + err.size(), port);
  while (!health_answers(port)) {
    if (Clock::now() - t0 > std::chrono::seconds(30))
      throw std::runtime_error("no health answer: " + server.err());
  }
  const auto t1 = Clock::now();
  server.send_signal(SIGTERM);
  (void)server.wait(std::chrono::seconds(10));
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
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
  std::vector<double> ours_health;
  std::vector<double> reference_health;
  std::vector<double> first_health;  // the reference program's start to its health answer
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
    // Each side's own program up to its first health answer, after its own
    // round's time; the --version start of the reference is left out there,
    // as the trial run is the install's check, not a second start.
    const double ours_served =
        serve_to_first_health_ms(layer->program_in(*fresh), staging / "served");
    const double reference_served =
        serve_to_first_health_ms(unzipped / "Halvane" / "halvane-bin", unzipped / "served");
    ours_health.push_back(ours.back() + ours_served);
    reference_health.push_back(
        std::chrono::duration<double, std::milli>(t_unzipped - t2).count() + reference_served);
    first_health.push_back(reference_served);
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
  state.counters["ours_to_health_ms"] = median(ours_health);
  state.counters["reference_to_health_ms"] = median(reference_health);
  state.counters["first_health_ms"] = median(first_health);
  state.counters["health_ratio"] = median(ours_health) / median(reference_health);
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
