// Project packages: writing a package of 500 screens of about 20 KB and a
// 10,000-tag table, against libzip alone writing the same entries (deflate 6,
// no manifest, no digests) and SHA-256 alone over the same bytes; validating
// a project file set against decoding its files alone. `--large_data` adds a
// package with one 512 MiB database copy and reports the peak resident size,
// which stays far below the file's size because data digests are streamed.
// Reading: opening a package with a 64 MiB project part (`--full_project`:
// the 256 MiB limit) against libzip alone reading every entry into memory,
// with the peak resident growth over the package bytes already held; listing 1,000 backups against the bare
// folder walk; a whole backup of a 500-screen project against writing the
// same file set; the backup a screen delete makes in a 600-screen project
// against the same in a 3-screen one, each after deletes before it.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/alarm/rule.hpp"
#include "core/record/read.hpp"
#include "core/screen/screen_json.hpp"
#include "core/tag_table/tag_def.hpp"
#include "server/backup/backup_dir.hpp"
#include "server/backup/backup_store.hpp"
#include "server/backup/package_reader.hpp"
#include "server/backup/package_writer.hpp"
#include "server/backup/project_file_set.hpp"
#include "support/alloc_counter.hpp"
#include "support/bench_data_dir.hpp"
#include "support/fastest.hpp"
#include "support/resident.hpp"
#include "support/smoke.hpp"

namespace {

namespace fs = std::filesystem;
namespace hb = halvane::backup;

std::string screen_text(std::size_t index) {
  std::string units;
  for (std::size_t u = 0; u < 24; ++u) {
    if (u) units += ",";
    std::string points;
    for (std::size_t p = 0; p < 4; ++p) {
      if (p) points += ",";
      points += fmt::format(
          R"({{"id":"u{0}-p{1}","label":"测点 {1}","value":{2},"unit":"℃","tag":"S{3}_U{0}_P{1}"}})",
          u, p, 20 + p, index);
    }
    units += fmt::format(
        R"({{"id":"u{0}","name":"设备 {0}","kind":"pump","status_tag":"S{1}_U{0}_RUN","anchor":[{2},120.5],"points":[{3}]}})",
        u, index, u * 40, points);
  }
  return fmt::format(
      R"({{"id":"s{0}","title":"工艺画面 {0}","archetype":"process","units":[{1}]}})", index,
      units);
}

std::string tags_text(std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ",\n";
    out += fmt::format(
        R"({{"name":"T{0:06}","desc":"温度 {0}","group":"一号线","unit":"℃","address":"4{0:05}"}})",
        i);
  }
  return out + "]";
}

// The measured project: 500 screens and a 10,000-tag table.
const std::size_t kScreens = halvane_bench::sized<std::size_t>(500, 20);
const std::size_t kTags = halvane_bench::sized<std::size_t>(10'000, 200);

hb::ProjectFiles project_files(std::size_t screens, std::size_t tags) {
  hb::ProjectFiles files;
  files["tags.json"] = tags_text(tags);
  files["alarms.json"] = R"([{"id":"r1","name":"高温","tag":"T000001","threshold":80}])";
  files["oee.json"] = "{}";
  for (std::size_t i = 0; i < screens; ++i)
    files[fmt::format("screens/s{}/screen.json", i)] = screen_text(i);
  return files;
}

const hb::ProjectFiles& package_set() {
  static const hb::ProjectFiles files = [] {
    // Built once on disk and read back, as a backup reads the project.
    halvane_bench::DataDir dir;
    for (const auto& [path, bytes] : project_files(kScreens, kTags)) {
      const fs::path file = dir.path() / "project" / path;
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << bytes;
    }
    return *hb::read_project_files(dir.path());
  }();
  return files;
}

std::size_t set_bytes(const hb::ProjectFiles& files) {
  std::size_t n = 0;
  for (const auto& [k, v] : files) n += v.size();
  return n;
}

// The same entries through libzip alone.
bool bare_libzip(const fs::path& target, const hb::ProjectFiles& files) {
  int err = 0;
  zip_t* za = zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) return false;
  for (const auto& [path, bytes] : files) {
    zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
    const zip_int64_t idx = zip_file_add(za, ("project/" + path).c_str(), src, ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6);
  }
  return zip_close(za) == 0;
}

