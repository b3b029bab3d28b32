// Listing a plugin folder, its fingerprint and the command lookup on PATH,
// over real folders with links, pipes and sparse files.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plugins/store/plugin_files.hpp"
#include "support/temp_dir.hpp"
#include "support/path_var.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarn_plugins::store;
using Paths = std::vector<fs::path>;

// Builds small plugin folders on disk and checks which files list_files returns, when it refuses a
// folder, what changes a fingerprint, and which file find_on_path picks. Each case gets a new
// temporary folder, except the PATH rows, which share one because they only read it. Changes that
// happen during a walk are staged through WalkHooks callbacks, so the timing is fixed and needs no
// threads. Error texts are compared whole, since they are shown to the user.
const std::string kLimit =
    "插件超过上限（2000 个文件 / 100 MB），检查是不是带进了编译产物或依赖缓存";

// Growing an empty file leaves a hole where the file system supports it, so a file of 100 MB takes
// almost no disk space. The file must exist before it can be resized.
void sparse(const fs::path& p, std::uintmax_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p).close();
  fs::resize_file(p, size);
}

// The files are empty, so they add to the file count but not to the byte total.
void files(const fs::path& dir, int n) {
  fs::create_directories(dir);
  for (int i = 0; i < n; ++i) std::ofstream(dir / ("f" + std::to_string(i))).close();
}

TEST(ListFiles, WalksSkipsAndSorts) {
  halvane_test::TempDir tmp;
  const fs::path p = tmp.root() / "p";
  // The names state and target are skipped only at the top: state/x is left out but sub/state/s is
  // kept. The entries under sub/deep show that .git, .venv, __pycache__ and .DS_Store are skipped
  // further down as well.
  for (const char* rel :
       {"plugin.json", "b/z", "b/a", "a-b", "a/c", "state/x", "target/x", "sub/state/s",
        "sub/target/t", "sub/deep/.git/x", "sub/deep/.venv/x", "sub/deep/__pycache__/y.pyc",
        "sub/deep/.DS_Store", "sub/deep/kept"})
    tmp.write(fs::path("p") / rel, "12");
  // A pipe is neither a file nor a folder and is left out without an error. Opening one to read
  // could block for ever.
  ASSERT_EQ(::mkfifo((p / "sub" / "pipe").c_str(), 0600), 0);
  // A link normally makes the listing fail; this one sits in a skipped folder, so success shows
  // that the walk never enters it.
  fs::create_directory_symlink(p / "b", p / "sub" / "deep" / ".git" / "link");

  const auto list = list_files(p);
  ASSERT_TRUE(list) << list.error().joined();
  // "a/c" before "a-b": components compare, not whole strings.
  const Paths want = {"a/c", "a-b", "b/a", "b/z", "plugin.json", "sub/deep/kept",
                      "sub/state/s", "sub/target/t"};
  EXPECT_EQ(list->files, want);
  EXPECT_EQ(list->count, want.size());
  // Each file holds the two bytes "12", so the eight that are kept add up to 16.
  EXPECT_EQ(list->bytes, 2 * want.size());
}

TEST(ListFiles, Limits) {
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool ok;
  };
  // Both limits are inclusive and apply to the whole tree: 1000 + 1000 files pass and 1000 + 1001
  // do not, though neither folder is over the limit by itself.
  const std::vector<Row> rows = {
      {"2000 files", [](const fs::path& p) { files(p / "a", 1000), files(p / "b", 1000); }, true},
      {"2001 files", [](const fs::path& p) { files(p / "a", 1000), files(p / "b", 1001); }, false},
      {"exactly 100 MB",
       [](const fs::path& p) { sparse(p / "a", kMaxPluginBytes - 1), sparse(p / "b/c", 1); },
       true},
      {"one byte more",
       [](const fs::path& p) { sparse(p / "a", kMaxPluginBytes), sparse(p / "b/c", 1); }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    halvane_test::TempDir tmp;
    row.make(tmp.root() / "p");
    const auto list = list_files(tmp.root() / "p");
    // Ends the test on a mismatch, because error() below may only be read when there is no list.
    ASSERT_EQ(list.has_value(), row.ok);
    if (!row.ok) {
      EXPECT_EQ(list.error().message(), kLimit);
      EXPECT_EQ(list.error().kind(), quarn_core::ErrorKind::too_large);
    }
  }
}

