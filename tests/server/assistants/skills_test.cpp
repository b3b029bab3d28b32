// The assistants' skill folders: installing and removing the built-in and
// plugin skills, counting them, and the built-in documents themselves.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <functional>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "server/assistants/skills.hpp"
#include "server/mcp_api/tool_catalog.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ca = halvane::assistants;
using ca::PluginSkill;

constexpr const char* kPluginManifest =
    R"({"id":"%s","name":"演示","description":"d","version":"1.0.0","skills":[%s]})";

// Fills the two "%s" in order: once the first is replaced, the next search finds the second.
// `skills` is pasted into the JSON array as it is, so the caller brings the quotes and commas, as
// in "\"skills/daily-report\"".
std::string manifest(const std::string& id, const std::string& skills) {
  std::string out = kPluginManifest;
  out.replace(out.find("%s"), 2, id);
  out.replace(out.find("%s"), 2, skills);
  return out;
}

// A skills folder and a data directory with installed plugins.
struct Skills {
  // Has to stay the first member, because `folder` and `data` are initialised from it in
  // declaration order.
  halvane_test::TempDir tmp;
  // Only the path is set here and no folder is made, which the "missing folder" row and the first
  // skills_state check rely on.
  fs::path folder = tmp.root() / "assistant/skills";
  fs::path data = tmp.data_dir();

  fs::path plugin_file(const std::string& rel, const std::string& text) const {
    return tmp.write(data / "plugins" / rel, text);
  }
  // A plugin `id` with one skill folder `skills/<name>` holding SKILL.md.
  void plugin(const std::string& id, const std::string& name) const {
    plugin_file(id + "/plugin.json", manifest(id, "\"skills/" + name + "\""));
    plugin_file(id + "/skills/" + name + "/SKILL.md", "---\nname: " + name + "\n---\n");
  }
  // Writes the whole settings file, so a second call would leave only its own id disabled.
  void disable(const std::string& id) const {
    tmp.write(data / "plugins/.settings.json",
              R"({"plugins":{")" + id + R"(":{"enabled":false}}})");
  }
  // Reads the plugins from disk at each call, so it has to come after plugin() and disable().
  // Warnings are dropped here.
  [[nodiscard]] std::vector<PluginSkill> enabled() const {
    return ca::checked_plugin_skills(data).skills;
  }
  // Every entry of the folder, with its files, as relative paths.
  [[nodiscard]] std::set<std::string> tree() const {
    // A missing folder sets `ec` and gives an empty set instead of throwing. Links to directories
    // are listed but not entered, which is the iterator's default.
    std::set<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      out.insert(it->path().lexically_relative(folder).generic_string());
    return out;
  }
};

const std::set<std::string> kBuiltinTree = {
    "halvane-modeling",   "halvane-modeling/SKILL.md",   "halvane-governance",
    "halvane-governance/SKILL.md", "halvane-plugin-dev", "halvane-plugin-dev/SKILL.md"};

