/*
 * Runs the atomic writer on real folders and checks what it leaves on disk. The bytes go to a
 * temporary file beside the target, are synced, take the target's name, and then the folder is
 * synced. Several tests work out the temporary name in advance from the process id and the shared
 * counter, which holds only if nothing else writes between reading the counter and the call.
 * Others pass their own SyncCalls to look at the disk at each sync or to make one fail.
 */
#include "core/fs/write_file_atomic.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quarn_core::fs::SyncCalls;
using quarn_core::fs::system_sync_calls;
using quarn_core::fs::WRITE_COUNTER;
using quarn_core::fs::write_file_atomic;

// Lists one level only. Compared with the exact set of expected names, it exposes a temporary file
// left behind under whatever name.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Keeps just the permission bits, so results compare directly with values such as 0644. A failed
// stat is reported and gives 0, since `st` starts zeroed.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// `replace` false means create-only. An existing target is then no error: the call succeeds,
// reports that nothing was written, and the old content stays.
struct WriteRow {
  const char* name;
  std::optional<std::string> existing;  // content of a.json before the call
  bool replace;
  std::string data;
  bool want_written;
  std::string want_content;
};

TEST(WriteFileAtomic, ReplaceAndCreateOnlyLeaveNoTemporaryFile) {
  const WriteRow rows[] = {
      {"replace, new file", std::nullopt, true, "{\"a\":1}\n", true, "{\"a\":1}\n"},
      {"replace, existing file", "old", true, "new", true, "new"},
      {"replace with empty data", "old", true, "", true, ""},
      {"create-only, missing target", std::nullopt, false, "x", true, "x"},
      {"create-only, existing target", "old", false, "new", false, "old"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    halvane_test::TempDir tmp;
    const fs::path dir = tmp.root() / "p";
    fs::create_directories(dir);
    // nullopt leaves the folder empty, which is not the same as an existing file with no content.
    if (row.existing) tmp.write("p/a.json", *row.existing);
    const auto got = quarn_core::fs::write_file_atomic(dir / "a.json", row.data, row.replace);
    ASSERT_TRUE(got) << got.error().joined();
    // Two answers are checked apart: the ASSERT above says there was no error, the value says
    // whether the file was written.
    EXPECT_EQ(*got, row.want_written);
    EXPECT_EQ(tmp.read("p/a.json"), row.want_content);
    EXPECT_EQ(names_in(dir), std::set<std::string>{"a.json"});
  }
}

TEST(WriteFileAtomic, TemporaryNameCarriesPidAndConsecutiveCounter) {
  halvane_test::TempDir tmp;
  const fs::path dir = tmp.root() / "a";
  fs::create_directories(dir);
  // A folder at the temporary name makes the create step fail and shows the name.
  const std::uint64_t next = quarn_core::fs::WRITE_COUNTER.load();
  // The pattern is a dot, the target's name, the pid, the counter and .tmp. The counter is read,
  // not advanced, so the next write takes exactly this number.
  const std::string tmp_name =
      ".b.json." + std::to_string(::getpid()) + "." + std::to_string(next) + ".tmp";
  fs::create_directory(dir / tmp_name);
  const auto first = quarn_core::fs::write_file_atomic(dir / "b.json", "x", true);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "创建临时文件失败：" + (dir / tmp_name).string());
  fs::remove(dir / tmp_name);

  ASSERT_TRUE(quarn_core::fs::write_file_atomic(dir / "b.json", "x", true));
  // A failed call uses up its number too. If `next` is 5, the first call fails on 5, the second
  // writes with 6, and the counter then stands at 7.
  EXPECT_EQ(quarn_core::fs::WRITE_COUNTER.load(), next + 2);
}

TEST(WriteFileAtomic, FailuresNameTheStepAndLeaveTheTargetAlone) {
  halvane_test::TempDir tmp;
  const fs::path missing = tmp.root() / "nope" / "b.json";
  const auto no_folder = quarn_core::fs::write_file_atomic(missing, "x", true);
  ASSERT_FALSE(no_folder);
  // Only the start is compared, because the rest of the name holds the pid and the counter.
  EXPECT_TRUE(no_folder.error().message().starts_with("创建临时文件失败：" +
                                                      (tmp.root() / "nope" / ".b.json.").string()));
  // The single cause sits apart from the message, which names the step and the path.
  EXPECT_EQ(no_folder.error().causes().size(), 1u);
  // A missing parent folder is an error; the writer doesn't create it.
  EXPECT_FALSE(fs::exists(tmp.root() / "nope"));

  // A folder at the target: the rename fails, the temporary file goes.
  const fs::path dir = tmp.root() / "d";
  // `inner` makes the target a folder with content, so the check at the end can tell that the
  // failed rename left it whole.
  fs::create_directories(dir / "t.json" / "inner");
  const auto onto_folder = quarn_core::fs::write_file_atomic(dir / "t.json", "x", true);
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().message(), "替换文件失败：" + (dir / "t.json").string());
  EXPECT_EQ(names_in(dir), std::set<std::string>{"t.json"});
  EXPECT_TRUE(fs::is_directory(dir / "t.json" / "inner"));
}

