// Install, upgrade, rollback and uninstall over a real plugins folder: the
// layout each leaves in every situation, the settings they write, and what a
// failed move leaves behind (failures put in through the move primitives).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/read_file.hpp"
#include "plugins/manifest/parse.hpp"
#include "plugins/store/install.hpp"
#include "plugins/store/move_dir.hpp"
#include "plugins/store/settings.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarn_plugins::store;
using Layout = std::map<std::string, std::string>;

// Returns the same text for the same arguments, so tests can compare a plugin.json on disk with a
// fresh call. The id is fixed to "demo" and the values go in unescaped. An empty `run_command`
// leaves out the "run" key.
std::string versioned_manifest(const std::string& version, const std::vector<std::string>& tools = {"a"},
                          const std::string& run_command = "main.py") {
  std::string tool_list;
  // The first tool opens with a bare quote and later ones with a comma before it, so {"a", "gone"}
  // becomes "a","gone" and an empty list stays empty.
  for (const std::string& t : tools) tool_list += (tool_list.empty() ? "\"" : ",\"") + t + "\"";
  std::string run;
  if (!run_command.empty()) run = R"(,"run":{"command":")" + run_command + R"("})";
  return R"({"id":"demo","name":"Demo","description":"d","version":")" + version +
         R"(","tools":[)" + tool_list + R"(],"data_access":["tags","alarms"])" + run + "}";
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text fails
// instead of throwing.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Creates the parent folders first and replaces an existing file. The temporary stream closes at
// the end of the statement, so the text is on file before the next step reads it.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Files with their content, links as "-> target", empty folders as "/",
// below `root`; the settings file and the staging folder are left out.
Layout layout_of(const fs::path& root) {
  Layout out;
  std::error_code ec;
  // A missing root gives the same empty layout as a root with nothing in it, which lets a store
  // that was never written to be compared like the others.
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    // The prefix test also skips names that merely begin with ".settings.json". Recursion into a
    // skipped folder has to be switched off, because its children carry longer paths such as
    // ".staging/x" that this condition does not match.
    if (rel.starts_with(".settings.json") || rel == ".staging") {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // Links are tested first because is_directory() and reading both follow them: a link to a
    // folder would pass for a folder, and a dangling one would read as an empty file.
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      // A folder with content already shows through the paths below it, so only an empty one needs
      // an entry of its own.
      if (fs::is_empty(it->path())) out[rel + "/"] = "";
    } else {
      out[rel] = read(it->path());
    }
  }
  return out;
}

// A temporary plugins folder with a clock the tests move by hand. `paths` holds a pointer to
// `clock`, so a copied or moved Store would still point at the clock of the old one.
struct Store {
  halvane_test::TempDir tmp;
  halvane_test::ManualClock clock;  // 2026-01-01 08:00:00 local
  // Members are initialised in declaration order, and this initialiser uses `tmp` and the address
  // of `clock`, so it has to stay below both.
  PluginPaths paths = [this] {
    PluginPaths p = PluginPaths::from_data_dir(tmp.data_dir());
    p.clock = &clock;
    return p;
  }();

  [[nodiscard]] fs::path plugins(const fs::path& rel = {}) const {
    // Joining an empty path would add a trailing separator, and the result would no longer compare
    // equal to `plugins_dir`.
    return rel.empty() ? paths.plugins_dir : paths.plugins_dir / rel;
  }
  [[nodiscard]] Layout layout() const { return layout_of(paths.plugins_dir); }
  // A staging folder that was never created counts as empty, because an operation may be refused
  // before it makes one.
  [[nodiscard]] bool staging_empty() const {
    std::error_code ec;
    return !fs::exists(plugins(".staging")) || fs::is_empty(plugins(".staging"), ec);
  }

  // A source folder for "demo" at `version`, below the work folder.
  fs::path source(const std::string& version, const std::vector<std::string>& tools = {"a"},
                  const std::string& run_command = "main.py") const {
    // The version is part of the folder name, so sources of several versions can stand side by
    // side. A second call for the same version writes both files again in the same folder.
    const fs::path dir = tmp.work() / ("src-" + version);
    write(dir / "plugin.json", versioned_manifest(version, tools, run_command));
    write(dir / "main.py", "print('" + version + "')\n");
    return dir;
  }

