#pragma once
// A data directory for the project store tests: its files, the store's
// warnings captured, and a manual clock for the names of backups and `.bad-`
// copies.

#include <spdlog/spdlog.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/logging/init.hpp"
#include "server/project/screen_summary_cache.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/project_dir.hpp"
#include "support/temp_dir.hpp"

namespace halvane_test {

struct ProjectFixture {
  TempDir tmp;
  ProjectDir dir{tmp.data_dir()};
  ManualClock clock;  // 2026-01-01 08:00:00.000 local
  halvane::project::ScreenSummaryCache summaries{clock};  // told of every screen save
  LogCapture log{halvane::logging::logger("halvane::project")};

  [[nodiscard]] std::filesystem::path data_dir() const { return tmp.data_dir(); }
  [[nodiscard]] std::vector<std::string> warnings() const {
    return log.messages(spdlog::level::warn);
  }
};

}  // namespace halvane_test