TEST(WriteFileAtomic, BareFileNameGoesToTheWorkingDirectory) {
  halvane_test::TempDir tmp;  // the working directory is tmp.work()
  // A bare name has an empty parent path, so the temporary file and the folder sync need the
  // current directory in its place.
  const auto got = quarn_core::fs::write_file_atomic("bare.json", "[]", true);
  ASSERT_TRUE(got) << got.error().joined();
  EXPECT_EQ(tmp.read("work/bare.json"), "[]");
  EXPECT_EQ(names_in(tmp.work()), std::set<std::string>{"bare.json"});
}

TEST(WriteFileAtomic, LinkAtTheTemporaryNameIsNotFollowed) {
  halvane_test::TempDir tmp;
  const fs::path dir = tmp.root() / "p";
  fs::create_directories(dir);
  tmp.write("victim", "keep");
  const std::string tmp_name =
      ".b.json." + std::to_string(::getpid()) + "." + std::to_string(quarn_core::fs::WRITE_COUNTER.load()) + ".tmp";
  // If the create step followed this link, "secret" would land in `victim`, outside the target's
  // folder. The write must fail instead of going through it.
  fs::create_symlink(tmp.root() / "victim", dir / tmp_name);
  const auto got = quarn_core::fs::write_file_atomic(dir / "b.json", "secret", true);
  EXPECT_FALSE(got);
  EXPECT_EQ(tmp.read("victim"), "keep");
  EXPECT_FALSE(fs::exists(dir / "b.json"));
}

// With a forced mode, a file at the next temporary name (left by a crashed
// process of the same pid, or planted, possibly as a hard link to another
// file) is neither truncated nor written through.
TEST(WriteFileAtomic, ForcedWriteLeavesAFileAtTheTemporaryNameAlone) {
  halvane_test::TempDir tmp;
  const fs::path dir = tmp.root() / "p";
  fs::create_directories(dir);
  tmp.write("victim", "someone else's");
  ::chmod((tmp.root() / "victim").c_str(), 0644);
  const std::string tmp_name = ".b.json." + std::to_string(::getpid()) + "." +
                               std::to_string(WRITE_COUNTER.load()) + ".tmp";
  // A hard link is the same file under a second name, so truncating, writing or changing mode
  // through the temporary name would show on `victim`. Its bytes and its 0644 are both checked
  // below for that reason.
  fs::create_hard_link(tmp.root() / "victim", dir / tmp_name);
  const auto got = write_file_atomic(dir / "b.json", "secret", true, quarn_core::fs::ForcedMode{0600});
  ASSERT_FALSE(got);
  // With ForcedMode the failure carries its step and message as fields, unlike the plain overload,
  // whose error has a message() method.
  EXPECT_EQ(got.error().step, quarn_core::fs::WriteStep::temporary_file);
  EXPECT_EQ(got.error().message, "创建临时文件失败：" + (dir / tmp_name).string());
  EXPECT_EQ(tmp.read("victim"), "someone else's");
  EXPECT_EQ(mode_of(tmp.root() / "victim"), 0644u);
  EXPECT_FALSE(fs::exists(dir / "b.json"));
}

