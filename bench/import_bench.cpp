// Import: prechecking an uploaded package whose project part is 16 MiB of
// valid screens of about 10 KB (`--full_project`: 256 MiB of 40 KB screens), against opening the same package
// alone, with the peak resident growth over the body already held (the goal:
// the body once and the file set once, nothing per step); writing a 500-screen
// project in which 10 screens changed, against the same 10 atomic writes
// alone, with the files written per call (the goal: only the changed ones).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/fs/file_commit.hpp"
#include "core/fs/write_file_atomic.hpp"
#include "server/backup/import_task.hpp"
#include "server/project/screen_summary_cache.hpp"
#include "server/backup/package_reader.hpp"
#include "server/backup/package_writer.hpp"
#include "server/backup/pending_imports.hpp"
#include "server/backup/precheck.hpp"
#include "server/backup/project_file_set.hpp"
#include "support/bench_data_dir.hpp"
#include "support/fastest.hpp"
#include "support/resident.hpp"
#include "support/smoke.hpp"

namespace {

namespace fs = std::filesystem;
namespace hb = halvane::backup;

std::size_t g_project_mib = halvane_bench::sized<std::size_t>(16, 1);

// A valid screen of about 10 KB per 24 units; `variant` changes a label only.
std::string screen_text(std::size_t index, int variant = 0, std::size_t unit_count = 24) {
  std::string units;
  for (std::size_t u = 0; u < unit_count; ++u) {
    if (u) units += ",";
    std::string points;
    for (std::size_t p = 0; p < 4; ++p) {
      if (p) points += ",";
      points += fmt::format(
          R"({{"id":"u{0}-p{1}","label":"测点 {1}-{4}","value":{2},"unit":"℃","tag":"S{3}_U{0}_P{1}"}})",
          u, p, 20 + p, index, variant);
    }
    units += fmt::format(
        R"({{"id":"u{0}","name":"设备 {0}","kind":"pump","status_tag":"S{1}_U{0}_RUN","anchor":[{2},120.5],"points":[{3}]}})",
        u, index, u * 40, points);
  }
  return fmt::format(
      R"({{"id":"s{0}","title":"工艺画面 {0}","archetype":"process","units":[{1}]}})", index,
      units);
}

hb::ProjectFiles screens_of(std::size_t count, int variant = 0, std::size_t changed = 0) {
  hb::ProjectFiles files;
  for (std::size_t i = 0; i < count; ++i)
    files[fmt::format("screens/s{}/screen.json", i)] = screen_text(i, i < changed ? variant : 0);
  files["tags.json"] = R"([{"name":"T1"}])";
  return files;
}

std::string package_of(std::size_t mib) {
  halvane_bench::DataDir dir;
  hb::ProjectFiles files;
  std::size_t bytes = 0;
  // Up to the size asked for, and so never past the reader's limit.
  for (std::size_t i = 0;; ++i) {
    // Larger screens for the large part keep it below the entry limit.
    std::string text = screen_text(i, 0, mib > 64 ? 96 : 24);
    if (bytes + text.size() + 64 > (mib << 20)) break;
    bytes += text.size();
    files[fmt::format("screens/s{}/screen.json", i)] = std::move(text);
  }
  files["tags.json"] = R"([{"name":"T1"}])";
  if (!hb::write_package(dir.path() / "p.quarn.zip", quarn_core::backup::BackupKind::export_, files,
                         {}, {}))
    return {};
  std::ifstream in(dir.path() / "p.quarn.zip", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void BM_PrecheckUpload(benchmark::State& state) {
  static const std::string bytes = package_of(g_project_mib);
  if (bytes.empty()) {
    state.SkipWithError("package not written");
    return;
  }
  halvane_bench::DataDir dir;
  hb::PendingImports table;
  const hb::PrecheckHooks hooks{.clock = nullptr, .limits = {}};
  // Freed building memory goes back first and the high-water mark is reset,
  // so the peak is this precheck's.
  ::malloc_trim(0);
  const long before = halvane_bench::status_kib("VmRSS:");
  halvane_bench::reset_peak();
  const double ours = halvane_bench::fastest_ns(
      [&] {
        auto meta = hb::precheck_upload(dir.path(), table, bytes, "上传的工程包", false, hooks);
        // The stored set is dropped, as an apply would take it.
        if (meta) (void)table.take(meta->token);
        return meta.has_value();
      },
      1);
  const long after = halvane_bench::status_kib("VmHWM:");
  const double open_only =
      halvane_bench::fastest_ns([&] { return hb::open_package(bytes).has_value(); }, 1);
  for (auto _ : state) {
    auto meta = hb::precheck_upload(dir.path(), table, bytes, "上传的工程包", false, hooks);
    if (!meta) {
      state.SkipWithError(meta.error().joined().c_str());
      break;
    }
    (void)table.take(meta->token);
  }
  state.counters["vs_open_only"] = ours / open_only;
  state.counters["peak_growth_mib"] = static_cast<double>(after - before) / 1024.0;
  state.counters["package_mib"] = static_cast<double>(bytes.size()) / (1 << 20);
  state.counters["project_mib"] = static_cast<double>(g_project_mib);
  state.counters["growth_per_project"] =
      static_cast<double>(after - before) / 1024.0 / static_cast<double>(g_project_mib);
}

void BM_WriteProjectFiles(benchmark::State& state) {
  halvane_bench::DataDir dir;
  const std::size_t screens = halvane_bench::sized<std::size_t>(500, 20);
  const hb::ProjectFiles base = screens_of(screens);
  halvane::project::ScreenSummaryCache summaries;
  if (!hb::write_project_files(dir.path(), base, summaries)) {
    state.SkipWithError("project not written");
    return;
  }
  // Two sets apart by 10 screens, applied in turn.
  const hb::ProjectFiles sets[2] = {screens_of(screens, 1, 10), base};
  std::size_t writes = 0;
  // Each staged file is one write.
  const quarn_core::fs::CommitHooks counting{
      .after_step = [&](quarn_core::fs::CommitStep step, std::size_t) -> quarn_core::Status {
        if (step == quarn_core::fs::CommitStep::staged) ++writes;
        return {};
      }};
  std::size_t turn = 0;
  const double ours = halvane_bench::best_of_loop(state, [&] {
    auto done = hb::write_project_files(dir.path(), sets[turn++ % 2], summaries, counting);
    if (!done) state.SkipWithError(done.error().joined().c_str());
    return done.has_value();
  });
  const double calls = static_cast<double>(turn);
  // The same ten files written directly.
  const double bare = halvane_bench::fastest_ns(
      [&] {
        for (std::size_t i = 0; i < 10; ++i) {
          const std::string key = fmt::format("screens/s{}/screen.json", i);
          if (!quarn_core::fs::write_file_atomic(dir.path() / "project" / key,
                                                 sets[turn % 2].at(key), true))
            return false;
        }
        ++turn;
        return true;
      },
      5);
  state.counters["writes_per_call"] = static_cast<double>(writes) / calls;
  state.counters["vs_ten_writes"] = ours / bare;
}

}  // namespace

BENCHMARK(BM_PrecheckUpload)
    ->Iterations(halvane_bench::iterations(2))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteProjectFiles)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--full_project") == 0)
      g_project_mib = 256;
    else
      args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
