#pragma once
// The one way a change that writes more than one project file reaches the
// disk: a tag rename with the screens, rules, groups and equipment naming the
// tag, a screen delete's clean-up, a forced channel delete's tag table with
// the collection settings, an import, a restored backup, a received push.
// All of them go through commit_project_files, which makes the files
// of one change under project/ in one step (core/fs/file_commit.hpp): a kill
// at any moment leaves every file of the change old or every file new.
//
// Threads: blocking file work, under the project lock like every project
// write, so that no two commits or settles overlap.
// Invariant: between changes no journal is left in project/ unless a
// completion failed; settle_project_commit, run at start before the stores
// open and again before each change, clears it, or the change is refused.

#include <expected>
#include <filesystem>
#include <span>

#include "core/error.hpp"
#include "core/fs/file_commit.hpp"

namespace halvane::project {

using quarn_core::fs::CommitFailure;
using quarn_core::fs::CommitHooks;
using quarn_core::fs::FileChange;

// Completes or rolls back what a stopped change left in project/, with one
// warning line saying which and how many files; nothing when there is
// nothing to settle. Fails when it could not, logging the cause as well.
[[nodiscard]] quarn_core::Status settle_project_commit(const std::filesystem::path& data_dir);

// Makes `changes` (paths relative to project/) in one step. When the switch
// was made but a rename failed, it tries once at once to complete the change
// and succeeds when that does; otherwise the failure says whether the change
// stands (`switched`: the next settle completes it). Hooks are for tests.
[[nodiscard]] std::expected<void, CommitFailure> commit_project_files(
    const std::filesystem::path& data_dir, std::span<const FileChange> changes,
    const CommitHooks& hooks = {});

}  // namespace halvane::project