TEST(WriteFileAtomic, PermissionBits) {
  halvane_test::TempDir tmp;
  // A fixed mask makes the default predictable: 0666 & ~022 = 0644.
  const mode_t old_mask = ::umask(022);
  const fs::path dir = tmp.root() / "p";
  fs::create_directories(dir);

  // Replacing keeps the old file's bits, wider or narrower than the default.
  for (const mode_t bits : {mode_t{0600}, mode_t{0640}, mode_t{0664}}) {
    SCOPED_TRACE(bits);
    const fs::path p = dir / "keep.json";
    tmp.write("p/keep.json", "old");
    ::chmod(p.c_str(), bits);
    ASSERT_TRUE(quarn_core::fs::write_file_atomic(p, "new", true));
    // 0664 is the telling case: passed through mask 022 it would shrink to 0644, so the kept bits
    // must not be masked.
    EXPECT_EQ(mode_of(p), bits);
    // An explicit mode for new files does not override an existing file's.
    ASSERT_TRUE(quarn_core::fs::write_file_atomic(p, "newer", true, 0600));
    EXPECT_EQ(mode_of(p), bits);
  }

  // New files: the mode asked for, else 0666 less the mask.
  ASSERT_TRUE(quarn_core::fs::write_file_atomic(dir / "secret.json", "k", true, 0600));
  EXPECT_EQ(mode_of(dir / "secret.json"), 0600u);
  // The same request through the create-only path, which must respect the mode as well.
  ASSERT_TRUE(quarn_core::fs::write_file_atomic(dir / "secret2.json", "k", false, 0600));
  EXPECT_EQ(mode_of(dir / "secret2.json"), 0600u);
  ASSERT_TRUE(quarn_core::fs::write_file_atomic(dir / "plain.json", "k", true));
  EXPECT_EQ(mode_of(dir / "plain.json"), 0644u);
  ::umask(old_mask);
}


// What a power cut at each sync would leave: when the file is synced the
// temporary file must hold the new bytes while the target still holds the
// old; when the folder is synced the target must hold the new bytes.
TEST(WriteFileAtomic, SyncsTheFileBeforeItTakesTheNameAndTheFolderAfter) {
  for (const bool replace : {true, false}) {
    SCOPED_TRACE(replace ? "replace" : "create-only");
    halvane_test::TempDir tmp;
    const fs::path dir = tmp.root() / "p";
    fs::create_directories(dir);
    if (replace) tmp.write("p/a.json", "old");
    // Reads the target at the moment of the call, so each hook records what a crash right then
    // would leave under that name.
    const auto target_text = [&] {
      return fs::exists(dir / "a.json") ? tmp.read("p/a.json") : std::string("(none)");
    };
    std::vector<std::string> seen;
    // Each hook notes the state and then runs the real sync, so the write goes on as it normally
    // would.
    const quarn_core::fs::SyncCalls watch{
        .sync_file =
            [&](int fd) {
              // The descriptor is write-only; its name leads to the bytes.
              const fs::path synced = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
              // Both the folder and the name prefix must match: the temporary file has to sit
              // beside its target, where a rename stays within one file system.
              const bool temporary = synced.parent_path() == dir &&
                                     synced.filename().string().starts_with(".a.json.");
              seen.push_back(std::string(temporary ? "temporary file" : synced.string()) +
                             " holds " + tmp.read(fs::relative(synced, tmp.root())) +
                             ", target " + target_text());
              // The result is passed on because the writer takes an error number returned here,
              // such as EIO, as a failed sync.
              return quarn_core::fs::system_sync_calls().sync_file(fd);
            },
        .sync_folder =
            [&](const fs::path& d) {
              seen.push_back((d == dir ? "its folder" : d.string()) + ", target " +
                             target_text());
              quarn_core::fs::system_sync_calls().sync_folder(d);
            },
    };
    const auto got = quarn_core::fs::write_file_atomic(dir / "a.json", "new", replace, std::nullopt, watch);
    ASSERT_TRUE(got) << got.error().joined();
    // Comparing the whole list fixes the order and the count: one file sync, then one folder sync.
    // For create-only the first entry ends in "(none)", since no target exists yet.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        std::string("temporary file holds new, target ") +
                            (replace ? "old" : "(none)"),
                        "its folder, target new"}));
  }
}

TEST(WriteFileAtomic, FailedFileSyncLeavesTheOldTarget) {
  halvane_test::TempDir tmp;
  const fs::path dir = tmp.root() / "p";
  fs::create_directories(dir);
  tmp.write("p/a.json", "old");
  bool folder_synced = false;
  // The file sync reports EIO without touching the disk. The writer must then give up before the
  // rename, so the folder sync is never reached and its flag stays false.
  const quarn_core::fs::SyncCalls failing{.sync_file = [](int) { return EIO; },
                          .sync_folder = [&](const fs::path&) { folder_synced = true; }};
  const auto got = quarn_core::fs::write_file_atomic(dir / "a.json", "new", true, std::nullopt, failing);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("落盘失败：" + (dir / ".a.json.").string()))
      << got.error().message();
  EXPECT_EQ(tmp.read("p/a.json"), "old");
  EXPECT_EQ(names_in(dir), std::set<std::string>{"a.json"});
  EXPECT_FALSE(folder_synced);
}

