// One change of the project's files in one step: everything is prepared
// first, then the files go to disk in one commit.

#include <fmt/format.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/fs/unreadable_copy.hpp"
#include "server/logging/init.hpp"
#include "server/logging/warn_sink.hpp"
#include "server/os/read_file.hpp"
#include "server/project/file_kinds.hpp"
#include "server/project/project_change.hpp"
#include "server/project/project_commit.hpp"
#include "server/project/screen_summary_cache.hpp"
#include "server/project/screen_text.hpp"
#include "server/project/screens.hpp"
#include "server/text/path_text.hpp"

namespace halvane::project {

namespace fs = std::filesystem;

namespace {

// One file of the change, fully encoded before anything is written: where it goes, its whole new
// text, and an optional check of the bytes it replaces. A null `loads` means the old file is
// replaced without that check, as for screens.
struct Planned {
  fs::path path;
  std::string text;
  // For the four project files: whether bytes in place would still load.
  bool (*loads)(std::string_view) = nullptr;
};

// Binds a file kind known at compile time into a plain function, whose address Planned can hold.
template <const auto& Kind>
bool loads_as(std::string_view bytes) {
  return detail::file_text_loads(bytes, Kind);
}

// Adds one project file to the plan without touching the disk. The records are taken by value
// because sorting reorders them, and the caller's list must stay as it was. When encoding fails
// the plan is left unchanged.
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

// For failures that leave the files of this change as they were; a commit that has already
// switched gets other words in failed_commit.
std::string rolled_back(const fs::path& path) {
  return fmt::format("保存 {} 失败，已回滚本次修改", text::path_text(path));
}

// A project file in place that no longer loads still holds what the user
// wrote; it is kept before being replaced, and the save stops when it cannot
// be read or kept.
quarn_core::Status keep_undecodable(const Planned& p, const quarn_core::Clock& clock) {
  if (!p.loads) return {};
  auto bytes = os::read_file_if_present(p.path);
  if (!bytes) return std::unexpected(std::move(bytes.error()).context(rolled_back(p.path)));
  // An absent file has nothing to keep, and one that still loads is replaced without a copy. Only
  // bytes that fail the check go on to be copied.
  if (!*bytes || p.loads(**bytes)) return {};
  auto copy = quarn_core::fs::keep_unreadable_copy(p.path, clock, "halvane::project",
                                                   logging::warn_sink());
  if (!copy) return std::unexpected(std::move(copy.error()).context(rolled_back(p.path)));
  return {};
}

// The failed commit in the save's words: before the switch nothing changed;
// after it the change stands and the next settle completes it.
quarn_core::Error failed_commit(const std::vector<Planned>& plan, const fs::path& data_dir,
                                CommitFailure failure) {
  // The index counts the changes handed to the commit, which are built from the plan one for one
  // and in its order, so index 2 is plan[2]. A failure without an index is reported against the
  // commit journal.
  const fs::path file = failure.index ? plan[*failure.index].path
                                      : detail::project_dir(data_dir) / quarn_core::fs::kCommitJournal;
  quarn_core::Error cause = std::move(failure.cause);
  // Added before the outer message, so the staged file's path stands between the save's own words
  // and the underlying cause.
  if (failure.fault == quarn_core::fs::CommitFault::staged_file)
    cause = std::move(cause).context(
        fmt::format("写入暂存文件失败：{}", text::path_text(failure.path)));
  // Past the switch the new state counts as saved, so the message must not claim a rollback.
  if (failure.switched)
    return std::move(cause).context(fmt::format(
        "保存 {} 没有完成：本次修改已生效，其余文件会在下次修改或重启时补完", text::path_text(file)));
  return std::move(cause).context(rolled_back(file));
}

// Both savers' work, over the change's parts as they lie.
std::expected<void, ChangeFailure> save_files(
    const fs::path& data_dir, std::span<const Screen> screens,
    const std::optional<std::vector<TagDef>>& tags,
    const std::optional<std::vector<AlarmRule>>& rules,
    const std::optional<std::vector<HistoryGroup>>& groups,
    const std::optional<quarn_core::oee::OeeProjectConfig>& oee,
    std::span<const EncodedFile> encoded, ScreenSummaryCache& summaries,
    const quarn_core::Clock& clock, const CommitHooks& hooks) {
  // Used just for failures before the commit, when none of the change's files has been written.
  const auto refused = [](quarn_core::Error error) {
    return std::unexpected(ChangeFailure{.error = std::move(error)});
  };
  std::vector<Planned> plan;
  // Every screen is checked and encoded before the first write, so a bad third screen cannot leave
  // the first two saved.
  for (const Screen& screen : screens) {
    if (auto valid = detail::check_screen(screen); !valid) return refused(std::move(valid.error()));
    auto path = screen_file_path(data_dir, screen.id);
    if (!path) return refused(std::move(path.error()));
    auto text = detail::screen_file_text(screen);
    if (!text) return refused(std::move(text.error()));
    plan.push_back({std::move(*path), std::move(*text)});
  }
  using namespace detail;
  // An absent part leaves its file alone, whereas a present but empty list is still encoded and
  // replaces the file. The same holds for the parts below.
  if (tags) {
    if (auto st = plan_file<kTagsFile>(plan, data_dir, *tags, "序列化点表失败",
                                       &loads_as<kTagsFile>);
        !st)
      return refused(std::move(st.error()));
  }
  if (rules) {
    if (auto st = plan_file<kAlarmsFile>(plan, data_dir, *rules, "序列化报警规则失败",
                                         &loads_as<kAlarmsFile>);
        !st)
      return refused(std::move(st.error()));
  }
  if (groups) {
    if (auto st = plan_file<kHistoryFile>(plan, data_dir, *groups, "序列化历史归档失败",
                                          &loads_as<kHistoryFile>);
        !st)
      return refused(std::move(st.error()));
  }
  if (oee) {
    if (auto st = plan_file<kOeeFile>(plan, data_dir, *oee, "序列化设备统计配置失败",
                                      &loads_as<kOeeFile>);
        !st)
      return refused(std::move(st.error()));
  }
  // These arrive already encoded, so they are neither sorted nor given a newline here. Their paths
  // are taken relative to the project folder.
  for (const EncodedFile& file : encoded)
    plan.push_back({detail::project_dir(data_dir) / fs::path(file.path), file.text, file.loads});

  // Completes an earlier commit that switched but did not finish. It has to come before the next
  // loop, which judges the files in place and would otherwise look at bytes that are about to be
  // replaced.
  if (auto settled = settle_project_commit(data_dir); !settled)
    return refused(std::move(settled.error()));
  // All copies are made before the commit begins, so a file that cannot be kept stops the save
  // while every planned file is still in place.
  for (const Planned& p : plan)
    if (auto kept = keep_undecodable(p, clock); !kept) return refused(std::move(kept.error()));

  const fs::path project = detail::project_dir(data_dir);
  std::vector<FileChange> changes;
  changes.reserve(plan.size());
  // The commit takes names relative to the project folder with forward slashes:
  // "<project>/a/b.json" becomes "a/b.json". The order must stay the plan's, since failed_commit
  // uses the index to find the file.
  for (const Planned& p : plan)
    changes.push_back({.path = p.path.lexically_relative(project).generic_string(), .bytes = p.text});

  // Noted once the commit is over, whichever way it ends.
  const struct Noted {
    ScreenSummaryCache& summaries;
    bool screens;
    // Runs on failure too, because a commit can fail after the switch with the new screens already
    // in force, and summaries cached from the old ones would be stale. Returns above this point
    // never reach it.
    ~Noted() {
      if (screens) summaries.note_changed();
    }
  } noted{summaries, !screens.empty()};
  if (auto done = commit_project_files(data_dir, changes, hooks); !done) {
    // Read first, because the failure is moved away while the result is being built.
    const bool stands = done.error().switched;
    return std::unexpected(
        ChangeFailure{.error = failed_commit(plan, data_dir, std::move(done.error())), .stands = stands});
  }
  return {};
}

}  // namespace

// Passes the parts by reference, so `change` has to stay alive and unaltered until the call
// returns.
std::expected<void, ChangeFailure> save_project_change(const fs::path& data_dir,
                                                       const ProjectChange& change,
                                                       ScreenSummaryCache& summaries,
                                                       const quarn_core::Clock& clock,
                                                       const CommitHooks& hooks) {
  return save_files(data_dir, change.screens, change.tags, change.rules, change.groups, change.oee,
                    change.encoded, summaries, clock, hooks);
}

quarn_core::Status save_screen_with_config(
    const fs::path& data_dir, const std::vector<Screen>& screens,
    const std::optional<std::vector<TagDef>>& tags,
    const std::optional<std::vector<AlarmRule>>& rules,
    const std::optional<std::vector<HistoryGroup>>& groups,
    const std::optional<quarn_core::oee::OeeProjectConfig>& oee, ScreenSummaryCache& summaries,
    const quarn_core::Clock& clock, const CommitHooks& hooks) {
  // There are no encoded files in this form, hence the empty list.
  auto saved = save_files(data_dir, screens, tags, rules, groups, oee, {}, summaries, clock, hooks);
  // Only the error is passed on, not `stands`, so a caller learns from the message alone that a
  // failed save has taken effect.
  if (!saved) return std::unexpected(std::move(saved.error().error));
  return {};
}

}  // namespace halvane::project