  // Parses the manifest from the source and hands it to install_from with a label made from the
  // folder name, for example "dev:src-1.0.0". The checks are EXPECT because ASSERT cannot be used
  // in a function that returns a value, so `from` must hold a valid plugin.json.
  quarn_core::Result<InstallOutcome> install(const fs::path& from,
                                             const FileMoves& moves = system_moves()) const {
    auto text = quarn_core::fs::read_whole_file(from / "plugin.json");
    EXPECT_TRUE(text);
    auto m = quarn_plugins::manifest::parse_manifest(*text);
    EXPECT_TRUE(m) << m.error().joined();
    return install_from(paths, from, *m, "dev:" + from.filename().string(), moves);
  }
};

// The system's moves, with the first `times` renames for which `when` holds
// failing with `err`.
FileMoves failing_renames(std::function<bool(const fs::path&, const fs::path&)> when, int err,
                          int times = 1) {
  // Starts from the system's moves and replaces the rename alone, so the other primitives keep
  // working for real.
  FileMoves moves = system_moves();
  // The count is shared through a pointer, so copies of the function object use up the same number
  // of failures. It also lets the non-mutable lambda change the count.
  auto left = std::make_shared<int>(times);
  moves.rename = [when = std::move(when), err, left](const fs::path& from, const fs::path& to) {
    // The count is tested first, so once it is used up `when` is no longer asked. With the default
    // of 1, an undo that matches the same condition goes through.
    if (*left > 0 && when(from, to)) {
      --*left;
      return err;
    }
    return system_moves().rename(from, to);
  };
  return moves;
}

// --- the four situations against the three operations ---------------------------

enum class Situation { nothing, installed, installed_and_previous, previous_only };
enum class Operation { install, rollback, uninstall };

// Writes the folders directly and not through an install, so there is no settings entry and no
// main.py. The state folder belongs to the installed copy alone; the previous version has just its
// plugin.json.
void set_up(const Store& s, Situation situation) {
  if (situation == Situation::installed || situation == Situation::installed_and_previous) {
    write(s.plugins("demo/plugin.json"), versioned_manifest("1.0.0"));
    write(s.plugins("demo/state/keep.txt"), "data");
  }
  if (situation == Situation::installed_and_previous || situation == Situation::previous_only)
    write(s.plugins(".prev/demo/plugin.json"), versioned_manifest("0.9.0"));
}