// The fastest of three timed package writes.
template <class F>
double fastest_ns_of(F&& f) {
  return halvane_bench::fastest_ns(std::forward<F>(f), 3);
}

void BM_WritePackage(benchmark::State& state) {
  const hb::ProjectFiles& files = package_set();
  halvane_bench::DataDir out;
  const fs::path target = out.path() / "p.quarn.zip";
  for (auto _ : state) {
    auto m = hb::write_package(target, quarn_core::backup::BackupKind::manual, files, {}, {});
    if (!m) state.SkipWithError(m.error().joined().c_str());
    benchmark::DoNotOptimize(m);
  }
  const double ours = fastest_ns_of([&] {
    return hb::write_package(target, quarn_core::backup::BackupKind::manual, files, {}, {})
        .has_value();
  });
  const double libzip =
      halvane_bench::fastest_ns([&] { return bare_libzip(out.path() / "bare.zip", files); }, 3);
  const double hashing = halvane_bench::fastest_ns(
      [&] {
        std::size_t n = 0;
        for (const auto& [k, v] : files) n += hb::sha256_hex(v).size();
        return n;
      },
      3);
  state.counters["vs_bare_libzip"] = ours / libzip;
  state.counters["hash_vs_libzip"] = hashing / libzip;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * set_bytes(files)));
}

// Validation of tags.json with range(0) tags and 500 screens, against the
// record decoding of the same files alone.
void BM_ValidateProjectFiles(benchmark::State& state) {
  static std::map<std::size_t, hb::ProjectFiles> made;
  const auto tags = static_cast<std::size_t>(state.range(0));
  auto& files = made[tags];
  if (files.empty()) files = project_files(kScreens, tags);
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    std::vector<std::string> problems;
    const std::uint64_t before = halvane_bench::allocation_count();
    auto v = hb::validate_project_files(files, false, problems);
    allocs += halvane_bench::allocation_count() - before;
    benchmark::DoNotOptimize(v);
  }
  const auto decode_only = [&] {
    std::size_t n = 0;
    for (const auto& [path, bytes] : files) {
      if (path == "tags.json")
        n += quarn_core::record::from_text<std::vector<quarn_core::tag_table::TagDef>>(bytes)
                 .has_value();
      else if (path == "alarms.json")
        n += quarn_core::record::from_text<std::vector<quarn_core::alarm::AlarmRule>>(bytes)
                 .has_value();
      else if (path.starts_with("screens/"))
        n += quarn_core::screen::read_screen_text(bytes).has_value();
    }
    return n;
  };
  const double ours = halvane_bench::fastest_ns(
      [&] {
        std::vector<std::string> problems;
        return hb::validate_project_files(files, false, problems).has_value();
      },
      3);
  const double decoding = halvane_bench::fastest_ns(decode_only, 3);
  state.counters["vs_decoding"] = ours / decoding;
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * set_bytes(files)));
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// One 512 MiB database copy; the peak resident size after the write, against
// the size of the file.
void BM_PackageLargeData(benchmark::State& state) {
  halvane_bench::DataDir dir;
  const fs::path db = dir.path() / "big.sqlite";
  {
    std::ofstream f(db, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131) % 251);
    for (int i = 0; i < 512; ++i) f << chunk;
  }
  const long before = peak_rss_kib();
  for (auto _ : state) {
    auto m =
        hb::write_package(dir.path() / "out.quarn.zip", quarn_core::backup::BackupKind::export_, {},
                          {}, {hb::PackageDataEntry{"data/big.sqlite", db}});
    if (!m) state.SkipWithError(m.error().joined().c_str());
  }
  state.counters["peak_rss_mib"] = static_cast<double>(peak_rss_kib()) / 1024.0;
  state.counters["peak_rss_before_mib"] = static_cast<double>(before) / 1024.0;
  state.counters["file_mib"] = 512;
}

