/*
 * Wraps the core commit and settle calls for the project folder, adding log lines and one
 * immediate repair. Both functions derive the folder the same way, so a settle looks where the
 * commit worked. A commit that fails after its switch goes through the same settle as a change
 * left by an earlier stop.
 */
#include "server/project/project_commit.hpp"

#include "server/logging/init.hpp"
#include "server/project/file_kinds.hpp"
#include "server/text/path_text.hpp"

namespace halvane::project {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "halvane::project";

}  // namespace

quarn_core::Status settle_project_commit(const fs::path& data_dir) {
  using Outcome = quarn_core::fs::Settled::Outcome;
  auto& log = logging::logger(kLogTarget);
  auto settled = quarn_core::fs::settle_commit(detail::project_dir(data_dir));
  if (!settled) {
    log.warn("处理上次中断的工程修改失败：{}", settled.error().joined());
    return std::unexpected(std::move(settled.error()));
  }
  const std::string journal = text::path_text(settled->journal);
  switch (settled->outcome) {
    case Outcome::nothing:
      break;
    case Outcome::completed:
      log.warn("上次中断的工程修改已补完（{} 个文件）：{}", settled->files, journal);
      break;
    case Outcome::rolled_back:
      log.warn("上次中断的工程修改已撤销，工程文件保持修改前的内容（{} 个文件）：{}",
               settled->files, journal);
      break;
    case Outcome::set_aside:
      log.warn("工程修改日志无法解析，已另存为 {}，其中的修改既没有补完也没有撤销", journal);
      break;
  }
  return {};
}

std::expected<void, CommitFailure> commit_project_files(const fs::path& data_dir,
                                                        std::span<const FileChange> changes,
                                                        const CommitHooks& hooks) {
  auto done = quarn_core::fs::commit_files(detail::project_dir(data_dir), changes, hooks);
  // The order matters: error() may be called only once `done` is known to hold no value. A
  // `stopped` fault goes back untouched even after the switch.
  if (done || !done.error().switched || done.error().fault == quarn_core::fs::CommitFault::stopped)
    return done;
  logging::logger(kLogTarget)
      .warn("工程修改已生效但没有全部落到文件上，正在补完：{}：{}", text::path_text(done.error().path),
            done.error().cause.joined());
  // If settling fails too, its own error is only logged; the caller gets the first failure, with
  // its path and `switched` flag.
  if (settle_project_commit(data_dir)) return {};
  return done;
}

}  // namespace halvane::project