TEST(PluginStore, SituationsAndOperations) {
  const std::string v2 = versioned_manifest("2.0.0");
  const std::string v1 = versioned_manifest("1.0.0");
  const std::string v0 = versioned_manifest("0.9.0");
  const std::string main2 = "print('2.0.0')\n";
  // The name comes from the clock's starting time, 2026-01-01 08:00:00, which the test never
  // advances.
  const std::string trash = ".trash/demo-20260101-080000/";
  struct Row {
    Situation situation;
    Operation operation;
    std::string error;  // empty: succeeds and leaves `want`
    // Compared on success only. A row with an error leaves it empty, and the layout must then
    // equal the one taken before the operation.
    Layout want;
  };
  const std::string no_prev = "插件「demo」没有上一版可回退";
  const std::string not_installed = "插件「demo」没有安装";
  // An installed copy pushes the older one out of .prev, so 0.9.0 gives way to 1.0.0. With nothing
  // installed there is nothing to put there, and 0.9.0 stays. The state folder follows the current
  // version through installs and rollbacks, and a first install creates it empty.
  const std::vector<Row> rows = {
      {Situation::nothing, Operation::install, "",
       {{"demo/plugin.json", v2}, {"demo/main.py", main2}, {"demo/state/", ""}}},
      {Situation::installed, Operation::install, "",
       {{"demo/plugin.json", v2}, {"demo/main.py", main2}, {"demo/state/keep.txt", "data"},
        {".prev/demo/plugin.json", v1}}},
      {Situation::installed_and_previous, Operation::install, "",
       {{"demo/plugin.json", v2}, {"demo/main.py", main2}, {"demo/state/keep.txt", "data"},
        {".prev/demo/plugin.json", v1}}},
      {Situation::previous_only, Operation::install, "",
       {{"demo/plugin.json", v2}, {"demo/main.py", main2}, {"demo/state/", ""},
        {".prev/demo/plugin.json", v0}}},
      {Situation::nothing, Operation::rollback, no_prev, {}},
      {Situation::installed, Operation::rollback, no_prev, {}},
      {Situation::installed_and_previous, Operation::rollback, "",
       {{"demo/plugin.json", v0}, {"demo/state/keep.txt", "data"}, {".prev/demo/plugin.json", v1}}},
      {Situation::previous_only, Operation::rollback, not_installed, {}},
      {Situation::nothing, Operation::uninstall, not_installed, {}},
      {Situation::installed, Operation::uninstall, "",
       {{trash + "current/plugin.json", v1}, {trash + "current/state/keep.txt", "data"}}},
      {Situation::installed_and_previous, Operation::uninstall, "",
       {{trash + "current/plugin.json", v1}, {trash + "current/state/keep.txt", "data"},
        {trash + "prev/plugin.json", v0}, {".prev/", ""}}},
      {Situation::previous_only, Operation::uninstall, not_installed, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("situation {} operation {}", static_cast<int>(row.situation),
                             static_cast<int>(row.operation)));
    Store s;
    set_up(s, row.situation);
    // Taken after the set-up and before the operation, so a refused operation can be shown to have
    // changed nothing.
    const Layout before = s.layout();
    // Starts as success. The three operations return different value types, so just their errors
    // are carried over into this common status.
    quarn_core::Status result;
    switch (row.operation) {
      case Operation::install:
        if (auto r = s.install(s.source("2.0.0")); !r) result = std::unexpected(r.error());
        break;
      case Operation::rollback:
        if (auto r = rollback(s.paths, "demo"); !r) result = std::unexpected(r.error());
        break;
      case Operation::uninstall:
        if (auto r = uninstall(s.paths, "demo"); !r) result = std::unexpected(r.error());
        break;
    }
    if (row.error.empty()) {
      ASSERT_TRUE(result) << result.error().joined();
      EXPECT_EQ(s.layout(), row.want);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), row.error);
      EXPECT_EQ(result.error().kind(), quarn_core::ErrorKind::not_found);
      EXPECT_EQ(s.layout(), before);
    }
    // Holds for refused operations as well as finished ones: neither may leave a stage behind.
    EXPECT_TRUE(s.staging_empty());
  }
}

// --- install ----------------------------------------------------------------------

TEST(PluginStore, ReinstallFromTheInstalledCopyIsRefused) {
  Store s;
  ASSERT_TRUE(s.install(s.source("1.0.0")));
  // Gives the subfolder a valid manifest of its own, so it could be installed if it did not lie
  // inside the installed copy.
  write(s.plugins("demo/sub/plugin.json"), versioned_manifest("1.0.0"));
  // Reaches the installed copy by a path outside the plugins folder, so comparing path texts
  // without resolving links would miss it.
  fs::create_directory_symlink(s.plugins("demo"), s.tmp.work() / "link");
  // The first install leaves this folder behind. It has to go, or the check in the loop could not
  // tell whether a refused install created it.
  fs::remove_all(s.plugins(".staging"));
  const Layout before = s.layout();
  for (const fs::path& from : {s.plugins("demo"), s.plugins("demo/sub"), s.tmp.work() / "link"}) {
    SCOPED_TRACE(from.string());
    auto r = s.install(from);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kReinstallFromInstalled);
    EXPECT_EQ(s.layout(), before);
    EXPECT_FALSE(fs::exists(s.plugins(".staging"))) << "created before the refusal";
  }
  // A folder whose name only starts like the installed one is no part of it.
  fs::copy(s.tmp.work() / "src-1.0.0", s.plugins("demo-dev"), fs::copy_options::recursive);
  // The text of "demo-dev" begins with the whole path of "demo", so a plain string prefix test
  // would refuse it. Its manifest still has the id "demo", so this is a reinstall from a
  // neighbouring folder.
  auto r = s.install(s.plugins("demo-dev"));
  ASSERT_TRUE(r) << r.error().joined();
}

