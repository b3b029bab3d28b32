// Several screens with the tag, alarm, history and OEE files in one step:
// everything is prepared first, and a failed write undoes the writes before it.

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "server/logging/init.hpp"
#include "server/os/os_error.hpp"
#include "server/os/read_file.hpp"
#include "server/project/file_kinds.hpp"
#include "server/project/screen_summary_cache.hpp"
#include "server/project/screen_text.hpp"
#include "server/project/screens.hpp"
#include "core/fs/unreadable_copy.hpp"
#include "server/logging/warn_sink.hpp"
#include "core/fs/write_file_atomic.hpp"
#include "server/text/path_text.hpp"

namespace halvane::project {

namespace fs = std::filesystem;

namespace {

struct Planned {
  fs::path path;
  std::string text;
  // For the four project files: whether bytes in place would still load.
  bool (*loads)(std::string_view) = nullptr;
  // What stood there before, for the undo.
  bool absent = false;
  std::string before{};
};

template <const auto& Kind>
bool loads_as(std::string_view bytes) {
  return detail::file_text_loads(bytes, Kind);
}

template <const auto& Kind, class T>
quarn_core::Status plan_file(std::vector<Planned>& plan, const fs::path& data_dir, T records,
                             std::string_view encode_failed, bool (*loads)(std::string_view)) {
  Kind.sort(records);
  auto text = Kind.document(records);
  if (!text) return std::unexpected(std::move(text.error()).context(std::string(encode_failed)));
  text->push_back('\n');
  plan.push_back({detail::file_path(data_dir, Kind), std::move(*text), loads});
  return {};
}

std::string rolled_back(const fs::path& path) {
  return fmt::format("保存 {} 失败，已回滚本次修改", text::path_text(path));
}

// Only "nothing there" counts as absent: a file that exists but cannot be read
// would be deleted by an undo, so the whole save is refused instead.
quarn_core::Status take_snapshot(Planned& p) {
  auto bytes = os::read_file_if_present(p.path);
  if (!bytes) return std::unexpected(std::move(bytes.error()).context(rolled_back(p.path)));
  if (*bytes)
    p.before = std::move(**bytes);
  else
    p.absent = true;
  return {};
}

quarn_core::Status write_planned(const Planned& p) {
  std::error_code ec;
  fs::create_directories(p.path.parent_path(), ec);
  if (ec) return std::unexpected(os::error(ec.value()));
  auto written = quarn_core::fs::write_file_atomic(p.path, p.text, true);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

void undo(const Planned& p) {
  std::string failure;
  if (p.absent) {
    std::error_code ec;
    fs::remove(p.path, ec);
    if (ec) failure = os::error_text(ec.value());
  } else if (auto restored = quarn_core::fs::write_file_atomic(p.path, p.before, true); !restored) {
    failure = restored.error().message();
  }
  if (!failure.empty())
    logging::logger("halvane::project").warn("回滚 {} 失败：{}", text::path_text(p.path), failure);
}

}  // namespace

quarn_core::Status save_screen_with_config(
    const fs::path& data_dir, const std::vector<Screen>& screens,
    const std::optional<std::vector<TagDef>>& tags,
    const std::optional<std::vector<AlarmRule>>& rules,
    const std::optional<std::vector<HistoryGroup>>& groups,
    const std::optional<quarn_core::oee::OeeProjectConfig>& oee, const quarn_core::Clock& clock) {
  std::vector<Planned> plan;
  for (const Screen& screen : screens) {
    if (auto valid = detail::check_screen(screen); !valid) return valid;
    auto path = screen_file_path(data_dir, screen.id);
    if (!path) return std::unexpected(std::move(path.error()));
    auto text = detail::screen_file_text(screen);
    if (!text) return std::unexpected(std::move(text.error()));
    plan.push_back({std::move(*path), std::move(*text)});
  }
  using namespace detail;
  if (tags) {
    if (auto st =
            plan_file<kTagsFile>(plan, data_dir, *tags, "序列化点表失败", &loads_as<kTagsFile>);
        !st)
      return st;
  }
  if (rules) {
    if (auto st = plan_file<kAlarmsFile>(plan, data_dir, *rules, "序列化报警规则失败",
                                         &loads_as<kAlarmsFile>);
        !st)
      return st;
  }
  if (groups) {
    if (auto st = plan_file<kHistoryFile>(plan, data_dir, *groups, "序列化历史归档失败",
                                          &loads_as<kHistoryFile>);
        !st)
      return st;
  }
  if (oee) {
    if (auto st = plan_file<kOeeFile>(plan, data_dir, *oee, "序列化设备统计配置失败",
                                      &loads_as<kOeeFile>);
        !st)
      return st;
  }

  for (Planned& p : plan)
    if (auto st = take_snapshot(p); !st) return st;
  // A project file in place that no longer loads still holds what the user
  // wrote; it is kept before being replaced, and the save stops when it
  // cannot be kept.
  for (const Planned& p : plan) {
    if (p.absent || !p.loads || p.loads(p.before)) continue;
    auto copy = quarn_core::fs::keep_unreadable_copy(p.path, clock, "halvane::project",
                                                     logging::warn_sink());
    if (!copy) return std::unexpected(std::move(copy.error()).context(rolled_back(p.path)));
  }

  // Noted once the writes and any undoing are over, whichever way they end.
  const struct Noted {
    bool screens;
    ~Noted() {
      if (screens) note_screens_changed();
    }
  } noted{!screens.empty()};
  for (std::size_t k = 0; k < plan.size(); ++k) {
    auto written = write_planned(plan[k]);
    if (written) continue;
    for (std::size_t i = 0; i < k; ++i) undo(plan[i]);
    return std::unexpected(std::move(written.error()).context(rolled_back(plan[k].path)));
  }
  return {};
}

}  // namespace halvane::project
