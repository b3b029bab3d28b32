// The list of local development folders: what a typed folder becomes or why
// it is refused, the limits of adding and remembering, how a missing list is
// seeded, and what a malformed list is left as.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/record/read.hpp"
#include "plugins/registry/local_dirs.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace registry = quarn_plugins::registry;
using quarn_platform::Environment;
using Dirs = std::vector<std::string>;

// Runs the local folder functions on a fresh temporary tree for each case and checks both what
// they return and the bytes of the list file. LocalDirRegistry supplies the tree, a manual clock
// and a sink for warnings, which reach the functions through `paths`. Table rows say "{root}"
// because the tree's place is unknown until the fixture exists, and `fill` puts the real path in.
// Reading a missing list can itself write the file, so a case prepares its folders, settings and
// list file before the first call of `list`.
constexpr std::string_view kFile = "data/plugins/.local-sources.json";

// The members are built in the order written, and `paths` and `root` are computed from `tmp`, so
// `tmp` has to stay above them. `paths` holds a pointer to `clock` and a lambda that captures
// `this`, so a copied or moved fixture would still report to the old object.
struct LocalDirRegistry {
  halvane_test::TempDir tmp;
  halvane_test::ManualClock clock;
  std::vector<std::string> warnings;
  quarn_plugins::store::PluginPaths paths = quarn_plugins::store::PluginPaths::from_data_dir(tmp.data_dir());
  // The functions store canonical paths. If the temporary folder is itself reached through a link,
  // an expectation built on the plain path would not match, so the canonical root is the base for
  // the paths compared.
  fs::path root = fs::canonical(tmp.root());

  LocalDirRegistry() {
    paths.clock = &clock;
    paths.warn = [this](std::string_view, std::string_view m) { warnings.emplace_back(m); };
    // "data/pluginsx" begins with the text "data/plugins" but lies beside that folder, so a
    // comparison of text prefixes instead of path components would refuse it wrongly.
    for (const char* dir : {"home/dev", "data/plugins/inner", "data/pluginsx", "sib"})
      fs::create_directories(root / dir);
    tmp.write("file.txt", "x");
    fs::create_directory_symlink(root / "sib", root / "link");
  }
  // `rel` below the canonical root, as text.
  [[nodiscard]] std::string at(std::string_view rel) const { return (root / rel).string(); }
  [[nodiscard]] Dirs list() const { return registry::local_dirs(paths); }
};

struct AddRow {
  const char* name;
  std::string text;  // "{root}" stands for the canonical temporary root
  std::map<std::string, std::string> env;
  std::string want;  // the refusal, or "" when `stored` is listed
  std::string stored;
};

// Searches from the start again after each replacement, which ends because the root does not
// contain "{root}" itself. With the root "/t", "{root}/nope/../home" becomes "/t/nope/../home";
// the 6 is the length of the marker.
std::string fill(std::string text, const std::string& root) {
  for (auto at = text.find("{root}"); at != std::string::npos; at = text.find("{root}"))
    text.replace(at, 6, root);
  return text;
}

TEST(RegistryLocalDirs, TypedFolderIsStoredCanonicalOrRefused) {
  const std::string quarn = "不能扫 QUARN 自己的插件目录或它的上级目录";
  // The rows also fix which path a refusal shows: a missing folder is quoted as typed, with its
  // "..", while a regular file is shown resolved, so "{root}/home/../file.txt" is reported as
  // "{root}/file.txt". With HOME at the root, "~" is refused because the root lies above
  // data/plugins.
  const std::vector<AddRow> rows = {
      {"tilde path with blanks", " ~/dev ", {{"HOME", "{root}/home"}}, "", "{root}/home/dev"},
      {"tilde from USERPROFILE", "~", {{"USERPROFILE", "{root}/home"}}, "", "{root}/home"},
      {"tilde over the plugins folder", "~", {{"HOME", "{root}"}}, quarn, ""},
      {"no home at all", "~/dev", {}, "找不到用户目录，请填完整路径", ""},
      {"blank HOME counts as unset", "~/dev", {{"HOME", "  "}}, "找不到用户目录，请填完整路径", ""},
      {"nothing typed", " \t", {}, "请填文件夹路径", ""},
      {"relative", "home/dev", {}, "请填完整路径（以 / 或盘符开头，也可以用 ~/）", ""},
      {"tilde of another user", "~other/dev", {{"HOME", "{root}/home"}},
       "请填完整路径（以 / 或盘符开头，也可以用 ~/）", ""},
      {"missing", "{root}/nope/../home", {}, "文件夹不存在：{root}/nope/../home", ""},
      {"a regular file", "{root}/home/../file.txt", {}, "这不是文件夹：{root}/file.txt", ""},
      {"through a link", "{root}/link/", {}, "", "{root}/sib"},
      {"the plugins folder", "{root}/data/plugins", {}, quarn, ""},
      {"inside the plugins folder", "{root}/data/plugins/inner", {}, quarn, ""},
      {"the data folder above it", "{root}/data", {}, quarn, ""},
      {"a sibling", "{root}/sib", {}, "", "{root}/sib"},
      {"a sibling whose name starts like it", "{root}/data/pluginsx", {}, "",
       "{root}/data/pluginsx"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LocalDirRegistry f;
    const std::string root = f.root.string();
    std::map<std::string, std::string> env;
    for (const auto& [k, v] : row.env) env[k] = fill(v, root);
    const auto added = registry::add_local_dir(f.paths, fill(row.text, root), Environment::of(env));
    if (row.want.empty()) {
      ASSERT_TRUE(added) << added.error().message();
      EXPECT_EQ(f.list(), Dirs{fill(row.stored, root)});
    } else {
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error().kind(), quarn_core::ErrorKind::invalid_input);
      EXPECT_EQ(added.error().message(), fill(row.want, root));
      // A refused add must leave no trace. On a tree without a list file, that means none has been
      // created.
      EXPECT_FALSE(fs::exists(f.tmp.root() / kFile));
    }
  }
}