TEST(PluginStore, UpgradesKeepStateChoicesAndOnePreviousVersion) {
  Store s;
  auto first = s.install(s.source("1.0.0", {"a", "gone"}));
  ASSERT_TRUE(first) << first.error().joined();
  EXPECT_EQ(*first, (InstallOutcome{"demo", "1.0.0", s.plugins("demo").string(), std::nullopt}));
  // A first install enables the plugin, records no tool choices and grants the data access the
  // manifest asks for.
  EXPECT_EQ(load_settings(s.paths).plugins.at("demo"),
            (PluginSetting{true, {}, {"tags", "alarms"}, "2026-01-01 08:00:00", "dev:src-1.0.0"}));

  write(s.plugins("demo/state/keep.txt"), "data");
  // Moves each choice away from its default, so what an upgrade keeps can be told apart from what
  // it sets anew.
  ASSERT_TRUE(update_settings(s.paths, [](Settings& st) {
    st.plugins["demo"].enabled = false;
    st.plugins["demo"].tools = {{"a", true}, {"gone", false}};
    st.plugins["demo"].data_access = {};
  }));
  // 61 seconds turn 08:00:00 into 08:01:01, so a time left over from the first install would show.
  s.clock.advance(std::chrono::seconds(61));
  auto second = s.install(s.source("2.0.0", {"a"}));
  ASSERT_TRUE(second) << second.error().joined();
  EXPECT_EQ(second->previous_version, "1.0.0");
  // The upgrade keeps the plugin disabled and keeps the choice for "a". It drops the choice for
  // "gone", which the new manifest no longer names. Data access goes back to the manifest's list
  // although it had been cleared, and time and source are those of the new install.
  EXPECT_EQ(load_settings(s.paths).plugins.at("demo"),
            (PluginSetting{false, {{"a", true}}, {"tags", "alarms"}, "2026-01-01 08:01:01",
                           "dev:src-2.0.0"}));
  EXPECT_EQ(read(s.plugins("demo/state/keep.txt")), "data");
  // The state folder is moved on to the new copy, not duplicated, so the previous version must be
  // without it.
  EXPECT_FALSE(fs::exists(s.plugins(".prev/demo/state")));

  auto third = s.install(s.source("3.0.0"));
  ASSERT_TRUE(third) << third.error().joined();
  // One previous version is kept: after the third install it is 2.0.0, and 1.0.0 is gone.
  EXPECT_EQ(prev_version(s.paths, "demo"), "2.0.0");
  EXPECT_EQ(read(s.plugins("demo/state/keep.txt")), "data");
  EXPECT_TRUE(s.staging_empty());
}

// A stage the caller filled is moved in, not copied: it is gone afterwards,
// whether the install stands or a failed move put everything back.
TEST(PluginStore, AFilledStageIsMovedIntoPlace) {
  Store s;
  ASSERT_TRUE(s.install(s.source("1.0.0")));
  write(s.plugins("demo/state/keep.txt"), "data");
  const auto manifest = quarn_plugins::manifest::parse_manifest(versioned_manifest("2.0.0"));
  ASSERT_TRUE(manifest);
  // Copies the source into a folder below .staging, as a caller of install_stage would. The copy
  // creates just the last folder of the path, so it relies on the .staging left by the first
  // install.
  const auto fill = [&](const std::string& name) {
    const fs::path stage = s.plugins(".staging") / name;
    fs::copy(s.source("2.0.0"), stage, fs::copy_options::recursive);
    return stage;
  };

  const fs::path refused = fill("apply-demo-1");
  // The condition matches every rename onto the installed folder, but just the first one fails.
  // That is the move of the stage into place; putting the old copy back has the same target and
  // succeeds.
  auto failed = install_stage(s.paths, refused, *manifest, "dev:2",
                              failing_renames([&](const fs::path&, const fs::path& to) {
                                return to == s.plugins("demo");
                              }, EACCES));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("放入插件目录失败：")) << failed.error().joined();
  EXPECT_EQ(read(s.plugins("demo/main.py")), "print('1.0.0')\n");
  EXPECT_EQ(read(s.plugins("demo/state/keep.txt")), "data");
  // The old copy had already been moved here when the failure came, so its absence shows that it
  // was moved back and not copied.
  EXPECT_FALSE(fs::exists(s.plugins(".prev/demo")));
  EXPECT_FALSE(fs::exists(refused));

  // A fresh stage is needed, because the failed call removed the first one.
  const fs::path stage = fill("apply-demo-2");
  auto placed = install_stage(s.paths, stage, *manifest, "dev:2");
  ASSERT_TRUE(placed) << placed.error().joined();
  EXPECT_EQ(placed->previous_version, "1.0.0");
  EXPECT_FALSE(fs::exists(stage));
  EXPECT_EQ(read(s.plugins("demo/main.py")), "print('2.0.0')\n");
  EXPECT_EQ(read(s.plugins("demo/state/keep.txt")), "data");
  EXPECT_EQ(prev_version(s.paths, "demo"), "1.0.0");
  EXPECT_EQ(load_settings(s.paths).plugins.at("demo").source, "dev:2");
}

