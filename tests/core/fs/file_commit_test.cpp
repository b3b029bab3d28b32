// The multi-file commit: a stop at every step, then the settle, leaves every
// target old or every target new; refusals change nothing.

#include "core/fs/file_commit.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/fs/write_file_atomic.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quarn_core::fs::commit_files;
using quarn_core::fs::CommitFault;
using quarn_core::fs::CommitHooks;
using quarn_core::fs::CommitStep;
using quarn_core::fs::FileChange;
using quarn_core::fs::kCommitJournal;
using quarn_core::fs::settle_commit;
using quarn_core::fs::Settled;
using Outcome = quarn_core::fs::Settled::Outcome;

// Every entry below `root` (files with their bytes, folders as "/").
std::map<std::string, std::string> tree(const fs::path& root) {
  // Keyed by relative path in a sorted map, so two trees compare with == whatever order the
  // iterator visits them in.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).generic_string();
    // Folders get an entry of their own so that an empty one still shows in a comparison. No file
    // in these tests holds just "/", so the two kinds can't be confused.
    if (e.is_directory()) {
      out[rel] = "/";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

void put(const fs::path& file, const std::string& bytes) {
  // Makes the project root as well on the first call, since TempDir supplies only the folder above
  // it.
  fs::create_directories(file.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the bytes are there for
  // whatever reads the file next.
  std::ofstream(file, std::ios::binary) << bytes;
}

mode_t commit_mode_of(const fs::path& p) {
  struct stat st {};
  // EXPECT, because ASSERT can't be used in a function that returns a value. After a failed stat
  // the zeroed struct gives mode 0.
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A project of three files, and one change of it that rewrites two, makes a
// new one in a new folder and removes one.
struct Project {
  // Must stay above `root`: members are initialized in declaration order and `root` is built from
  // it.
  halvane_test::TempDir tmp;
  fs::path root = tmp.root() / "project";
  // The order matters, since hooks and errors report a change by its index here: 0 tags, 1 screen
  // a, 2 screen b, 3 alarms. The first three carry bytes and are staged; the last has none, which
  // means remove the file.
  std::vector<FileChange> changes{
      {.path = "tags.json", .bytes = "new tags"},
      {.path = "screens/a/screen.json", .bytes = "new a"},
      {.path = "screens/b/screen.json", .bytes = "new b"},
      {.path = "alarms.json", .bytes = std::nullopt},
  };

  Project() {
    // screens/b is left out on purpose, so that the commit has both a folder and a file to create.
    put(root / "tags.json", "old tags");
    put(root / "screens/a/screen.json", "old a");
    put(root / "alarms.json", "old alarms");
  }

  [[nodiscard]] std::map<std::string, std::string> old_tree() const {
    return {{"alarms.json", "old alarms"},
            {"screens", "/"},
            {"screens/a", "/"},
            {"screens/a/screen.json", "old a"},
            {"tags.json", "old tags"}};
  }
  // Folders made by the check stay whichever way the commit ends.
  [[nodiscard]] std::map<std::string, std::string> old_tree_after_check() const {
    auto t = old_tree();
    t["screens/b"] = "/";
    return t;
  }
  [[nodiscard]] std::map<std::string, std::string> new_tree() const {
    return {{"screens", "/"},
            {"screens/a", "/"},
            {"screens/a/screen.json", "new a"},
            {"screens/b", "/"},
            {"screens/b/screen.json", "new b"},
            {"tags.json", "new tags"}};
  }
};

TEST(CommitFiles, WritesReplacesAndRemovesKeepingTheBits) {
  Project p;
  // 0640 is not what a new file gets under the usual mask 022 (0644), so finding it afterwards
  // shows the bits came from the old file.
  fs::permissions(p.root / "tags.json", fs::perms(0640));
  // The mask can only be read by setting it, so it is swapped for 022 and put back at once; the
  // commit runs under the original mask. With mask 022 the new file is expected at 0666 & ~022 =
  // 0644.
  const mode_t mask = ::umask(022);
  ::umask(mask);

  auto done = commit_files(p.root, p.changes);
  ASSERT_TRUE(done) << done.error().cause.joined();
  EXPECT_EQ(tree(p.root), p.new_tree()) << "no journal and no staged file is left";
  EXPECT_EQ(commit_mode_of(p.root / "tags.json"), 0640u);
  EXPECT_EQ(commit_mode_of(p.root / "screens/b/screen.json"), 0666u & ~mask);

  // Nothing to change writes nothing, not even a journal.
  ASSERT_TRUE(commit_files(p.tmp.root() / "absent", {}));
  EXPECT_FALSE(fs::exists(p.tmp.root() / "absent"));
}

// Each point a stop can come at, in the order the commit passes them.
struct StopAt {
  // `step` and `index` are matched against the hook's arguments, `switched` is the flag expected
  // in the error, and `settled` is what the settle afterwards must report.
  CommitStep step;
  std::size_t index;
  bool switched;
  Outcome settled;
};

TEST(CommitFiles, AStopAtEveryStepSettlesToAllOldOrAllNew) {
  // The switch divides the table: with a journal on disk, a stop before it rolls back and a stop
  // from it onwards completes. Three staged rows match the three writes, and four applied rows
  // also count the removal at index 3. Both ends settle to `nothing`, yet `checked` leaves the old
  // tree and `finished` the new one, which is why `switched` is a column of its own.
  const StopAt stops[] = {
      {CommitStep::checked, 0, false, Outcome::nothing},
      {CommitStep::journal_written, 0, false, Outcome::rolled_back},
      {CommitStep::staged, 0, false, Outcome::rolled_back},
      {CommitStep::staged, 1, false, Outcome::rolled_back},
      {CommitStep::staged, 2, false, Outcome::rolled_back},
      {CommitStep::switched, 0, true, Outcome::completed},
      {CommitStep::applied, 0, true, Outcome::completed},
      {CommitStep::applied, 1, true, Outcome::completed},
      {CommitStep::applied, 2, true, Outcome::completed},
      {CommitStep::applied, 3, true, Outcome::completed},
      {CommitStep::finished, 0, true, Outcome::nothing},
  };
  for (const StopAt& stop : stops) {
    SCOPED_TRACE(fmt::format("step {} index {}", static_cast<int>(stop.step), stop.index));
    Project p;
    // Fails at exactly one step and index; an empty Status lets the commit go on. The failure
    // stands in for a killed process, so the commit must leave its journal and staged files as
    // they lie instead of tidying up.
    const CommitHooks hooks{.after_step = [&](CommitStep step, std::size_t index) -> quarn_core::Status {
      if (step == stop.step && index == stop.index) return quarn_core::fail("killed");
      return {};
    }};
    auto done = commit_files(p.root, p.changes, hooks);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().fault, CommitFault::stopped);
    EXPECT_EQ(done.error().switched, stop.switched);
    EXPECT_EQ(fs::exists(p.root / kCommitJournal),
              stop.settled != Outcome::nothing) << "the journal is there exactly while unsettled";

    // Gets nothing but the root: all it needs to finish or undo the change has to come from the
    // disk.
    auto settled = settle_commit(p.root);
    ASSERT_TRUE(settled) << settled.error().joined();
    EXPECT_EQ(settled->outcome, stop.settled);
    // The count covers the whole change, 4 with the removal, even when the stop came after only
    // some files were staged or applied.
    if (stop.settled != Outcome::nothing) {
      EXPECT_EQ(settled->files, p.changes.size());
    }
    // Compares the full tree, so a leftover staged file or journal fails too. A stop at `checked`
    // already has the new folder screens/b, hence old_tree_after_check rather than old_tree.
    EXPECT_EQ(tree(p.root), stop.switched ? p.new_tree() : p.old_tree_after_check());

    // Settled once: a second settle finds nothing, and the next commit runs.
    EXPECT_EQ(settle_commit(p.root)->outcome, Outcome::nothing);
    const FileChange next{.path = "tags.json", .bytes = "next"};
    // A pointer and a count of one pass the single change without a vector. A leftover journal
    // would make this fail with journal_left.
    EXPECT_TRUE(commit_files(p.root, {&next, 1}));
  }
}

// The staged name the n-th file write from now takes (each write change
// draws the next value of the shared counter while it is checked).
fs::path staged_name(const fs::path& target, std::uint64_t ahead) {
  // Reads the counter without advancing it, so the name holds only if nothing draws from the
  // counter before the commit. With the counter at 7 and `ahead` 1, screen.json gives
  // .screen.json.<pid>.8.staged in the same folder; `ahead` 0 is the first write.
  return target.parent_path() / fmt::format(".{}.{}.{}.staged", target.filename().string(),
                                            ::getpid(),
                                            quarn_core::fs::WRITE_COUNTER.load() + ahead);
}

TEST(CommitFiles, ARefusalBeforeTheSwitchChangesNothing) {
  struct Row {
    const char* name;
    // Runs before the `before` snapshot is taken, so whatever it plants counts as old state that
    // must survive.
    std::function<void(Project&)> arrange;
    std::vector<FileChange> changes;  // the project's own when empty
    CommitFault fault;
    std::string path;  // relative to the project, "" for none checked
    std::string cause;
  };
  // In the two-change rows the valid change comes first, so a commit that applied changes as it
  // checked them would be caught having written tags.json. The last row blocks the second write's
  // staged name with a folder; by then the first staged file has been made and must be gone again
  // afterwards.
  const Row rows[] = {
      {"a folder at a target",
       [](Project& p) {
         // The old file has to go first, as a folder can't be created over it.
         fs::remove(p.root / "tags.json");
         fs::create_directories(p.root / "tags.json");
       },
       {{.path = "tags.json", .bytes = "x"}},
       CommitFault::target, "tags.json", "Is a directory"},
      {"a file to remove is missing",
       [](Project&) {},
       {{.path = "tags.json", .bytes = "x"}, {.path = "history.json", .bytes = std::nullopt}},
       CommitFault::target, "history.json", "No such file or directory"},
      {"a file where a folder belongs",
       [](Project& p) { put(p.root / "screens/c", "in the way"); },
       {{.path = "tags.json", .bytes = "x"}, {.path = "screens/c/screen.json", .bytes = "c"}},
       CommitFault::folder, "screens/c", "Not a directory"},
      {"a path above the folder",
       [](Project&) {},
       {{.path = "../outside.json", .bytes = "x"}},
       CommitFault::bad_change, "", ""},
      {"an absolute path",
       [](Project&) {},
       {{.path = "/tmp/outside.json", .bytes = "x"}},
       CommitFault::bad_change, "", ""},
      {"an empty part",
       [](Project&) {},
       {{.path = "screens//screen.json", .bytes = "x"}},
       CommitFault::bad_change, "", ""},
      {"a path named twice",
       [](Project&) {},
       {{.path = "tags.json", .bytes = "x"}, {.path = "tags.json", .bytes = std::nullopt}},
       CommitFault::bad_change, "", ""},
      {"the journal's own name",
       [](Project&) {},
       {{.path = std::string(kCommitJournal), .bytes = "x"}},
       CommitFault::bad_change, "", ""},
      {"a journal left by an earlier commit",
       [](Project& p) { put(p.root / kCommitJournal, R"({"state":"staged","files":[]})"); },
       {},
       CommitFault::journal_left, std::string(kCommitJournal), ""},
      {"the second staged file cannot be made",
       [](Project& p) { fs::create_directories(staged_name(p.root / "screens/a/screen.json", 1)); },
       {},
       CommitFault::staged_file, "", "File exists"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Project p;
    row.arrange(p);
    const auto before = tree(p.root);
    // An empty list selects the project's own changes, so a row can't use this table to test an
    // empty commit.
    const auto& changes = row.changes.empty() ? p.changes : row.changes;
    auto done = commit_files(p.root, changes);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().fault, row.fault);
    EXPECT_FALSE(done.error().switched);
    if (!row.path.empty()) {
      EXPECT_EQ(done.error().path, p.root / row.path);
    }
    if (!row.cause.empty()) {
      EXPECT_EQ(done.error().cause.joined(), row.cause);
    }
    // Not const, because the loop further down uses operator[] on it.
    auto after = tree(p.root);
    // Only folders the check made may be new.
    for (const auto& [rel, bytes] : after) {
      // A forgotten staged file would turn up here with its own bytes instead of "/" and fail.
      if (!before.contains(rel)) {
        EXPECT_EQ(bytes, "/") << rel;
      }
    }
    // operator[] yields an empty string for an entry that has vanished, which differs from the
    // bytes expected, so a deletion is caught as well as an edit.
    for (const auto& [rel, bytes] : before) EXPECT_EQ(after[rel], bytes) << rel;
    // This is where "../outside.json" leads from the project root, a place the two snapshots don't
    // cover.
    EXPECT_FALSE(fs::exists(p.tmp.root() / "outside.json"));
  }
}

// A rename that fails after the switch: the change stands, its journal stays
// until a settle can complete it.
TEST(CommitFiles, AFailureAfterTheSwitchIsCompletedByTheSettle) {
  Project p;
  // This hook always lets the commit go on; it only uses the moment after the switch to put an
  // obstacle in the way.
  const CommitHooks hooks{.after_step = [&](CommitStep step, std::size_t) -> quarn_core::Status {
    // A folder with a file in it takes the name the second rename needs.
    if (step == CommitStep::switched) {
      // A file can't be renamed onto a folder, so the rename for index 1 must fail. The file is
      // removed first because `put` needs a folder of that name.
      fs::remove(p.root / "screens/a/screen.json");
      put(p.root / "screens/a/screen.json/keep", "k");
    }
    return {};
  }};
  auto done = commit_files(p.root, p.changes, hooks);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().fault, CommitFault::target);
  EXPECT_EQ(done.error().index, 1u);
  EXPECT_TRUE(done.error().switched);
  EXPECT_TRUE(fs::exists(p.root / kCommitJournal));

  // The obstacle still stands, so the settle fails as well. It must report an error rather than an
  // outcome and keep the journal, the record a later settle works from.
  auto refused = settle_commit(p.root);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fs::exists(p.root / kCommitJournal)) << "kept for the next try";
  const FileChange next{.path = "tags.json", .bytes = "next"};
  auto blocked = commit_files(p.root, {&next, 1});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().fault, CommitFault::journal_left);

  // This clears the obstacle together with the old content of screen a, so the new bytes can only
  // come from the staged file.
  fs::remove_all(p.root / "screens/a/screen.json");
  auto settled = settle_commit(p.root);
  ASSERT_TRUE(settled) << settled.error().joined();
  EXPECT_EQ(settled->outcome, Outcome::completed);
  EXPECT_EQ(tree(p.root), p.new_tree());
}

