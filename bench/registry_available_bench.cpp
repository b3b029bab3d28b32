// The listing the sources view builds on every request: 20 cached indexes of
// 100 entries each and 10 local development folders of 200 plugin folders.
// The anchor walks the same folders and reads the same files without
// parsing anything; the listing should stay within three times of it.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs/read_file.hpp"
#include "plugins/registry/available.hpp"
#include "plugins/registry/local_dirs.hpp"
#include "support/smoke.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace registry = quarn_plugins::registry;

// These three counts go through sized with a full and a smaller figure, while kEntries is a plain
// constant, so an index keeps 100 entries under either figure.
const int kSources = halvane_bench::sized(20, 2);
constexpr int kEntries = 100;
const int kFolders = halvane_bench::sized(10, 2);
const int kPlugins = halvane_bench::sized(200, 10);

// tmp must stay the first member: the initializer of paths calls tmp.data_dir(), and members are
// initialized in declaration order.
struct Setup {
  halvane_test::TempDir tmp;
  registry::PluginPaths paths = registry::PluginPaths::from_data_dir(tmp.data_dir());
  registry::Surroundings around;
  registry::InstalledVersions installed;
  std::vector<fs::path> caches;
  std::vector<std::string> dirs;

  Setup() {
    around.environment = quarn_platform::Environment::of(
        {{"QUARN_OFFICIAL_PLUGINS_URL", "https://official.example/plugins/index.json"}});
    const std::string sha(64, 'a');
    std::vector<registry::Source> sources;
    for (int s = 0; s < kSources; ++s) {
      registry::Source src;
      // Source 0 gets the id "official"; the others get ten zero-padded hex digits, so source 10
      // becomes src-000000000a.
      src.id = s == 0 ? "official" : fmt::format("src-{:010x}", s);
      src.name = fmt::format("源 {}", s);
      src.url = fmt::format("https://s{}.example/index.json", s);
      sources.push_back(src);
      std::string doc = R"({"schema":1,"name":"n","plugins":[)";
      // The s % 5 makes ids repeat across sources: 20 sources give 2,000 entries but 500 distinct
      // ids, with p-0-7 appearing in sources 0, 5, 10 and 15.
      for (int e = 0; e < kEntries; ++e)
        doc += fmt::format(
            R"({}{{"id":"p-{}-{}","name":"插件 {}","description":"一句话说明","version":"1.{}.0",)"
            R"("tags":["报警","日报"],"author":"作者","icon_url":"icons/{}.svg",)"
            R"("zip_url":"zips/p-{}.zip","sha256":"{}","size":12345,"has_ui":false}})",
            e ? "," : "", s % 5, e, e, s, e, e, sha);
      // Setup aborts on a failed step, since a partly built tree would give a timing for less
      // work.
      const auto file = registry::cache_file(paths, src.id);
      if (!file) std::abort();
      // tmp.write is given a path relative to the temp root, hence fs::relative. The closing "]}"
      // is added here, after the last entry.
      tmp.write(fs::relative(*file, tmp.root()), doc + "]}");
      caches.push_back(*file);
    }
    if (!registry::save_sources(paths, sources)) std::abort();
    for (int d = 0; d < kFolders; ++d) {
      for (int p = 0; p < kPlugins; ++p)
        tmp.write(fmt::format("dev{}/l-{}-{}/plugin.json", d, d, p),
                  fmt::format(R"({{"id":"l-{}-{}","name":"本地 {}","description":"d",)"
                              R"("version":"0.1.0","tags":["x"],"tools":["read_x"]}})",
                              d, p, p));
      // fs::canonical throws for a path that does not exist, so this has to follow the inner loop
      // that fills the folder.
      dirs.push_back(fs::canonical(tmp.root() / fmt::format("dev{}", d)).string());
    }
    if (!registry::save_local_dirs(paths, dirs)) std::abort();
    // Marks ten plugins as installed, p-0-0 to p-0-90, at 1.0.0. The indexes list entry e as
    // 1.e.0, so p-0-0 matches its listed version and the other nine are behind, for example p-0-10
    // at 1.10.0.
    for (int e = 0; e < kEntries; e += 10)
      installed.emplace_back(fmt::format("p-0-{}", e), "1.0.0");
  }
};

void BM_AllAvailable(benchmark::State& state) {
  Setup s;
  std::size_t items = 0;
  for (auto _ : state) {
    // The list is a local of the loop body, so freeing it is timed along with building it.
    auto list = registry::all_available(s.paths, s.installed, "1.0.0", s.around);
    items = list.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_AllAvailable)->Unit(benchmark::kMillisecond);

// The same files read (the two lists included) and the same folders walked,
// nothing parsed.
void BM_BareReads(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const char* list : {".registries.json", ".local-sources.json"})
      bytes += quarn_core::fs::read_whole_file(s.paths.plugins_dir / list)->size();
    for (const auto& file : s.caches) bytes += quarn_core::fs::read_whole_file(file)->size();
    // Adds the is_directory check and the plugin.json read per folder; a file that cannot be read
    // adds nothing to the sum.
    for (const auto& dir : s.dirs)
      for (const auto& e : fs::directory_iterator(dir))
        if (fs::is_directory(e.path()))
          if (auto text = quarn_core::fs::read_whole_file(e.path() / "plugin.json"))
            bytes += text->size();
    // Keeps the byte sum observable, so the compiler cannot drop the work that leads to it.
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_BareReads)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