TEST(PluginStore, RunFileGetsExecuteBitsOnlyWhenItHasNone) {
  struct Row {
    const char* name;
    std::string command;
    fs::perms mode;  // of main.py in the source
    // The wanted mode of the installed main.py, which is checked in every row, including those
    // whose command names something else.
    fs::perms want;
  };
  // One execute bit is enough to leave a mode alone, so 0700 stays 0700, while 0644 becomes 0755.
  // "python3" has no folder part and matches no file of the plugin, so main.py keeps 0644. With
  // "bin/run" that file changes from 0600 to 0755 and main.py stays 0600.
  const std::vector<Row> rows = {
      {"no execute bit", "main.py", fs::perms(0644), fs::perms(0755)},
      {"owner only keeps its mode", "main.py", fs::perms(0700), fs::perms(0700)},
      {"bare command name", "python3", fs::perms(0644), fs::perms(0644)},
      {"nested run file", "bin/run", fs::perms(0600), fs::perms(0600)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Store s;
    const fs::path src = s.source("1.0.0", {"a"}, row.command);
    fs::permissions(src / "main.py", row.mode);
    // Written in all rows, but its mode is checked only where the command names it.
    write(src / "bin/run", "#!/bin/sh\n");
    fs::permissions(src / "bin/run", fs::perms(0600));
    ASSERT_TRUE(s.install(src));
    EXPECT_EQ(fs::status(s.plugins("demo/main.py")).permissions(), row.want);
    if (row.command == "bin/run") {
      EXPECT_EQ(fs::status(s.plugins("demo/bin/run")).permissions(), fs::perms(0755));
    }
  }
}

// --- rollback and uninstall -------------------------------------------------------

TEST(PluginStore, TwoRollbacksRestoreTheLayout) {
  Store s;
  ASSERT_TRUE(s.install(s.source("1.0.0")));
  write(s.plugins("demo/state/keep.txt"), "data");
  ASSERT_TRUE(s.install(s.source("2.0.0")));
  // Version 2.0.0 installed, 1.0.0 in .prev, and the state with the installed copy. A rollback
  // swaps the two versions, so a second one has to lead back to exactly this.
  const Layout start = s.layout();

  auto back = rollback(s.paths, "demo");
  ASSERT_TRUE(back) << back.error().joined();
  // The first value is the version left and the second is the version now in place.
  EXPECT_EQ(*back, (RollbackOutcome{"2.0.0", "1.0.0"}));
  EXPECT_EQ(read(s.plugins("demo/plugin.json")), versioned_manifest("1.0.0"));
  EXPECT_EQ(read(s.plugins("demo/state/keep.txt")), "data");
  EXPECT_FALSE(fs::exists(s.plugins(".prev/demo/state")));

  const Settings settings = load_settings(s.paths);
  auto again = rollback(s.paths, "demo");
  ASSERT_TRUE(again) << again.error().joined();
  EXPECT_EQ(*again, (RollbackOutcome{"1.0.0", "2.0.0"}));
  EXPECT_EQ(s.layout(), start);
  EXPECT_EQ(load_settings(s.paths), settings) << "a rollback changed the settings";
  EXPECT_TRUE(s.staging_empty());
}

TEST(PluginStore, UnreadablePreviousVersionIsAbsent) {
  // The previous folder exists in both cases; it has no plugin.json in the first and one that does
  // not parse in the second. Both must read as no version, without an error.
  for (const std::optional<std::string>& text : {std::optional<std::string>(), std::optional<std::string>("{not json")}) {
    SCOPED_TRACE(text.value_or("no plugin.json"));
    Store s;
    write(s.plugins("demo/plugin.json"), versioned_manifest("1.0.0"));
    fs::create_directories(s.plugins(".prev/demo"));
    if (text) write(s.plugins(".prev/demo/plugin.json"), *text);
    EXPECT_EQ(prev_version(s.paths, "demo"), std::nullopt);
  }
  // Without a plugin.json there is nothing to roll back to.
  Store s;
  write(s.plugins("demo/plugin.json"), versioned_manifest("1.0.0"));
  // The folder is there and even holds a state folder, so a test for the folder's existence alone
  // would let the rollback begin.
  fs::create_directories(s.plugins(".prev/demo/state"));
  auto r = rollback(s.paths, "demo");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "插件「demo」没有上一版可回退");
}

