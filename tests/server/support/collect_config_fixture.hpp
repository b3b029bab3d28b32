#pragma once
// A data directory for the settings-file tests, with the warnings of the two
// modules that may report on the file captured.

#include <spdlog/spdlog.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "server/logging/init.hpp"
#include "server/runtime/collect_config.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace halvane_test {

struct CollectConfigFixture {
  TempDir tmp;
  LogCapture runtime_log{halvane::logging::logger("halvane::runtime")};
  LogCapture project_log{halvane::logging::logger("halvane::project")};

  [[nodiscard]] std::filesystem::path data_dir() const { return tmp.data_dir(); }
  [[nodiscard]] std::filesystem::path project() const { return tmp.data_dir() / "project"; }
  [[nodiscard]] std::filesystem::path file() const { return project() / "collect.json"; }

  void put(std::string_view bytes) const { tmp.write("data/project/collect.json", bytes); }
  [[nodiscard]] std::string bytes(const std::filesystem::path& p) const {
    return tmp.read(std::filesystem::relative(p, tmp.root()));
  }

  // Every line either module logged, whatever its level.
  [[nodiscard]] std::vector<std::string> logged() const {
    std::vector<std::string> out;
    for (const auto* log : {&runtime_log, &project_log})
      for (const auto& l : log->lines())
        out.push_back(std::string(spdlog::level::to_string_view(l.level).data()) + " " + l.message);
    return out;
  }
};

}  // namespace halvane_test