// Forced bits hold for new and replaced files alike, whatever the mask and
// the old file's bits, and are already on the temporary file when its bytes
// are synced.
TEST(WriteFileAtomic, ForcedModeHoldsWhateverStoodBefore) {
  struct Row {
    const char* name;
    std::optional<mode_t> existing;  // bits of an older target
    mode_t mask;
    bool replace;
  };
  // With mask 0, bits left to the default would come out as 0666, so those rows show the mode is
  // really forced. The 0400 row works because a rename needs write access to the folder, not to
  // the file it replaces.
  const Row rows[] = {
      {"new file, open mask", std::nullopt, 0, true},
      {"new file, create-only", std::nullopt, 022, false},
      {"replaces a world-readable file", 0644, 022, true},
      {"replaces a wider file, open mask", 0666, 0, true},
      {"replaces a read-only file", 0400, 022, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    halvane_test::TempDir tmp;
    // Put back right after the write and before the first ASSERT, which would leave the test early
    // and let the row's mask leak into later tests.
    const mode_t old_mask = ::umask(row.mask);
    const fs::path dir = tmp.root() / "p";
    fs::create_directories(dir);
    const fs::path target = dir / "s.json";
    if (row.existing) {
      tmp.write("p/s.json", "old");
      ::chmod(target.c_str(), *row.existing);
    }
    std::vector<mode_t> synced_bits;
    const SyncCalls watch{.sync_file =
                              [&](int fd) {
                                // Asks through the descriptor, so these are the bits of the
                                // temporary file before it takes the target's name.
                                struct stat st {};
                                EXPECT_EQ(::fstat(fd, &st), 0);
                                synced_bits.push_back(st.st_mode & 0777);
                                return system_sync_calls().sync_file(fd);
                              },
                          .sync_folder = system_sync_calls().sync_folder};
    const auto got = write_file_atomic(target, "secret", row.replace,
                                       quarn_core::fs::ForcedMode{0600}, watch);
    ::umask(old_mask);
    // The first error() is the failure with its step and path; the second turns it into the
    // ordinary error that can be joined to text.
    ASSERT_TRUE(got) << got.error().error().joined();
    EXPECT_TRUE(*got);
    EXPECT_EQ(tmp.read("p/s.json"), "secret");
    EXPECT_EQ(mode_of(target), 0600u);
    // One entry of 0600 means one file sync, with the bits narrowed before it.
    EXPECT_EQ(synced_bits, std::vector<mode_t>{0600});
    EXPECT_EQ(names_in(dir), std::set<std::string>{"s.json"});
  }
}

// The failure of a forced write names its step, the path of that step and
// the operating system's error, apart from the writer's own words.
TEST(WriteFileAtomic, ForcedWriteFailureNamesItsStep) {
  halvane_test::TempDir tmp;
  const fs::path dir = tmp.root() / "p";
  fs::create_directories(dir);
  tmp.write("p/a.json", "old");
  const SyncCalls failing{.sync_file = [](int) { return EIO; },
                          .sync_folder = system_sync_calls().sync_folder};
  const auto at_sync =
      write_file_atomic(dir / "a.json", "new", true, quarn_core::fs::ForcedMode{0600}, failing);
  ASSERT_FALSE(at_sync);
  // A failed sync is reported under the same step as a failed create, because the path involved is
  // still the temporary file.
  EXPECT_EQ(at_sync.error().step, quarn_core::fs::WriteStep::temporary_file);
  EXPECT_EQ(at_sync.error().path.parent_path(), dir);
  EXPECT_TRUE(at_sync.error().path.filename().string().starts_with(".a.json."));
  // `cause` holds the system's text alone, while error() puts the writer's message in front of it,
  // giving a chain of two.
  EXPECT_EQ(at_sync.error().cause.chain(), std::vector<std::string>{std::strerror(EIO)});
  EXPECT_EQ(at_sync.error().error().chain(),
            (std::vector<std::string>{"落盘失败：" + at_sync.error().path.string(),
                                      std::strerror(EIO)}));
  EXPECT_EQ(tmp.read("p/a.json"), "old");

  fs::create_directories(dir / "t.json" / "inner");
  // Uses the default syncs, so the write gets past the sync and fails at the rename. Step and path
  // then name the target, not the temporary file.
  const auto at_rename =
      write_file_atomic(dir / "t.json", "new", true, quarn_core::fs::ForcedMode{0600});
  ASSERT_FALSE(at_rename);
  EXPECT_EQ(at_rename.error().step, quarn_core::fs::WriteStep::target);
  EXPECT_EQ(at_rename.error().path, dir / "t.json");
  EXPECT_EQ(at_rename.error().message, "替换文件失败：" + (dir / "t.json").string());
  // Neither failure, at the sync or at the rename, may leave its temporary file here.
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"a.json", "t.json"}));
}

}  // namespace