TEST(PluginStore, UninstallDropsTheSettingsEntry) {
  Store s;
  ASSERT_TRUE(s.install(s.source("1.0.0")));
  auto trash = uninstall(s.paths, "demo");
  ASSERT_TRUE(trash) << trash.error().joined();
  // The result is the dated folder itself; the removed copy lies one level down, in "current".
  EXPECT_EQ(*trash, s.plugins(".trash/demo-20260101-080000"));
  EXPECT_FALSE(load_settings(s.paths).plugins.contains("demo"));
  EXPECT_FALSE(fs::exists(s.plugins("demo")));
}

TEST(PluginStore, IdsThatLeaveThePluginsFolderAreNotLookedUp) {
  Store s;
  // What "../x" would reach: a folder beside the plugins folder, and a
  // plugin "x" whose plugin.json a ".prev/../x" lookup would read.
  write(s.tmp.data_dir() / "x" / "plugin.json", versioned_manifest("9.0.0"));
  write(s.plugins("x/plugin.json"), versioned_manifest("1.0.0"));
  // Covers the whole data folder, so changes beside the plugins folder show as well. Paths now
  // begin with "plugins/", which the filter in layout_of does not match, so a settings file or
  // staging folder made by a refused call would be seen too.
  const Layout before = layout_of(s.tmp.data_dir());
  // The empty id and "." would name the plugins folder itself, and ".." the folder above it. The
  // last id needs its explicit length of 3: without it the string would end at the zero byte and
  // become "x", which is installed here.
  for (const std::string& id : {std::string("../x"), std::string(""), std::string("."),
                               std::string(".."), std::string("a/b"), std::string("..\\x"),
                               std::string("x\0y", 3)}) {
    SCOPED_TRACE(id);
    auto un = uninstall(s.paths, id);
    ASSERT_FALSE(un);
    EXPECT_EQ(un.error().message(), fmt::format("插件「{}」没有安装", id));
    auto back = rollback(s.paths, id);
    ASSERT_FALSE(back);
    // A rollback answers the same way as an uninstall, so an id of this kind is refused before the
    // question of a previous version comes up.
    EXPECT_EQ(back.error().message(), fmt::format("插件「{}」没有安装", id));
    EXPECT_EQ(prev_version(s.paths, id), std::nullopt);
    EXPECT_EQ(layout_of(s.tmp.data_dir()), before);
  }
  // An odd name is still a folder that can go.
  write(s.plugins("My_Plugin/broken"), "");
  // The folder has no plugin.json, so an uninstall must work from the folder name alone and not
  // need a readable manifest.
  auto trash = uninstall(s.paths, "My_Plugin");
  ASSERT_TRUE(trash) << trash.error().joined();
  EXPECT_TRUE(fs::exists(*trash / "current" / "broken"));
}

// --- moves and their failures -----------------------------------------------------