// One entry of 2.5 GiB (a sparse file: the size is the point, not the bytes)
// through the package writer, then back: the package checked by the reader
// and the entry inflated whole by libzip. The reference, measured in the same
// run, is a plain copy of the file. `round_trip` is 1 when the entry came back
// with its size and only zeros.
void BM_PackageHugeEntry(benchmark::State& state) {
  constexpr std::uint64_t kSize = 2'684'354'560;  // 2.5 GiB
  halvane_bench::DataDir dir;
  const fs::path db = dir.path() / "huge.sqlite";
  {
    std::ofstream f(db, std::ios::binary);
    f.seekp(static_cast<std::streamoff>(kSize - 1));
    f.put('\0');
  }
  const double copy_ns = halvane_bench::fastest_ns(
      [&] {
        fs::copy_file(db, dir.path() / "copy.bin", fs::copy_options::overwrite_existing);
        return fs::file_size(dir.path() / "copy.bin");
      },
      1);
  fs::remove(dir.path() / "copy.bin");
  const fs::path out = dir.path() / "out.quarn.zip";
  double round_trip = 0;
  const double write_ns = halvane_bench::best_of_loop(state, [&] {
    auto m = hb::write_package(out, quarn_core::backup::BackupKind::export_, {}, {},
                               {hb::PackageDataEntry{"data/huge.sqlite", db}});
    if (!m) state.SkipWithError(m.error().joined().c_str());
    return m.has_value();
  });
  std::ifstream in(out, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  const auto opened = hb::open_package(bytes);
  if (!opened) state.SkipWithError(opened.error().joined().c_str());
  const auto t0 = std::chrono::steady_clock::now();
  int error = 0;
  zip_t* za = zip_open(out.c_str(), ZIP_RDONLY, &error);
  zip_stat_t st;
  if (za != nullptr && zip_stat(za, "data/huge.sqlite", 0, &st) == 0 && st.size == kSize) {
    zip_file_t* f = zip_fopen(za, "data/huge.sqlite", 0);
    std::vector<char> chunk(1 << 20);
    std::uint64_t read = 0;
    bool zeros = true;
    for (zip_int64_t n; f != nullptr && (n = zip_fread(f, chunk.data(), chunk.size())) > 0;) {
      read += static_cast<std::uint64_t>(n);
      zeros = zeros && std::all_of(chunk.begin(), chunk.begin() + n, [](char c) { return c == 0; });
    }
    if (f != nullptr) zip_fclose(f);
    round_trip = read == kSize && zeros && opened ? 1 : 0;
  }
  if (za != nullptr) zip_discard(za);
  const double read_ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  state.counters["package_mib"] = static_cast<double>(bytes.size()) / (1 << 20);
  state.counters["round_trip"] = round_trip;
  state.counters["copy_s"] = copy_ns / 1e9;
  state.counters["write_vs_copy"] = write_ns / copy_ns;
  state.counters["read_vs_copy"] = read_ns / copy_ns;
}

std::size_t g_project_mib = halvane_bench::sized<std::size_t>(64, 1);

// A package whose project part is `mib` MiB of screens of 128 KiB each, made
// by the package writer; the file set is gone once the bytes are read back.
std::string package_bytes(std::size_t mib) {
  halvane_bench::DataDir dir;
  {
    hb::ProjectFiles files;
    std::uint64_t seed = 88172645463325252ULL;
    const std::size_t screens = mib * 8;
    for (std::size_t i = 0; i < screens; ++i) {
      std::string text = fmt::format(R"({{"id":"s{}","title":"画面","units":[)", i);
      while (text.size() < (128U << 10) - 64) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        text += fmt::format(R"({{"id":"u{}","value":{}}},)", seed % 100000, seed % 977);
      }
      text.resize((128U << 10) - 2);
      text += "]}";
      files[fmt::format("screens/s{}/screen.json", i)] = std::move(text);
    }
    auto m = hb::write_package(dir.path() / "p.quarn.zip", quarn_core::backup::BackupKind::manual,
                               files, {}, {});
    if (!m) return {};
  }
  std::ifstream in(dir.path() / "p.quarn.zip", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every entry read into memory by libzip alone, held together as ours are.
std::size_t bare_libzip_read(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (!za) return 0;
  std::vector<std::string> held;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string out(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (f) {
      zip_fread(f, out.data(), out.size());
      zip_fclose(f);
    }
    held.push_back(std::move(out));
  }
  zip_discard(za);
  return held.size();
}

void BM_OpenPackage(benchmark::State& state) {
  static const std::string bytes = package_bytes(g_project_mib);
  if (bytes.empty()) {
    state.SkipWithError("package not written");
    return;
  }
  // The resident high-water mark is reset first, so the peak is this read's.
  const long before = halvane_bench::status_kib("VmRSS:");
  halvane_bench::reset_peak();
  const double ours = fastest_ns_of([&] { return hb::open_package(bytes).has_value(); });
  const long after = halvane_bench::status_kib("VmHWM:");
  const double libzip = fastest_ns_of([&] { return bare_libzip_read(bytes); });
  for (auto _ : state) {
    auto opened = hb::open_package(bytes);
    if (!opened) state.SkipWithError(opened.error().joined().c_str());
    benchmark::DoNotOptimize(opened);
  }
  state.counters["vs_bare_libzip"] = ours / libzip;
  state.counters["peak_growth_mib"] = static_cast<double>(after - before) / 1024.0;
  state.counters["project_mib"] = static_cast<double>(g_project_mib);
  state.counters["package_mib"] = static_cast<double>(bytes.size()) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(g_project_mib << 20));
}

void BM_ListBackups(benchmark::State& state) {
  halvane_bench::DataDir dir;
  const char* kinds[] = {"auto", "manual", "preimport", "preupdate"};
  for (int i = 0; i < 1000; ++i)
    std::ofstream(dir.path() / fmt::format("project-2025{:02}{:02}-{:02}{:02}{:02}-{}{}.quarn.zip",
                                           1 + i % 12, 1 + i % 28, i % 24, i % 60, (i * 7) % 60,
                                           kinds[i % 4],
                                           i % 3 == 0 ? "" : fmt::format("-{}", i % 5 + 2)))
        << "x";
  const auto walk = [&] {
    std::size_t n = 0;
    auto reader = hb::BackupDirReader::open(dir.path());
    if (!reader) return n;
    while (auto e = reader->next()) n += e->size;
    return n;
  };
  hb::DeletedScreenCache deleted;
  for (auto _ : state) benchmark::DoNotOptimize(hb::list_backups(deleted, dir.path()));
  const double ours = fastest_ns_of([&] { return hb::list_backups(deleted, dir.path()).size(); });
  const double bare = fastest_ns_of(walk);
  state.counters["vs_bare_walk"] = ours / bare;
}

void BM_MakeBackup(benchmark::State& state) {
  halvane_bench::DataDir data;
  for (const auto& [path, bytes] : project_files(kScreens, kTags)) {
    const fs::path file = data.path() / "project" / path;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }
  const hb::ProjectFiles& files = package_set();
  hb::BackupCaches caches;
  for (auto _ : state) {
    auto made = hb::make_backup(caches, data.path(), quarn_core::backup::BackupKind::manual);
    if (!made) state.SkipWithError(made.error().joined().c_str());
  }
  const double ours = fastest_ns_of([&] {
    return hb::make_backup(caches, data.path(), quarn_core::backup::BackupKind::manual).has_value();
  });
  const double writer = fastest_ns_of([&] {
    return hb::write_package(data.path() / "w.quarn.zip", quarn_core::backup::BackupKind::manual,
                             files, {}, {})
        .has_value();
  });
  state.counters["vs_write_package"] = ours / writer;
}

// A project of `screens` screens and a 1,000-tag table on disk.
void lay_out_project(const fs::path& data_dir, std::size_t screens) {
  for (const auto& [path, bytes] : project_files(screens, 1'000)) {
    const fs::path file = data_dir / "project" / path;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }
}

// The package a screen delete makes, in a project of range(0) screens,
// against the same in a 3-screen project. Each delete is followed by its
// change: the screen's folder goes, and is written back new so the next
// delete finds a project as large, with one file changed since the package
// before. The project's files are a second old first, as a project's files
// are; the first package of a process packs every file (`cold_ms`). Only the
// newest package is kept, the one the next delete copies from.
void BM_DeleteBackup(benchmark::State& state) {
  halvane_bench::DataDir big;
  halvane_bench::DataDir small;
  lay_out_project(big.path(), static_cast<std::size_t>(state.range(0)));
  lay_out_project(small.path(), 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const hb::DeletedScreen screen{.id = "s1", .title = "工艺画面 1"};
  std::map<fs::path, std::string> newest;
  std::size_t copied = 0;
  hb::BackupCaches caches;
  const auto delete_once = [&](const fs::path& data_dir) {
    auto made = hb::make_backup(caches, data_dir, quarn_core::backup::BackupKind::manual, screen);
    if (!made || !made->file) return false;
    copied = made->copied_entries;
    auto& last = newest[data_dir];
    if (!last.empty()) fs::remove(data_dir / "backups" / last);
    last = *made->file;
    const fs::path folder = data_dir / "project" / "screens" / "s1";
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(folder / "screen.json", std::ios::binary) << screen_text(1);
    return true;
  };
  const auto cold_start = std::chrono::steady_clock::now();
  if (!delete_once(big.path())) state.SkipWithError("delete backup failed");
  const double cold_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cold_start)
          .count();
  delete_once(small.path());
  for (auto _ : state) {
    if (!delete_once(big.path())) state.SkipWithError("delete backup failed");
  }
  const double ours = fastest_ns_of([&] { return delete_once(big.path()); });
  const std::size_t copied_big = copied;
  const double reference = fastest_ns_of([&] { return delete_once(small.path()); });
  state.counters["vs_3_screens"] = ours / reference;
  // The fastest of each, beside the ratio: both sides move with the disk.
  state.counters["ours_ms"] = ours / 1e6;
  state.counters["ref_ms"] = reference / 1e6;
  state.counters["cold_ms"] = cold_ms;
  state.counters["copied"] = static_cast<double>(copied_big);
}

}  // namespace

BENCHMARK(BM_DeleteBackup)->Arg(halvane_bench::sized(600, 20))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenPackage)->Iterations(halvane_bench::iterations(3))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListBackups)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MakeBackup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritePackage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateProjectFiles)
    ->Apply(halvane_bench::args<1000, 100000>)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // The 512 MiB run writes half a gigabyte twice; only asked for by name.
  bool large = false;
  bool huge = false;  // 2.5 GiB through the writer and back
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--large_data") == 0)
      large = true;
    else if (std::strcmp(argv[i], "--huge_entry") == 0)
      huge = true;
    else if (std::strcmp(argv[i], "--full_project") == 0)
      g_project_mib = 256;
    else
      args.push_back(argv[i]);
  }
  if (large)
    benchmark::RegisterBenchmark("BM_PackageLargeData", BM_PackageLargeData)
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  if (huge)
    benchmark::RegisterBenchmark("BM_PackageHugeEntry", BM_PackageHugeEntry)
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
