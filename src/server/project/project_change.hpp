#pragma once
// The files of one project change written in one commit (project_commit.hpp):
// screens, the four project files and files another module encodes (the
// collection settings), all prepared before anything is written. A failure
// or a kill leaves every file of the change as it was or every file new.
// save_screen_with_config (screens.hpp) is this for the screens and the four
// files; the collection runtime hands its settings in here when a change
// writes them together with the tag table.
//
// Threads: blocking file work, under the project lock.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/fs/file_commit.hpp"
#include "core/oee/config.hpp"
#include "server/project/records.hpp"

namespace halvane::project {
class ScreenSummaryCache;
}  // namespace halvane::project

namespace halvane::project {

// A file of project/ in its owner's encoding.
struct EncodedFile {
  std::string path;  // relative to project/, "/"-separated
  std::string text;  // the whole new file
  // Whether bytes in place would still load; a file that would not is kept as
  // a `.bad-` copy before it is replaced.
  bool (*loads)(std::string_view bytes) = nullptr;
};

// An absent project file is left alone; an empty list writes "[]".
struct ProjectChange {
  std::vector<Screen> screens;
  std::optional<std::vector<TagDef>> tags;
  std::optional<std::vector<AlarmRule>> rules;
  std::optional<std::vector<HistoryGroup>> groups;
  std::optional<quarn_core::oee::OeeProjectConfig> oee;
  std::vector<EncodedFile> encoded;

  [[nodiscard]] bool empty() const {
    return screens.empty() && !tags && !rules && !groups && !oee && encoded.empty();
  }
};

struct ChangeFailure {
  quarn_core::Error error;  // in the save's words, naming the file that failed
  // The switch was made: the change stands on disk, and the next settle
  // completes what a failed rename left.
  bool stands = false;
};

// Writes `change`: a change a stop left behind is settled first, undecodable
// project files in place are kept as `.bad-` copies named by `clock`, then
// every file goes in one commit, noted to `summaries` when it holds screens.
// No screen backups. Hooks are for tests.
[[nodiscard]] std::expected<void, ChangeFailure> save_project_change(
    const std::filesystem::path& data_dir, const ProjectChange& change,
    ScreenSummaryCache& summaries,
    const quarn_core::Clock& clock = quarn_core::system_clock(),
    const quarn_core::fs::CommitHooks& hooks = {});

}  // namespace halvane::project