TEST(MoveDir, CrossDeviceRenameCopiesAndKeepsLinks) {
  halvane_test::TempDir tmp;
  const fs::path from = tmp.root() / "a";
  write(from / "state" / "data.txt", "d");
  write(from / "run.sh", "#!/bin/sh\n");
  fs::permissions(from / "run.sh", fs::perms(0700));
  // One relative link and one whose target does not exist. Both must arrive as links with the same
  // text; following them would turn the first into a regular file and fail on the second.
  fs::create_symlink("data.txt", from / "state" / "link");
  fs::create_symlink("/nowhere/at/all", from / "state" / "dangling");
  const Layout before = layout_of(from);
  // The parent "deep" does not exist yet, so the move has to create it.
  const fs::path to = tmp.root() / "deep" / "b";

  // EXDEV is what a rename reports when source and target are on different file systems. That
  // error alone makes move_dir fall back to copying the tree and removing the source.
  ASSERT_TRUE(move_dir(from, to, failing_renames([](auto&, auto&) { return true; }, EXDEV)));
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(layout_of(to), before);
  EXPECT_TRUE(fs::is_symlink(to / "state" / "link"));
  // The copied file keeps its 0700, which creating a new file with default permissions would not
  // give.
  EXPECT_EQ(fs::status(to / "run.sh").permissions(), fs::perms(0700));
}

TEST(MoveDir, RefusalsLeaveBothFolders) {
  struct Row {
    const char* name;
    bool target_exists;
    // Without a value the system's own rename is used, so the existing target has to be refused
    // with no help from an injected failure.
    std::optional<int> rename_error;
    // Empty stands for the "target exists" text, which includes the target path and can be built
    // only once the temporary folder is known.
    std::string message;
    quarn_core::ErrorKind kind;
  };
  const std::vector<Row> rows = {
      {"other rename failures are returned", false, EACCES, "Permission denied",
       quarn_core::ErrorKind::internal},
      {"an existing target", true, std::nullopt, "", quarn_core::ErrorKind::conflict},
      {"an existing target under a cross-device rename", true, EXDEV, "",
       quarn_core::ErrorKind::conflict},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    halvane_test::TempDir tmp;
    const fs::path from = tmp.root() / "a";
    const fs::path to = tmp.root() / "b";
    write(from / "f", "from");
    // The file names differ on the two sides, so a copy that merged the source into the target
    // would show as an extra entry in the layout.
    if (row.target_exists) write(to / "g", "to");
    // Taken from the common parent, so one comparison covers both folders.
    const Layout before = layout_of(tmp.root());
    const FileMoves moves = row.rename_error
                                ? failing_renames([](auto&, auto&) { return true; }, *row.rename_error)
                                : system_moves();
    auto moved = move_dir(from, to, moves);
    ASSERT_FALSE(moved);
    const std::string want =
        row.message.empty() ? fmt::format(fmt::runtime(kTargetExists), to.string()) : row.message;
    EXPECT_EQ(moved.error().message(), want);
    EXPECT_EQ(moved.error().kind(), row.kind);
    EXPECT_EQ(layout_of(tmp.root()), before);
  }
}

TEST(PluginStore, TwoUninstallsInOneSecondGetTwoTrashFolders) {
  Store s;
  ASSERT_TRUE(s.install(s.source("1.0.0")));
  auto first = uninstall(s.paths, "demo");
  // The clock does not move between the two uninstalls, so both ask for the same trash name and
  // the second must get the suffix "-1".
  ASSERT_TRUE(s.install(s.source("1.0.0")));
  auto second = uninstall(s.paths, "demo");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, s.plugins(".trash/demo-20260101-080000"));
  EXPECT_EQ(*second, s.plugins(".trash/demo-20260101-080000-1"));
  // The first folder must still be complete; a second uninstall may not replace it or mix its
  // files into it.
  EXPECT_TRUE(fs::exists(*first / "current" / "plugin.json"));
  EXPECT_TRUE(fs::exists(*second / "current" / "plugin.json"));
}