// Takes `a` by value, so the shared kBuiltinTree is not changed when a row adds its own entries to
// it.
std::set<std::string> with(std::set<std::string> a, const std::set<std::string>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

TEST(SkillSync, InstallAndUninstallLeaveTheFoldersTheyShould) {
  struct Row {
    const char* what;
    std::function<void(const Skills&)> prepare;
    // When set, sync_skills gets an empty plugin list even if the data directory holds an enabled
    // plugin.
    bool command_line;  // no plugin data location
    bool uninstall;
    // Folders installed and folders removed are added up. A disabled plugin's marked folder gives
    // 3 built-ins + 1 removed = 4, and the command line with two marked folders gives 3 + 2 = 5. A
    // user's folder left alone adds nothing.
    std::uint64_t count;
    std::set<std::string> tree;
  };
  // Builds the state an earlier install leaves behind: a skill folder whose marker file holds the
  // plugin id. Name and id are captured by copy because the returned function runs after this call
  // has ended.
  const auto marker_folder = [](const std::string& name, const std::string& id) {
    return [=](const Skills& s) {
      s.tmp.write(s.folder / name / "SKILL.md", "old");
      s.tmp.write(s.folder / name / ".halvane-plugin", id);
    };
  };
  const Row rows[] = {
      {"missing folder: created with the three", [](const Skills&) {}, false, false, 3,
       kBuiltinTree},
      {"user files in a built-in folder stay",
       [](const Skills& s) { s.tmp.write(s.folder / "halvane-modeling/notes.txt", "mine"); },
       false, false, 3, with(kBuiltinTree, {"halvane-modeling/notes.txt"})},
      {"a file in a built-in's place is replaced by the folder",
       [](const Skills& s) { s.tmp.write(s.folder / "halvane-governance", "file"); }, false, false,
       3, kBuiltinTree},
      {"enabled plugin skill copied with its marker",
       [](const Skills& s) { s.plugin("demo", "daily-report"); }, false, false, 4,
       with(kBuiltinTree, {"daily-report", "daily-report/SKILL.md", "daily-report/.halvane-plugin"})},
      {"user folder named like a plugin skill untouched on install",
       [](const Skills& s) {
         s.plugin("demo", "daily-report");
         // The same name as the plugin's skill but no marker file, and that absence is what makes
         // it the user's folder.
         s.tmp.write(s.folder / "daily-report/SKILL.md", "mine");
       },
       false, false, 3, with(kBuiltinTree, {"daily-report", "daily-report/SKILL.md"})},
      {"user folder named like a plugin skill untouched on uninstall",
       [](const Skills& s) {
         s.plugin("demo", "daily-report");
         s.tmp.write(s.folder / "daily-report/SKILL.md", "mine");
       },
       false, true, 0, {"daily-report", "daily-report/SKILL.md"}},
      {"marker folder of a disabled plugin removed",
       [&](const Skills& s) {
         s.plugin("demo", "daily-report");
         // The plugin's files stay on disk, but enabled() no longer lists its skill, so the marked
         // folder belongs to no listed skill and goes.
         s.disable("demo");
         marker_folder("daily-report", "demo")(s);
       },
       false, false, 4, kBuiltinTree},
      {"command line: every marker folder removed, three installed",
       [&](const Skills& s) {
         // The plugin is enabled, yet its marked folder is removed too, because the list handed to
         // sync_skills is empty.
         s.plugin("demo", "daily-report");
         marker_folder("daily-report", "demo")(s);
         marker_folder("gone", "old")(s);
       },
       true, false, 5, kBuiltinTree},
      {"uninstall removes built-ins and marker folders, links too",
       [&](const Skills& s) {
         s.plugin("demo", "daily-report");
         marker_folder("daily-report", "demo")(s);
         s.tmp.write(s.folder / "halvane-modeling/SKILL.md", "x");
         s.tmp.write(s.folder / "mine/SKILL.md", "x");
         // The link points at the whole temporary root, so a removal that followed it would take
         // `data` along. The writes above have already made `folder`, which creating a link does
         // not do.
         fs::create_directory_symlink(s.tmp.root(), s.folder / "halvane-governance");
       },
       false, true, 3, {"mine", "mine/SKILL.md"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Skills s;
    row.prepare(s);
    // Has to run after prepare(), which writes the plugins that are read here.
    const auto plugins = row.command_line ? std::vector<PluginSkill>{} : s.enabled();
    const auto got = ca::sync_skills(s.folder, row.uninstall, plugins);
    ASSERT_TRUE(got) << got.error().joined();
    EXPECT_EQ(*got, row.count);
    EXPECT_EQ(s.tree(), row.tree);
    // The temporary folder the link pointed to is still there.
    EXPECT_TRUE(fs::exists(s.tmp.root() / "data"));
  }
}

TEST(SkillSync, WritesTheTextsAndTheMarkerExactly) {
  Skills s;
  s.plugin("demo", "daily-report");
  // The folder of a built-in belongs to the program: a hand edit of SKILL.md is replaced by the
  // built-in text.
  s.tmp.write(s.folder / "halvane-modeling/SKILL.md", "edited by hand");
  ASSERT_TRUE(ca::sync_skills(s.folder, false, s.enabled()));
  for (const auto& skill : ca::builtin_skills())
    EXPECT_EQ(s.tmp.read(s.folder / skill.name / "SKILL.md"), skill.text) << skill.name;
  EXPECT_EQ(s.tmp.read(s.folder / "daily-report/.halvane-plugin"), "demo");

  // A built-in already as written is left untouched, an edited one is
  // written again; both count.
  const fs::path kept = s.folder / "halvane-modeling/SKILL.md";
  const fs::path edited = s.folder / ca::builtin_skills()[1].name / "SKILL.md";
  s.tmp.write(edited, "edited again");
  // A year back, so that any write during the next run shows as a changed time. Both times are set
  // after the last write to the files, which would renew them.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  fs::last_write_time(kept, old_time);
  fs::last_write_time(edited, old_time);
  // Three built-ins and one plugin skill make 4. The fallback 99 matches no expected count, so a
  // failed call fails the comparison too.
  EXPECT_EQ(ca::sync_skills(s.folder, false, s.enabled()).value_or(99), 4u);
  // The unchanged time proves that the file was compared and not written again with the same text.
  EXPECT_EQ(fs::last_write_time(kept), old_time);
  EXPECT_EQ(s.tmp.read(edited), ca::builtin_skills()[1].text);
  EXPECT_NE(fs::last_write_time(edited), old_time);

  // A second uninstall finds nothing left.
  EXPECT_EQ(ca::sync_skills(s.folder, true, s.enabled()).value_or(99), 4u);
  EXPECT_EQ(ca::sync_skills(s.folder, true, s.enabled()).value_or(99), 0u);
}

TEST(SkillSync, FailuresStopTheRunWithTheirMessage) {
  {
    SCOPED_TRACE("skills folder is a file");
    Skills s;
    // A plain file stands where the folder should be, so creating the folder cannot succeed.
    s.tmp.write(s.folder, "not a folder");
    const auto got = ca::sync_skills(s.folder, false, {});
    ASSERT_FALSE(got);
    // Only the start of the message is fixed here.
    EXPECT_TRUE(got.error().message().starts_with("创建技能目录失败：")) << got.error().message();
  }
}

TEST(SkillSync, CopyDirTreeSkipsLinksAndStopsAtTheFirstFailure) {
  Skills s;
  const fs::path from = s.tmp.root() / "from";
  s.tmp.write(from / "SKILL.md", "s");
  s.tmp.write(from / "ref/a.md", "a");
  // The target is written on the next line, so the link is not dangling when the copy runs: it is
  // skipped for being a link.
  fs::create_symlink(s.tmp.root() / "secret", from / "link");
  s.tmp.write(s.tmp.root() / "secret", "do not copy");
  // Neither `to` nor `deep` exists, so the copy has to create the parents as well.
  const fs::path to = s.tmp.root() / "to/deep";
  ASSERT_TRUE(ca::copy_dir_tree(from, to));
  EXPECT_EQ(s.tmp.read(to / "ref/a.md"), "a");
  // Looks at the link itself; a plain exists() would follow it and miss a copied link that leads
  // nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(to / "link")));

  // `ref` cannot become a folder where a file stands: ends there, keeps what was copied.
  const fs::path blocked = s.tmp.root() / "blocked";
  s.tmp.write(blocked / "ref", "a file");
  const auto got = ca::copy_dir_tree(from, blocked);
  EXPECT_FALSE(got);
}

// Keeps every file this process writes below `bytes` while it lives: a
// write past it fails (EFBIG) instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  // Ignores the signal before lowering the limit, so that no write can end the process in between.
  // Only the soft limit changes: an unprivileged process may raise that again up to the hard one,
  // which the destructor depends on. The limit holds for the whole process, not just this thread.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  // A copy would put the old limit and handler back a second time, possibly while another object
  // still needs its own.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(SkillSync, APartlyFailedPluginCopyIsLeftWithoutAMarker) {
  Skills s;
  s.plugin("demo", "daily-report");
  // 64 KiB against the 16 KiB limit below, so the copy of this file must break off. It is written
  // before the limit is set, or the preparation itself would fail.
  s.plugin_file("demo/skills/daily-report/big.bin", std::string(64 * 1024, 'x'));
  const auto plugins = s.enabled();
  ASSERT_EQ(plugins.size(), 1u);
  // An earlier install left the marked copy that is now replaced.
  ASSERT_TRUE(ca::sync_skills(s.folder, false, {}));
  // Written after the sync above, because a run with an empty plugin list removes marked folders.
  s.tmp.write(s.folder / "daily-report/.halvane-plugin", "demo");

  // Declared outside the block so that the limit is lifted before the checks, whose output may
  // itself go to a file.
  quarn_core::Result<std::uint64_t> got;
  {
    FileSizeLimit limit(16 * 1024);
    got = ca::sync_skills(s.folder, false, plugins);
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "同步插件技能失败：daily-report");
  EXPECT_TRUE(fs::is_directory(s.folder / "daily-report"));
  // Without a marker a half-copied folder cannot pass for a finished install. The price shows in
  // the last check: the next run counts only the 3 built-ins and leaves this folder as it is.
  EXPECT_FALSE(fs::exists(s.folder / "daily-report/.halvane-plugin"));
  // The next install sees a user's folder and leaves it.
  EXPECT_EQ(ca::sync_skills(s.folder, false, plugins).value_or(99), 3u);
}

// The first number counts skills that are present, the second those whose text also matches. Two
// edited files turn 4/4 into 4/2, and removing a skill that was still current lowers both, to 3/1.
TEST(SkillsState, CountsPresentAndCurrentSkills) {
  Skills s;
  s.plugin("demo", "daily-report");
  const auto plugins = s.enabled();
  // A skills folder that does not exist yet reads as zero and is no error.
  EXPECT_EQ(ca::skills_state(s.folder, plugins), (ca::SkillsState{0, 0}));
  ASSERT_TRUE(ca::sync_skills(s.folder, false, plugins));
  EXPECT_EQ(ca::skills_state(s.folder, plugins), (ca::SkillsState{4, 4}));
  s.tmp.write(s.folder / "halvane-governance/SKILL.md", "edited");
  s.tmp.write(s.folder / "daily-report/SKILL.md", "edited");
  fs::remove(s.folder / "daily-report/.halvane-plugin");  // the marker plays no part
  EXPECT_EQ(ca::skills_state(s.folder, plugins), (ca::SkillsState{4, 2}));
  fs::remove_all(s.folder / "halvane-plugin-dev");
  EXPECT_EQ(ca::skills_state(s.folder, plugins), (ca::SkillsState{3, 1}));
}

TEST(PluginSkillPaths, SkillsOutsideTheirPluginAreSkippedWithAWarning) {
  Skills s;
  s.plugin("good", "daily-report");
  // Edited after install: a path leaving the plugin, and a link out of it.
  s.plugin_file("evil/plugin.json",
                manifest("evil", R"("../../outside","skills/linked","skills/Bad_Name")"));
  // From `plugins/evil`, "../../outside" leads to this folder. It holds a proper SKILL.md, so the
  // skill is refused for where it lies and not because a file is missing.
  s.tmp.write(s.data / "outside/SKILL.md", "---\nname: outside\n---\n");
  s.tmp.write(s.data / "outside/id_rsa", "secret");
  fs::create_directories(s.data / "plugins/evil/skills");
  // This path looks as if it were inside the plugin and leaves it only once the link is resolved,
  // so comparing the text of the path is not enough.
  fs::create_directory_symlink(s.data / "outside", s.data / "plugins/evil/skills/linked");
  // Lies inside the plugin and has a SKILL.md, yet is skipped too and accounts for one of the
  // three warnings.
  s.plugin_file("evil/skills/Bad_Name/SKILL.md", "x");

  const auto list = ca::checked_plugin_skills(s.data);
  ASSERT_EQ(list.skills.size(), 1u);
  // One bad plugin does not cost the others their skills.
  EXPECT_EQ(list.skills[0].name, "daily-report");
  ASSERT_EQ(list.warnings.size(), 3u);
  EXPECT_TRUE(list.warnings[0].starts_with("插件 evil 的技能路径「")) << list.warnings[0];
  EXPECT_TRUE(list.warnings[0].ends_with("」不在插件目录里，已跳过")) << list.warnings[0];

  ASSERT_TRUE(ca::sync_skills(s.folder, false, list.skills));
  EXPECT_FALSE(fs::exists(s.folder / "outside"));
  EXPECT_FALSE(fs::exists(s.folder / "linked"));
  // Three built-ins and the one accepted skill. The skipped ones are not counted as missing
  // either.
  EXPECT_EQ(ca::skills_state(s.folder, list.skills), (ca::SkillsState{4, 4}));
  EXPECT_TRUE(ca::checked_plugin_skills(std::nullopt).skills.empty());
}

// Front matter: "---", "name: <folder>", "description: <one line>", "---".
TEST(SkillDocuments, OpenWithTheirFrontMatterAndNameOnlyRealTools) {
  // Looked up with at() below, which throws for a name not listed here, so a new built-in skill
  // needs an entry.
  const std::map<std::string, std::string> openings = {
      {"halvane-modeling", "面向无源码的现场实施与工程人员，提供 Halvane 工业监控画面"},
      {"halvane-governance", "面向现场运维与实施工程师，提供 Halvane 全局点表治理"},
      {"halvane-plugin-dev", "面向实施工程师和 AI 助手，给 Halvane 开发插件的完整手册"},
  };
  std::set<std::string> tools;
  for (const auto& d : halvane::mcp_api::tool_catalog(halvane::mcp_api::LentDescriptors{}))
    tools.insert(d.as_object().find("name")->as_string());

  std::vector<std::string> names;
  for (const auto& skill : ca::builtin_skills()) {
    SCOPED_TRACE(std::string(skill.name));
    names.emplace_back(skill.name);
    // A named copy, because the regex iterators below keep pointing into it.
    const std::string text(skill.text);
    const std::string head = "---\nname: " + std::string(skill.name) + "\ndescription: ";
    // Has to stop on a mismatch: the searches below start at head.size() and would make no sense
    // in a text that opens otherwise.
    ASSERT_TRUE(text.starts_with(head));
    const auto line_end = text.find('\n', head.size());
    ASSERT_NE(line_end, std::string::npos);
    const std::string description = text.substr(head.size(), line_end - head.size());
    EXPECT_TRUE(description.starts_with(openings.at(std::string(skill.name))));
    // Five characters, the newline and the closing "---" line, so nothing may follow the
    // description inside the front matter.
    EXPECT_EQ(text.substr(line_end, 5), "\n---\n");

    // The three facts every document tells.
    EXPECT_NE(text.find("`halvane`"), std::string::npos) << "the MCP entry";
    EXPECT_NE(text.find("只读"), std::string::npos) << "devices are only read";
    EXPECT_NE(text.find("命令行 `quarn`"), std::string::npos) << "the command-line client";

    // The last character must be a letter, so a name followed by an underscore is matched without
    // it: "quarn_read_" gives "quarn_read".
    const std::regex tool_name("quarn_[a-z_]+[a-z]");
    std::size_t mentioned = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), tool_name), end; it != end; ++it) {
      ++mentioned;
      EXPECT_TRUE(tools.contains(it->str())) << it->str();
    }
    // Repeats count too. Without a minimum, a document that names no tool would pass the loop
    // unchecked.
    EXPECT_GT(mentioned, 3u);
  }
  // The order matters as well, since SkillSync picks a built-in by its index.
  EXPECT_EQ(names, (std::vector<std::string>{"halvane-modeling", "halvane-governance",
                                             "halvane-plugin-dev"}));
}

}  // namespace