TEST(ListFiles, SymbolicLinksFail) {
  struct Row {
    const char* link;  // relative to the plugin folder
    bool to_folder;
  };
  // The cases are a link to a real file, a link to a folder above itself, which would loop if
  // followed, and a link whose target does not exist.
  for (const Row row : {Row{"top", false}, Row{"a/b/inner", true}, Row{"a/dangling", false}}) {
    SCOPED_TRACE(row.link);
    halvane_test::TempDir tmp;
    const fs::path p = tmp.root() / "p";
    tmp.write("p/a/b/file", "x");
    if (row.to_folder)
      fs::create_directory_symlink(p / "a", p / row.link);
    else
      fs::create_symlink(std::string(row.link) == "top" ? p / "a/b/file" : p / "gone",
                         p / row.link);
    const auto list = list_files(p);
    ASSERT_FALSE(list);
    // The message gives the link relative to the plugin folder, unlike the read errors tested
    // below, which carry the full path.
    EXPECT_EQ(list.error().message(), std::string("插件里有符号链接，不装：") + row.link);
  }
}

TEST(ListFiles, FolderThatCannotBeReadNamesItsPathAndCause) {
  halvane_test::TempDir tmp;
  const fs::path p = tmp.root() / "p";
  tmp.write("p/sub/x", "1");
  const fs::path sub = p / "sub";
  WalkHooks hooks;
  // A file takes the folder's place just before the walk opens it.
  hooks.before_folder = [&](const fs::path& dir) {
    // The hook is called for other folders too, so all but the one to be replaced are let through.
    if (dir != sub) return;
    fs::remove_all(sub);
    std::ofstream(sub) << "now a file";
  };
  const auto list = list_files(p, hooks);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "读目录失败：" + sub.string());
  // joined() adds the system's reason after the message, while message() alone leaves it out.
  EXPECT_EQ(list.error().joined(), "读目录失败：" + sub.string() + ": Not a directory");
}

TEST(Fingerprint, ChangesWithContentAndNamesOnly) {
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool changes;
  };
  // The first row swaps "1" for "2", so the size stays the same and only the content can give the
  // change away.
  const std::vector<Row> rows = {
      {"one byte", [](const fs::path& p) { std::ofstream(p / "a/one") << "2"; }, true},
      {"rename", [](const fs::path& p) { fs::rename(p / "a/one", p / "a/uno"); }, true},
      {"empty file added", [](const fs::path& p) { std::ofstream(p / "a/empty").close(); }, true},
      {"bytes moved between files",
       [](const fs::path& p) {
         // The contents run together as "1two" both before and after, so the fingerprint has to
         // mark where one file ends and the next begins.
         std::ofstream(p / "a/one") << "1t";
         std::ofstream(p / "two") << "wo";
       },
       true},
      {"time touched",
       [](const fs::path& p) {
         // Only the time moves, by five hours; copying or unpacking a plugin must not make it look
         // altered.
         fs::last_write_time(p / "a/one", fs::last_write_time(p / "a/one") - std::chrono::hours(5));
       },
       false},
      {"empty folder added", [](const fs::path& p) { fs::create_directories(p / "e/f"); }, false},
      {".git/x added",
       [](const fs::path& p) {
         fs::create_directories(p / ".git");
         std::ofstream(p / ".git/x") << "x";
       },
       false},
      {"__pycache__/y.pyc added",
       [](const fs::path& p) {
         fs::create_directories(p / "a/__pycache__");
         std::ofstream(p / "a/__pycache__/y.pyc") << "y";
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    halvane_test::TempDir tmp;
    const fs::path p = tmp.root() / "p";
    tmp.write("p/a/one", "1");
    tmp.write("p/two", "two");
    const auto before = fingerprint(p);
    ASSERT_TRUE(before) << before.error().joined();
    // 64 hex digits stand for 32 bytes, and the next check allows lower case only.
    EXPECT_EQ(before->size(), 64u);
    EXPECT_EQ(before->find_first_not_of("0123456789abcdef"), std::string::npos) << *before;
    row.change(p);
    const auto after = fingerprint(p);
    ASSERT_TRUE(after) << after.error().joined();
    // One comparison covers both kinds of row: the fingerprints must differ exactly when the row
    // says so.
    EXPECT_EQ(*after != *before, row.changes);
  }
}

TEST(Fingerprint, FileRemovedDuringTheWalkIsAnError) {
  halvane_test::TempDir tmp;
  const fs::path p = tmp.root() / "p";
  tmp.write("p/a", "1");
  tmp.write("p/b", "2");
  WalkHooks hooks;
  // The file vanishes just before it is read. The walk must report that and not return a
  // fingerprint of the files that remain.
  hooks.before_file = [&](const fs::path& f) {
    if (f.filename() == "b") fs::remove(f);
  };
  const auto got = fingerprint(p, hooks);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "读取文件失败：" + (p / "b").string());
}

