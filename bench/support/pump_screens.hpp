#pragma once
// The process screens the tag-side benchmarks share: "screen-<s>" with
// `units` pumps "unit-<u>", each with `points` bound points, written into the
// data directory's screens folder as the project store keeps them.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/screen/screen.hpp"
#include "core/screen/screen_json.hpp"

namespace halvane_bench {

// `tag_of(n)` names the tag of the n-th point written, counting across screens.
template <class TagOf>
void write_pump_screens(const std::filesystem::path& data, std::size_t screens,
                        std::size_t units, std::size_t points, TagOf&& tag_of) {
  namespace qs = quarn_core::screen;
  std::size_t next = 0;
  for (std::size_t s = 0; s < screens; ++s) {
    qs::Screen screen;
    screen.id = "screen-" + std::to_string(s);
    screen.title = "工艺画面 " + std::to_string(s);
    screen.archetype = "process";
    for (std::size_t u = 0; u < units; ++u) {
      qs::Unit& unit = screen.units.emplace_back();
      unit.id = "unit-" + std::to_string(u);
      unit.name = "设备 " + std::to_string(u);
      unit.kind = "pump";
      for (std::size_t p = 0; p < points; ++p) {
        qs::PointDef& point = unit.points.emplace_back();
        point.id = unit.id + "-p" + std::to_string(p);
        point.label = "测点 " + std::to_string(p);
        point.tag = tag_of(next++);
      }
    }
    const std::filesystem::path file = data / "project" / "screens" / screen.id / "screen.json";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << *qs::write_screen_file(screen) << "\n";
  }
}

}  // namespace halvane_bench
