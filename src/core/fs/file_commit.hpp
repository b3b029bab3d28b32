#pragma once
// One change of several files under one folder that a kill cannot leave half
// made. Each file's new bytes are first staged beside it, a small journal in
// the folder names every target and its staged file, and one atomic rewrite
// of that journal is the switch; only then do the staged files take their
// targets' names. Whenever the process stops, settle_commit at the next start
// finds the journal and completes the change (switched) or removes what was
// staged (not switched), so that afterwards every target holds all of its
// old bytes or all of its new ones, and all targets the same side of it.
//
// The steps of commit_files, in the order they run:
//  1. refuses when a journal is already there (settle it first); checks every
//     change (a path inside the folder, no folder at the target, a file to
//     remove present) and makes the missing folders of the targets;
//  2. writes the journal "staged", naming each target and its staged file;
//  3. writes and syncs each staged file beside its target, with the bits of
//     the file it replaces; then syncs the folders that hold them;
//  4. rewrites the journal "switched": from here the change stands;
//  5. renames each staged file over its target and removes each file to
//     remove, in the order given;
//  6. syncs the touched folders, removes the journal and syncs the folder.
// A failure in steps 1 to 4 removes what was staged and the journal: nothing
// changed. A failure in 5 or 6 leaves the journal switched, and the next
// settle_commit completes the change.
//
// Threads: blocking file work, never on an event loop. Commits and settles
// under one folder must not overlap; the caller serialises them (the project
// store does, under the project lock). Staged names carry the process id and
// the shared write counter, so they never collide with a target or another
// write's temporary file.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/error.hpp"

namespace quarn_core::fs {

// The journal's name inside the committing folder.
inline constexpr std::string_view kCommitJournal = ".commit-journal.json";

struct FileChange {
  // Relative to the committing folder, "/"-separated; no empty, "." or ".."
  // part. At most one change per path.
  std::string path;
  // The file's new bytes; none removes the file.
  std::optional<std::string> bytes;
};

// The steps after which the test seam runs; `index` is the change's position
// for staged and applied, 0 otherwise.
enum class CommitStep { checked, journal_written, staged, switched, applied, finished };

struct CommitHooks {
  // Tests only: runs after each step; an error stops the commit right there,
  // as a kill would (nothing is cleaned up), and is returned as `stopped`.
  std::function<quarn_core::Status(CommitStep step, std::size_t index)> after_step;
};

// What refused a commit, for the callers that word it themselves.
enum class CommitFault {
  journal_left,  // a journal is already there (path: the journal)
  bad_change,    // a path outside the folder or named twice (path: as given)
  folder,        // a target's folder could not be made (path: the folder)
  target,        // a folder at the target, a file to remove missing, or its
                 // rename or removal failed (path: the target)
  staged_file,   // the staged file could not be written (path: the staged file)
  journal,       // the journal could not be written or removed (path: the journal)
  stopped,       // the test seam stopped it (index: for staged and applied)
};

struct CommitFailure {
  CommitFault fault;
  std::optional<std::size_t> index;  // the change it concerns, when one does
  std::filesystem::path path;
  bool switched = false;  // the change stands; settle_commit completes it
  quarn_core::Error cause;
};

// Makes the changes under `root` in one step, as above. No changes: nothing
// is written, no journal either.
[[nodiscard]] std::expected<void, CommitFailure> commit_files(
    const std::filesystem::path& root, std::span<const FileChange> changes,
    const CommitHooks& hooks = {});

struct Settled {
  enum class Outcome {
    nothing,      // no journal
    completed,    // switched: every change made
    rolled_back,  // not switched: the staged files removed, the targets as they were
    set_aside,    // the journal did not decode and was renamed to `journal`
  };
  Outcome outcome = Outcome::nothing;
  std::size_t files = 0;          // the changes the journal named
  std::filesystem::path journal;  // where it stood, or where it was set aside
};

// Finishes what a stopped commit under `root` left: completes a switched
// change, removes what an unswitched one staged, then removes the journal.
// A journal that does not decode is renamed "<journal>.bad" and its staged
// files are left alone. Fails with the file error that stopped it; the
// journal then stays for the next try.
[[nodiscard]] quarn_core::Result<Settled> settle_commit(const std::filesystem::path& root);

}  // namespace quarn_core::fs