TEST(RegistryLocalDirs, SameFolderTwiceAndTheWrittenFile) {
  LocalDirRegistry f;
  const Environment env = Environment::of({});
  ASSERT_TRUE(registry::add_local_dir(f.paths, f.at("sib"), env));
  ASSERT_TRUE(registry::add_local_dir(f.paths, f.at("home"), env));
  // The link resolves to "sib", which is listed already, so the duplicate is found by canonical
  // path and not by the text given. The file read below still holds the two earlier folders in the
  // order they were added.
  const auto again = registry::add_local_dir(f.paths, f.at("link"), env);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "已经在扫这个文件夹了");
  EXPECT_EQ(f.tmp.read(kFile), fmt::format("[\n  \"{}\",\n  \"{}\"\n]", f.at("sib"), f.at("home")));
}

TEST(RegistryLocalDirs, TenFoldersRefuseAnAddButTakeARememberedOne) {
  LocalDirRegistry f;
  Dirs ten;
  for (int i = 0; i < 10; ++i) {
    ten.push_back(f.at(fmt::format("d{}", i)));
    fs::create_directories(ten.back());
  }
  ASSERT_TRUE(registry::save_local_dirs(f.paths, ten));
  fs::create_directories(f.root / "new" / "plugin-a");

  // The limit of ten binds only the explicit add. The refusal leaves the ten stored folders as
  // they were, which the next call to `list` confirms before the remembering starts.
  const auto refused = registry::add_local_dir(f.paths, f.at("new"), Environment::of({}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "最多扫 10 个文件夹，先「不再扫描」一个");
  EXPECT_EQ(f.list(), ten);

  // Remembering takes a plugin's own folder and lists its parent. At the limit it drops the oldest
  // entry instead of refusing: d0 goes, d1 to d9 move up, and "new" comes last, so the list stays
  // at ten.
  registry::remember_local_dir(f.paths, f.root / "new" / "plugin-a");
  Dirs want(ten.begin() + 1, ten.end());
  want.push_back(f.at("new"));
  EXPECT_EQ(f.list(), want);
}

TEST(RegistryLocalDirs, RememberPassesOverWhatIsNoPluginFolderOutside) {
  LocalDirRegistry f;
  f.tmp.write("pkgs/plugin.zip", "zip");
  fs::create_directories(f.root / "data/plugins/inner/p");
  fs::create_directories(f.root / "sib/p");
  // Each path fails for its own reason: the first is a file and not a folder, the second lies
  // inside the plugins folder, and the third does not exist. remember_local_dir reports none of
  // this to its caller, so the missing list file is what shows that they were passed over.
  for (const fs::path& p : {f.root / "pkgs/plugin.zip", f.root / "data/plugins/inner/p",
                            f.root / "missing/p"})
    registry::remember_local_dir(f.paths, p);
  EXPECT_FALSE(fs::exists(f.tmp.root() / kFile));
  registry::remember_local_dir(f.paths, f.root / "sib/p");
  registry::remember_local_dir(f.paths, f.root / "link/p");  // the same folder, once
  EXPECT_EQ(f.list(), Dirs{f.at("sib")});
}

TEST(RegistryLocalDirs, ForgetComparesTheTextExactly) {
  LocalDirRegistry f;
  ASSERT_TRUE(registry::save_local_dirs(f.paths, {f.at("sib")}));
  // Forgetting does not normalise its argument as adding does, so a final slash is enough to miss
  // the entry. Callers have to pass the text exactly as the list shows it.
  const auto slash = registry::forget_local_dir(f.paths, f.at("sib") + "/");
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().message(), "没有在扫这个文件夹：" + f.at("sib") + "/");
  ASSERT_TRUE(registry::forget_local_dir(f.paths, f.at("sib")));
  // Forgetting the last folder leaves an empty array and keeps the file. That matters because a
  // missing file would be seeded again from the install sources, while an existing empty list is
  // not.
  EXPECT_EQ(f.tmp.read(kFile), "[]");
}

