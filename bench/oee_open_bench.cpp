// Opening the equipment-statistics store over its database file as the
// program does at start-up (folders, connection, busy timeout, schema), on a
// file made by an earlier open. The reference, measured in the same run, is
// the bare sqlite3 open of the same file with the same pragmas and one read of
// the schema: what any open must do. `ratio` = measured / reference.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>

#include "history/oee_store/stored_oee_engine.hpp"
#include "support/bench_data_dir.hpp"
#include "support/fastest.hpp"

namespace {

namespace fs = std::filesystem;
using quarn_history::oee_store::StoredOeeEngine;

int bare_open(const fs::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK)
    std::abort();
  sqlite3_busy_timeout(db, 5000);
  const int done = sqlite3_exec(db,
                                "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                                "SELECT count(*) FROM sqlite_master;",
                                nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return done;
}

void BM_OeeStoreOpen(benchmark::State& state) {
  halvane_bench::DataDir dir;
  const fs::path path = dir.path() / "data" / "oee.sqlite";
  if (!StoredOeeEngine::open(path)) std::abort();  // the file exists from here on
  const double reference_ns = halvane_bench::fastest_ns([&] { return bare_open(path); }, 50);
  const double best_ns = halvane_bench::best_of_loop(state, [&] {
    auto engine = StoredOeeEngine::open(path);
    if (!engine) std::abort();
    return engine->get() != nullptr;
  });
  state.counters["reference_us"] = reference_ns / 1e3;
  state.counters["ratio"] = best_ns / reference_ns;
}
BENCHMARK(BM_OeeStoreOpen)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
