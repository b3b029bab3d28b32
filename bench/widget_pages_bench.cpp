// Drawing pages, each costly path against a bare reference in the same run
// (`ratio` = measured / reference):
//   - serving a chart page: the read, the marker search and the rebuild with
//     the ~210 KB inline chart library, against the bare read of the stored
//     file (the same bytes); goal ratio <= 2;
//   - saving into a folder that already holds 50 pages, with the listing and
//     the prune of the oldest, against a bare exclusive create and write of
//     the same page;
//   - the checks of a 256 KiB drawing, and of an oversized one, which costs
//     only the trim.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "agent/widget/drawing_checks.hpp"
#include "agent/widget/page_template.hpp"
#include "agent/widget/pages.hpp"
#include "core/fs/read_file.hpp"
#include "support/bench_data_dir.hpp"
#include "support/fastest.hpp"
#include "support/smoke.hpp"

namespace {

namespace w = quarn_agent::widget;

// One millisecond later on every reading, so saved ids never collide.
class SteppingClock final : public quarn_core::Clock {
 public:
  [[nodiscard]] std::int64_t now_ms() const override { return ++ms_; }
  [[nodiscard]] std::int64_t now_ns() const override { return now_ms() * 1'000'000; }
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::now();
  }
  [[nodiscard]] quarn_core::LocalTime local_time(std::int64_t epoch_ms) const override {
    return quarn_core::local_time_of(epoch_ms);
  }

 private:
  mutable std::atomic<std::int64_t> ms_{1'767'225'600'000};
};

constexpr std::string_view kChart =
    R"(<h2 class="sr-only">近7日各产线 OEE</h2><div style="position:relative;width:100%;height:300px"><canvas id="c1" role="img" aria-label="OEE">OEE</canvas></div><script>new Chart(document.getElementById('c1'),{type:'bar',data:{labels:['一线','二线','三线'],datasets:[{data:[82,76,88],backgroundColor:'#378ADD'}]},options:{responsive:true,maintainAspectRatio:false,plugins:{legend:{display:false}}}});</script>)";

void BM_ServeChartPage(benchmark::State& state) {
  halvane_bench::DataDir data;
  SteppingClock clock;
  const auto dir = data.path() / "widgets";
  auto saved = w::save_in(dir, "近7日OEE对比", kChart, clock);
  if (!saved) std::abort();
  const double reference_ns = halvane_bench::fastest_ns(
      [&] { return quarn_core::fs::read_whole_file(saved->path)->size(); }, 50);
  std::size_t bytes = 0;
  const double best_ns = halvane_bench::best_of_loop(state, [&] {
    auto page = w::read_in(dir, saved->id);
    bytes = page->size();
    return bytes;
  });
  state.counters["page_bytes"] = static_cast<double>(bytes);
  state.counters["library_bytes"] = static_cast<double>(w::chart_library().size());
  state.counters["ratio"] = best_ns / reference_ns;
}
BENCHMARK(BM_ServeChartPage)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(halvane_bench::iterations(200));

void BM_SaveIntoFullFolder(benchmark::State& state) {
  halvane_bench::DataDir data;
  SteppingClock clock;
  const auto dir = data.path() / "widgets";
  constexpr std::string_view kSvg =
      R"(<svg viewBox="0 0 680 200" role="img"><title>t</title><rect class="box" x="40" y="40" width="200" height="56"/></svg>)";
  for (int i = 0; i < 50; ++i) {
    if (!w::save_in(dir, "流程", kSvg, clock)) std::abort();
  }
  const std::string page = w::document("流程", kSvg);
  int n = 0;
  const double reference_ns = halvane_bench::fastest_ns(
      [&] {
        const auto path = data.path() / fmt::format("ref-{}.html", n++);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        const auto written = ::write(fd, page.data(), page.size());
        ::close(fd);
        return written;
      },
      50);
  const double best_ns = halvane_bench::best_of_loop(state, [&] {
    return w::save_in(dir, "流程", kSvg, clock).has_value();
  });
  state.counters["pages_left"] = static_cast<double>(w::list_widget_files(dir).size());
  state.counters["ratio"] = best_ns / reference_ns;
}
BENCHMARK(BM_SaveIntoFullFolder)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(halvane_bench::iterations(200));

void BM_Validate(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::string code = "<div style=\"color:var(--color-text-primary)\">";
  while (code.size() + 6 < size) code += "产线 OEE 82% ";
  code.resize(size - 6, ' ');
  code += "</div>";
  for (auto _ : state) benchmark::DoNotOptimize(w::validate("t", code));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Validate)->Arg(256 * 1024)->Arg(300 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