struct SeedRow {
  const char* name;
  std::optional<std::string> file;  // none: no list file
  std::vector<std::string> sources;  // install sources in the settings, "{root}" filled
  Dirs want;                         // "{root}" filled
  // Whether reading the list is expected to create the file; rows that expect this have exactly
  // one folder in `want`.
  bool written;
};

TEST(RegistryLocalDirs, MissingListIsSeededFromInstallSources) {
  // In the first row six sources give one folder: sib/a, with its blanks trimmed, and sib/b share
  // the parent "sib", and the other four are passed over as inside the plugins folder, missing,
  // empty or a regular file. A list that is valid text but malformed reads as empty and is not
  // seeded, whereas one that is not UTF-8 is treated like a missing one.
  const std::vector<SeedRow> rows = {
      {"parents of plugin folders, once each",
       std::nullopt,
       {" {root}/sib/a ", "{root}/sib/b", "{root}/data/plugins/inner/c", "{root}/gone/d", "",
        "{root}/file.txt"},
       {"{root}/sib"},
       true},
      {"nothing found writes nothing", std::nullopt, {"{root}/gone/d"}, {}, false},
      {"an object is malformed: empty and left alone", "{}", {"{root}/sib/a"}, {}, false},
      {"not UTF-8 reads as unreadable and is seeded", "[\"\xff\"]", {"{root}/sib/a"},
       {"{root}/sib"}, true},
      {"an array with trailing text", "[] x", {"{root}/sib/a"}, {}, false},
      {"an existing empty list is not seeded", "[]", {"{root}/sib/a"}, {}, false},
      {"stored texts are taken as they are", R"(["rel", " /x/ "])", {}, {"rel", " /x/ "}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LocalDirRegistry f;
    const std::string root = f.root.string();
    fs::create_directories(f.root / "sib/a");
    fs::create_directories(f.root / "sib/b");
    fs::create_directories(f.root / "data/plugins/inner/c");
    // Builds {"plugins":{"p0":{"source":"..."},"p1":{...}}} piece by piece, with the last two
    // braces added at the write. The sources go in unescaped, so a row must not use quotes or
    // backslashes in them.
    std::string settings = R"({"plugins":{)";
    for (std::size_t i = 0; i < row.sources.size(); ++i)
      settings += fmt::format(R"({}"p{}":{{"source":"{}"}})", i ? "," : "", i, fill(row.sources[i], root));
    f.tmp.write("data/plugins/.settings.json", settings + "}}");
    if (row.file) f.tmp.write(kFile, *row.file);

    Dirs want;
    for (const auto& d : row.want) want.push_back(fill(d, root));
    // This call does the seeding, so the checks of the file have to come after it.
    EXPECT_EQ(f.list(), want);
    if (row.written) {
      ASSERT_TRUE(fs::exists(f.tmp.root() / kFile));
      EXPECT_EQ(f.tmp.read(kFile), fmt::format("[\n  \"{}\"\n]", want.at(0)));
    } else if (row.file) {
      EXPECT_EQ(f.tmp.read(kFile), *row.file);
    } else {
      EXPECT_FALSE(fs::exists(f.tmp.root() / kFile));
    }
  }
}

TEST(RegistryLocalDirsFaults, MalformedListIsKeptBeforeItIsReplaced) {
  LocalDirRegistry f;
  f.tmp.write(kFile, "{}");
  ASSERT_TRUE(registry::add_local_dir(f.paths, f.at("sib"), Environment::of({})));
  EXPECT_EQ(f.list(), Dirs{f.at("sib")});
  // The malformed bytes are moved to a name that ends in the manual clock's time, which is why the
  // whole file name can be written out here. The add itself still succeeds and starts from an
  // empty list.
  EXPECT_EQ(f.tmp.read("data/plugins/.local-sources.json.bad-20260101-080000"), "{}");
  EXPECT_EQ(f.warnings.size(), 1u);
}

TEST(RegistryLocalDirsFaults, ConcurrentAddsLoseNothing) {
  LocalDirRegistry f;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The folder is made before its thread starts, because an add refuses a path that does not
    // exist. Eight folders also stay below the limit of ten, so no add can fail for that reason.
    fs::create_directories(f.root / fmt::format("c{}", i));
    threads.emplace_back([&f, i] {
      EXPECT_TRUE(registry::add_local_dir(f.paths, f.at(fmt::format("c{}", i)), Environment::of({})));
    });
  }
  for (auto& t : threads) t.join();
  // Each add reads the list, appends to it and writes it back. If two of them overlapped without a
  // lock, the later write would drop the other's folder and the count would fall below eight.
  EXPECT_EQ(f.list().size(), 8u);
}

TEST(RegistryLocalDirs, ForgetDirRequestNeedsItsPath) {
  const auto read = quarn_core::record::from_text<registry::ForgetDirReq>(R"({"path":"/x"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->path, "/x");
  // A missing path and a null one both fail the read, instead of coming through as an empty path.
  EXPECT_FALSE(quarn_core::record::from_text<registry::ForgetDirReq>("{}"));
  EXPECT_FALSE(quarn_core::record::from_text<registry::ForgetDirReq>(R"({"path":null})"));
}

}  // namespace