using halvane_test::PathVar;

// Changes the working folder for one test.
class WorkingDir {
 public:
  // old_ is filled before the body runs, so it holds the folder that was current before the
  // change.
  explicit WorkingDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(FindOnPath, Rows) {
  halvane_test::TempDir tmp;
  const fs::path a = tmp.root() / "a";
  const fs::path b = tmp.root() / "b";
  tmp.write("a/tool-dir/keep", "");  // a folder with the command's name
  // In folder a this name is a folder and in b it is a file, so the search must pass over the
  // first and go on to the second.
  tmp.write("b/tool-dir", "");
  tmp.write("b/plain", "");
  tmp.write("here/local", "");
  tmp.write("target", "");
  fs::create_directories(tmp.root() / "links");
  fs::create_symlink(tmp.root() / "target", tmp.root() / "links" / "linked");
  fs::create_symlink(tmp.root() / "missing", tmp.root() / "links" / "dangling");
  // Declared after tmp, so it is destroyed first and the process leaves the folder before the
  // temporary tree goes away.
  const WorkingDir cwd(tmp.root() / "here");

  struct Row {
    const char* name;
    // No value means that PATH is unset, which is not the same as an empty string.
    std::optional<std::string> path;
    std::string command;
    std::optional<fs::path> want;
  };
  const std::string ab = a.string() + ":" + b.string();
  // An empty piece between two colons or after the last one means the current folder, so "local"
  // is found as ./local in here. An absolute command is returned as it is, although its folder b
  // is not on that row's PATH.
  const std::vector<Row> rows = {
      {"unset PATH", std::nullopt, "plain", std::nullopt},
      {"second folder", ab, "plain", b / "plain"},
      {"folder of that name skipped", ab, "tool-dir", b / "tool-dir"},
      {"not found", ab, "nothing", std::nullopt},
      {"empty piece is the current folder", a.string() + "::" + b.string(), "local",
       fs::path(".") / "local"},
      {"trailing empty piece", a.string() + ":", "local", fs::path(".") / "local"},
      {"absolute command", a.string(), (b / "plain").string(), b / "plain"},
      {"link to a file", (tmp.root() / "links").string(), "linked",
       tmp.root() / "links" / "linked"},
      {"dangling link", (tmp.root() / "links").string(), "dangling", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Needs a name so that it lives until the end of the iteration; a temporary would be gone
    // before the lookup.
    const PathVar var(row.path);
    EXPECT_EQ(find_on_path(row.command), row.want);
  }
}

}  // namespace