TEST(PluginStore, FailedMovesAreUndone) {
  struct Row {
    const char* name;
    Operation operation;
    // Which rename fails (plugins folder, from, to).
    std::function<bool(const fs::path&, const fs::path&, const fs::path&)> when;
    std::string message;
  };
  const auto is = [](const fs::path& p, const fs::path& want) { return p == want; };
  // Each condition picks one step by its end points. A rollback moves the installed copy into the
  // stage, the previous one into place and the staged one into .prev, so its second move starts at
  // .prev/demo and its last one ends there. The final move of an upgrade is told from its undo by
  // starting in .staging.
  const std::vector<Row> rows = {
      {"upgrade whose final move fails", Operation::install,
       [&](const fs::path& pl, const fs::path& from, const fs::path& to) {
         return is(to, pl / "demo") && is(from.parent_path(), pl / ".staging");
       },
       "放入插件目录失败：Permission denied"},
      {"upgrade whose move to .prev fails", Operation::install,
       [&](const fs::path& pl, const fs::path&, const fs::path& to) {
         return is(to, pl / ".prev" / "demo");
       },
       "Permission denied"},
      {"rollback whose second move fails", Operation::rollback,
       [&](const fs::path& pl, const fs::path& from, const fs::path&) {
         return is(from, pl / ".prev" / "demo");
       },
       "Permission denied"},
      {"rollback whose last move fails", Operation::rollback,
       [&](const fs::path& pl, const fs::path& from, const fs::path& to) {
         return is(to, pl / ".prev" / "demo") && is(from.parent_path(), pl / ".staging");
       },
       "Permission denied"},
      {"uninstall whose second move fails", Operation::uninstall,
       [&](const fs::path&, const fs::path&, const fs::path& to) { return to.filename() == "prev"; },
       "Permission denied"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Store s;
    // With both versions present, each operation has the full number of moves to make, and so the
    // most to put back.
    set_up(s, Situation::installed_and_previous);
    const Layout before = s.layout();
    const Settings settings = load_settings(s.paths);
    const fs::path pl = s.plugins();
    // The condition holds references to `row` and `pl`; both outlive `moves` within the iteration.
    // One rename fails, so the undo itself can succeed.
    const FileMoves moves =
        failing_renames([&](auto& from, auto& to) { return row.when(pl, from, to); }, EACCES);
    quarn_core::Status result;
    if (row.operation == Operation::install) {
      if (auto r = s.install(s.source("2.0.0"), moves); !r) result = std::unexpected(r.error());
    } else if (row.operation == Operation::rollback) {
      if (auto r = rollback(s.paths, "demo", moves); !r) result = std::unexpected(r.error());
    } else {
      if (auto r = uninstall(s.paths, "demo", moves); !r) result = std::unexpected(r.error());
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), row.message);
    // A failed undo would be recorded as a cause, so an empty list means that the moves back went
    // through.
    EXPECT_TRUE(result.error().causes().empty()) << "an undo failed: " << result.error().joined();
    Layout after = s.layout();
    after.erase(".trash/");  // an uninstall's emptied trash parent may stay
    EXPECT_EQ(after, before);
    EXPECT_TRUE(s.staging_empty());
    // Settings may change only once the moves have succeeded, so a failed operation leaves them as
    // they were.
    EXPECT_EQ(load_settings(s.paths), settings);
  }
}

TEST(PluginStore, FailedUndoKeepsTheStageForRepair) {
  Store s;
  set_up(s, Situation::installed_and_previous);
  const fs::path pl = s.plugins();
  // The final move fails, and so does putting the old copy back from .prev.
  const FileMoves moves = failing_renames(
      [&](const fs::path& from, const fs::path& to) {
        return (to == pl / "demo") &&
               (from.parent_path() == pl / ".staging" || from == pl / ".prev" / "demo");
      },
      EACCES, 2);
  auto r = s.install(s.source("2.0.0"), moves);
  ASSERT_FALSE(r);
  // The message still names the step that failed first; the trouble with the undo goes into the
  // causes.
  EXPECT_EQ(r.error().message(), "放入插件目录失败：Permission denied");
  const std::vector<std::string> causes = r.error().causes();
  ASSERT_EQ(causes.size(), 2U);
  // The first cause says which folder could not be moved back where, with both full paths, so that
  // someone can do it by hand; the second gives the system's reason.
  EXPECT_EQ(causes[0], fmt::format("把 {} 移回 {} 失败", (pl / ".prev" / "demo").string(),
                                   (pl / "demo").string()));
  EXPECT_EQ(causes[1], "Permission denied");
  // The new copy and the plugin's state wait in the stage.
  std::vector<fs::path> staged;
  // The name of the stage is chosen by the install, so the test looks through whatever lies in
  // .staging. A single folder holding the state file is enough.
  for (const auto& e : fs::directory_iterator(pl / ".staging")) staged.push_back(e.path());
  ASSERT_FALSE(staged.empty());
  bool state_kept = false;
  for (const fs::path& p : staged) state_kept |= fs::exists(p / "state" / "keep.txt");
  EXPECT_TRUE(state_kept);
}

}  // namespace