TEST(SettleCommit, AJournalThatDoesNotDecodeIsSetAsideAndFollowedNowhere) {
  // One journal is cut short, one has a target path leading out of the project, one has a staged
  // name leading out of it, and one has a state word that is not known. Each must be refused as a
  // whole.
  const std::string journals[] = {
      "{\"state\":",
      R"({"state":"switched","files":[{"path":"../outside.json","staged":".x.1.2.staged"}]})",
      R"({"state":"switched","files":[{"path":"tags.json","staged":"../../outside.json"}]})",
      R"({"state":"halfway","files":[]})",
  };
  for (const std::string& text : journals) {
    SCOPED_TRACE(text);
    Project p;
    // Both files exist so that a journal wrongly followed would leave a trace: outside.json would
    // be overwritten or moved, or the staged file would lose its name.
    put(p.tmp.root() / "outside.json", "outside");
    put(p.root / ".x.1.2.staged", "staged");
    put(p.root / kCommitJournal, text);
    auto settled = settle_commit(p.root);
    // Setting a journal aside counts as success, so callers must look at the outcome to notice it.
    ASSERT_TRUE(settled) << settled.error().joined();
    EXPECT_EQ(settled->outcome, Outcome::set_aside);
    EXPECT_EQ(settled->journal, p.root / (std::string(kCommitJournal) + ".bad"));
    // The journal's own name is missing from `want`, so the comparison also proves that the
    // journal was moved and not copied.
    auto want = p.old_tree();
    want[".x.1.2.staged"] = "staged";
    want[std::string(kCommitJournal) + ".bad"] = text;
    EXPECT_EQ(tree(p.root), want);
    EXPECT_EQ(tree(p.tmp.root())["outside.json"], "outside");
  }
}

TEST(SettleCommit, NoProjectFolderIsNothingToSettle) {
  halvane_test::TempDir tmp;
  // The folder was never created, and that is a plain success, so a settle can run before any
  // project exists.
  auto settled = settle_commit(tmp.root() / "none");
  ASSERT_TRUE(settled) << settled.error().joined();
  EXPECT_EQ(settled->outcome, Outcome::nothing);
}

}  // namespace
