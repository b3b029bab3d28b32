// The backup status over a data directory of long use: 150 backups, three
// years of daily history files and a month of logs. Reference in the same
// run: a bare loop that opens each of the same packages with libzip and reads
// its manifest entry, one statvfs, and a du-style walk of the same folders.
// vs_bare is the status's time over the reference's (goal: within 1.5).

#include <benchmark/benchmark.h>
#include <sys/statvfs.h>
#include <zip.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/tag_table/tag_def.hpp"
#include "server/backup/backup_store.hpp"
#include "server/backup_api/backup_status.hpp"
#include "support/bench_data_dir.hpp"
#include "support/fastest.hpp"
#include "support/manual_clock.hpp"
#include "support/project_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace hb = halvane::backup;

constexpr int kBackups = 150;
// Comes to 1,100 files, day-0000 to day-1099, so four digits in the name are enough.
constexpr int kHistoryDays = 3 * 365 + 5;
constexpr int kLogDays = 30;

void write_bytes(const fs::path& path, std::size_t n) {
  std::ofstream(path, std::ios::binary) << std::string(n, 'h');
}

// One real package copied under 150 backup names.
void fill(const fs::path& data_dir) {
  halvane_test::ProjectDir project{data_dir};
  std::vector<quarn_core::tag_table::TagDef> tags;
  for (int i = 0; i < 200; ++i) tags.push_back(halvane_test::tag_named(fmt::format("T{}", i)));
  project.tags(tags);
  halvane_test::ManualClock clock;
  hb::BackupCaches caches;
  const auto made = hb::make_backup(caches, data_dir, hb::BackupKind::manual, clock);
  // The call must have succeeded and its result must name a file before either is dereferenced
  // below.
  if (!made || !made->file) throw std::runtime_error("no backup");
  const fs::path folder = data_dir / "backups";
  const fs::path first = folder / *made->file;
  for (int i = 0; i < kBackups; ++i) {
    // Every 28 copies move on to the next month, so the day is valid in any month and no two
    // copies share a date. Copy 149 gets month 1 + 149 / 28 = 6, day 1 + 149 % 28 = 10 and hour
    // 149 % 24 = 5, which gives project-20250610-050000-auto.quarn.zip.
    const auto name = fmt::format("project-2025{:02}{:02}-{:02}0000-auto.quarn.zip",
                                  1 + i / 28 % 12, 1 + i % 28, i % 24);
    // copy_file reports an error when source and target are the same file, so a name equal to the
    // first package's is skipped.
    if (folder / name != first)
      fs::copy_file(first, folder / name, fs::copy_options::overwrite_existing);
  }
  const fs::path history = data_dir / "data" / "history";
  fs::create_directories(history);
  for (int d = 0; d < kHistoryDays; ++d)
    write_bytes(history / fmt::format("day-{:04}.sqlite", d), 4096);
  const fs::path logs = data_dir / "logs";
  fs::create_directories(logs);
  for (int d = 0; d < kLogDays; ++d)
    write_bytes(logs / fmt::format("quarn-2026-01-{:02}.log", d + 1), 2048);
}

// Gives the number of manifest bytes read, or 0 when the package does not open or has no such
// entry.
std::size_t read_manifest_bare(const fs::path& package) {
  int err = 0;
  zip_t* za = zip_open(package.c_str(), ZIP_RDONLY, &err);
  if (!za) return 0;
  std::size_t n = 0;
  zip_stat_t st;
  if (zip_stat(za, "manifest.json", 0, &st) == 0) {
    if (zip_file_t* f = zip_fopen(za, "manifest.json", 0)) {
      // zip_stat reports the uncompressed size, so a single read into a buffer of that size can
      // take the whole entry.
      std::string text(st.size, '\0');
      n = static_cast<std::size_t>(zip_fread(f, text.data(), st.size));
      zip_fclose(f);
    }
  }
  zip_close(za);
  return n;
}

std::uint64_t du(const fs::path& root) {
  std::uint64_t sum = 0;
  std::error_code ec;
  // A missing root yields the end iterator and a sum of 0. The increment overwrites ec, so an
  // error on a single entry does not stop the walk, while one in stepping does.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) sum += it->file_size(ec);
  return sum;
}

std::uint64_t bare(const fs::path& data_dir) {
  std::uint64_t sum = 0;
  for (const auto& entry : fs::directory_iterator(data_dir / "backups"))
    sum += read_manifest_bare(entry.path());
  struct statvfs st {};
  (void)::statvfs(data_dir.c_str(), &st);
  // Blocks and bytes are added together here, so the total is no real size; it only makes the
  // result depend on all of the work.
  sum += st.f_bavail + du(data_dir / "data") + du(data_dir / "logs") + du(data_dir / "backups");
  return sum;
}

void BM_BackupStatus(benchmark::State& state) {
  halvane_bench::DataDir dir;
  // Filled before the timed loop, so writing the files does not count. The library may call this
  // function several times to settle the iteration count, and each call fills its directory again.
  fill(dir.path());
  hb::DeletedScreenCache deleted;
  const double ours = halvane_bench::best_of_loop(state, [&] {
    return halvane::backup_api::status_task(dir.path(), deleted, true, true).snapshots.size();
  });
  const double reference = halvane_bench::fastest_ns([&] { return bare(dir.path()); }, 5);
  state.counters["status_ms"] = ours / 1e6;
  state.counters["vs_bare"] = ours / reference;
}
BENCHMARK(BM_BackupStatus)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
