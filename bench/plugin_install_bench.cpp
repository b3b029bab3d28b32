// Taking a plugin in: unpacking an archive at the limits (2000 files,
// 100 MiB), unpacking an entry that declares 10 bytes and inflates to
// 200 MiB, and installing a folder of 2000 files and 100 MiB. Each case
// times its reference in the same run: "x_libzip" is libzip's own
// extraction of the same archive into the same folder (entries read in
// 64 KiB pieces and written, no checks), "x_fs_copy" a recursive
// std::filesystem::copy of the same tree. "peak_growth_kib" is how far the
// resident size of a child process rises while it runs the call once: about
// one entry for an unpacking, the read cap plus one block for the bomb.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "plugin_tree.hpp"
#include "plugins/manifest/parse.hpp"
#include "plugins/store/install.hpp"
#include "plugins/store/paths.hpp"
#include "plugins/store/unzip.hpp"
#include "support/raw_zip.hpp"
#include "support/resident.hpp"
#include "support/smoke.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = quarn_plugins::store;

// A plugin just under the unpack limit; a small one in the smoke run.
const std::size_t kFiles = halvane_bench::sized<std::size_t>(2000, 20);
const std::size_t kFileBytes =
    halvane_bench::sized<std::size_t>(store::kMaxUnpackedBytes / 2000 - 1024, 4096);

fs::path bench_root() {
  static const fs::path root = halvane_bench::bench_root("plugin-install");
  return root;
}

using halvane_bench::file_bytes;

const fs::path& archive() {
  static const fs::path path = [] {
    const fs::path p = bench_root() / "full.zip";
    fs::create_directories(p.parent_path());
    int code = 0;
    zip_t* za = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    std::vector<std::string> data;
    data.reserve(kFiles);
    for (std::size_t i = 0; i < kFiles; ++i) {
      data.push_back(file_bytes(kFileBytes, static_cast<unsigned>(i)));
      zip_source_t* src = zip_source_buffer(za, data.back().data(), data.back().size(), 0);
      zip_file_add(za, fmt::format("p/d{}/f{}.bin", i % 20, i).c_str(), src, ZIP_FL_ENC_UTF_8);
    }
    zip_close(za);
    return p;
  }();
  return path;
}

const fs::path& bomb() {
  static const fs::path path = [] {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    const std::string zeros(1 << 20, '\0');
    std::string packed;
    std::string chunk(1 << 16, '\0');
    for (int mib = 0; mib < 200; ++mib) {
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      z.avail_in = static_cast<uInt>(zeros.size());
      const int flush = mib == 199 ? Z_FINISH : Z_NO_FLUSH;
      do {
        z.next_out = reinterpret_cast<Bytef*>(chunk.data());
        z.avail_out = static_cast<uInt>(chunk.size());
        deflate(&z, flush);
        packed.append(chunk.data(), chunk.size() - z.avail_out);
      } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    const fs::path p = bench_root() / "bomb.zip";
    halvane_test::RawZipEntry e{"bomb", packed, 8};
    e.declared_size = 10;
    std::ofstream(p, std::ios::binary) << halvane_test::raw_zip({e});
    return p;
  }();
  return path;
}

const fs::path& source_tree() {
  static const fs::path path = [] {
    const fs::path dir = bench_root() / "source";
    halvane_bench::write_plugin_tree(
        dir, kFiles, kFileBytes, R"({"id":"demo","name":"Demo","description":"d","version":"1.0.0"})");
    return dir;
  }();
  return path;
}

// How far the resident size of a child process rises while it runs `fn`
// once: its peak is reset first, so what the parent holds does not count, and
// free heap memory is given back first, so a reused page counts as well.
double peak_growth_kib(const std::function<void()>& fn) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // Free heap pages the parent left resident would be reused unseen.
    ::malloc_trim(0);
    halvane_bench::reset_peak();
    const long base = halvane_bench::status_kib("VmRSS:");
    fn();
    const long growth = halvane_bench::status_kib("VmHWM:") - base;
    (void)!::write(pipe_fds[1], &growth, sizeof growth);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  long growth = -1;
  if (::read(pipe_fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<double>(growth);
}

void fresh(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
}

void libzip_extract(const fs::path& from, const fs::path& to) {
  int code = 0;
  zip_t* za = zip_open(from.c_str(), ZIP_RDONLY, &code);
  std::vector<char> buf(65536);
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const fs::path out = to / zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    fs::create_directories(out.parent_path());
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    std::ofstream o(out, std::ios::binary);
    for (zip_int64_t got; (got = zip_fread(f, buf.data(), buf.size())) > 0;)
      o.write(buf.data(), got);
    zip_fclose(f);
  }
  zip_discard(za);
}

void BM_UnzipChecked(benchmark::State& state) {
  const fs::path target = bench_root() / "out";
  const fs::path& a = archive();
  for (auto _ : state) {
    state.PauseTiming();
    fresh(target);
    state.ResumeTiming();
    if (!store::unzip_checked(a, target)) state.SkipWithError("unzip failed");
  }
  fresh(target);
  state.counters["peak_growth_kib"] = peak_growth_kib([&] { (void)store::unzip_checked(a, target); });
  fs::remove_all(target);
}
BENCHMARK(BM_UnzipChecked)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnzipChecked_x_libzip(benchmark::State& state) {
  const fs::path target = bench_root() / "out";
  const fs::path& a = archive();
  for (auto _ : state) {
    state.PauseTiming();
    fresh(target);
    state.ResumeTiming();
    libzip_extract(a, target);
  }
  fs::remove_all(target);
}
BENCHMARK(BM_UnzipChecked_x_libzip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnzipBomb(benchmark::State& state) {
  const fs::path target = bench_root() / "out";
  const fs::path& b = bomb();
  for (auto _ : state) {
    state.PauseTiming();
    fresh(target);
    state.ResumeTiming();
    if (store::unzip_checked(b, target)) state.SkipWithError("the bomb was unpacked");
  }
  fresh(target);
  state.counters["peak_growth_kib"] = peak_growth_kib([&] { (void)store::unzip_checked(b, target); });
  fs::remove_all(target);
}
BENCHMARK(BM_UnzipBomb)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InstallFrom(benchmark::State& state) {
  const fs::path& src = source_tree();
  const fs::path data = bench_root() / "data";
  store::PluginPaths paths = store::PluginPaths::from_data_dir(data);
  std::ifstream in(src / "plugin.json");
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  const auto manifest = quarn_plugins::manifest::parse_manifest(text);
  for (auto _ : state) {
    state.PauseTiming();
    fresh(data);
    state.ResumeTiming();
    if (!store::install_from(paths, src, *manifest, "bench")) state.SkipWithError("install failed");
  }
  fs::remove_all(data);
}
BENCHMARK(BM_InstallFrom)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InstallFrom_x_fs_copy(benchmark::State& state) {
  const fs::path& src = source_tree();
  const fs::path data = bench_root() / "data";
  for (auto _ : state) {
    state.PauseTiming();
    fresh(data / "plugins");
    state.ResumeTiming();
    fs::copy(src, data / "plugins" / "demo", fs::copy_options::recursive);
  }
  fs::remove_all(data);
}
BENCHMARK(BM_InstallFrom_x_fs_copy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(bench_root());
  return 0;
}
