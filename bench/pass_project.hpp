#pragma once
// A project of the collection pass benchmarks, written to real project files
// and run by a runtime built as the program builds it: `tags` names spread
// over `screens` screens, every tenth calculated from its io neighbour, the
// io tags on `channels` in turn (empty: the default simulator).

#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/app_state.hpp"
#include "server/project/project_file_cache.hpp"
#include "server/runtime/collect_once.hpp"
#include "server/runtime/collect_runtime.hpp"
#include "support/app/make_app_state.hpp"
#include "support/project_dir.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_dir.hpp"

namespace pass_bench {

using quarn_core::screen::Screen;
using quarn_core::tag_table::TagDef;
using quarn_core::tag_table::TagKind;

// CPU time of the whole process, so that work on the blocking pool counts.
inline double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline std::string tag_name(std::size_t i) { return fmt::format("T{:06}", i); }

struct Shape {
  std::size_t tags = 0;
  std::size_t screens = 1;
  std::vector<std::string> channels{};
  // Each screen's points split evenly over this many units, "u0", "u1", ...
  std::size_t units_per_screen = 1;
  // The defined value and set point of every point; none leaves points
  // without a value, which the simulator keeps empty.
  std::optional<double> point_value{};
  // The runtime's clock; the system clock when null.
  const quarn_core::Clock* clock = nullptr;
  // The program's alarm, history and OEE engines over their files, rather
  // than the null ones.
  bool engines = false;
  // Point ids numbered within their unit without padding, "u0-p9" before
  // "u0-p10": out of byte order, as in projects drawn by hand. Else the unit
  // and tag, "u0-T000009", which sort as they are visited.
  bool numbered_ids = false;
};

struct Project {
  halvane_test::TempDir dir;
  std::vector<TagDef> tags;
  std::vector<Screen> screens;
  std::shared_ptr<halvane::AppState> state;

  explicit Project(const Shape& shape) {
    for (std::size_t i = 0; i < shape.tags; ++i) {
      TagDef t = halvane_test::tag_named(tag_name(i));
      if (i % 10 == 9) {
        t.kind = TagKind::calc;
        t.expression = fmt::format("{} * 2 + 1", tag_name(i - 1));
      } else if (!shape.channels.empty()) {
        t.channel_id = shape.channels[i % shape.channels.size()];
        t.address = fmt::format("4{:05}", i);
      }
      tags.push_back(std::move(t));
    }
    const std::size_t per_screen = shape.tags / shape.screens;
    const std::size_t per_unit = per_screen / shape.units_per_screen;
    for (std::size_t s = 0; s < shape.screens; ++s) {
      halvane_test::ScreenBuilder screen(fmt::format("s{:02}", s));
      for (std::size_t u = 0; u < shape.units_per_screen; ++u) {
        std::vector<std::string> names;
        const std::size_t first = s * per_screen + u * per_unit;
        for (std::size_t i = first; i < first + per_unit; ++i) names.push_back(tag_name(i));
        screen.unit(fmt::format("u{}", u), fmt::format("设备 {}", u), names);
      }
      Screen built = screen.build();
      if (shape.numbered_ids)
        for (auto& unit : built.units)
          for (std::size_t k = 0; k < unit.points.size(); ++k)
            unit.points[k].id = fmt::format("{}-p{}", unit.id, k);
      if (shape.point_value)
        for (auto& unit : built.units)
          for (auto& point : unit.points) {
            point.value = *shape.point_value;
            point.sp = *shape.point_value;
          }
      screens.push_back(std::move(built));
    }
    halvane_test::ProjectDir project(dir.data_dir());
    project.tags(tags);
    for (const Screen& s : screens) project.screen(s);
    state =
        halvane_test::make_app_state(dir, {.clock = shape.clock, .program_engines = shape.engines});
    // The files were written a moment ago; in a running plant they are older
    // than the racy window, which would have every pass of the first seconds
    // read them again.
    state->runtime->files =
        std::make_shared<halvane::project::ProjectFileCache>(std::chrono::milliseconds(0));
  }
  Project(std::size_t tag_count, std::size_t screen_count, std::vector<std::string> channels = {})
      : Project(
            Shape{.tags = tag_count, .screens = screen_count, .channels = std::move(channels)}) {}

  [[nodiscard]] halvane::runtime::CollectRuntime& rt() const { return *state->runtime; }
  [[nodiscard]] halvane_test::ProjectDir project_dir() const {
    return halvane_test::ProjectDir(dir.data_dir());
  }

  // One pass as the collection loop or an explicit collect runs it.
  [[nodiscard]] std::vector<quarn_collect::realtime::ScreenLive> pass(bool scheduled) const {
    return halvane_test::run_awaitable(halvane::runtime::collect_once(rt(), screens, scheduled));
  }
};

}  // namespace pass_bench
