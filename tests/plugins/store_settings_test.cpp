// The plugin settings file: what each file reads as, the bytes one save
// writes, and the keeping, locking and error rules around a save.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugins/store/settings.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarn_plugins::store;

// Saved files are compared with this text byte for byte, so the key order, the two-space indent
// and the missing final line feed are all part of what is checked.
constexpr std::string_view kOneDefaultEntry =
    "{\n"
    "  \"plugins\": {\n"
    "    \"p\": {\n"
    "      \"enabled\": true,\n"
    "      \"tools\": {},\n"
    "      \"data_access\": [],\n"
    "      \"installed_at\": \"\",\n"
    "      \"source\": \"\"\n"
    "    }\n"
    "  }\n"
    "}";
constexpr std::string_view kEmpty = "{\n  \"plugins\": {}\n}";

// One file content, what it must read as, and what saving that result must write. An empty `saved`
// skips the byte comparison, which the array form row uses; that row is still checked by reading
// the saved file back.
struct SettingsRow {
  const char* name;
  std::optional<std::string> file;  // none: no file at all
  Settings want;
  std::string saved;  // the file after one save of what was read
};

TEST(PluginSettings, FileReadsAndSavesAs) {
  PluginSetting disabled;
  disabled.enabled = false;
  PluginSetting lent;
  lent.tools = {{"b_tool", false}, {"a_tool", true}};
  // A file is taken whole or not at all: in the row where "q" has a text for `enabled`, the valid
  // "p" beside it is lost too and the result is empty settings. Unknown keys are the milder case,
  // since they are dropped while the rest of the file is kept.
  const std::vector<SettingsRow> rows = {
      {"no file", std::nullopt, {}, std::string(kEmpty)},
      {"one empty entry", R"({"plugins":{"p":{}}})", {{{"p", {}}}}, std::string(kOneDefaultEntry)},
      {"a text where enabled needs a boolean", R"({"plugins":{"p":{},"q":{"enabled":"yes"}}})",
       {}, std::string(kEmpty)},
      {"plugins twice", R"({"plugins":{"p":{}},"plugins":{}})", {}, std::string(kEmpty)},
      {"a key twice in an entry", R"({"plugins":{"p":{"enabled":true,"enabled":false}}})", {},
       std::string(kEmpty)},
      {"null enabled", R"({"plugins":{"p":{"enabled":null}}})", {}, std::string(kEmpty)},
      {"unknown key dropped", R"({"plugins":{"p":{"colour":"red"}},"other":1})", {{{"p", {}}}},
       std::string(kOneDefaultEntry)},
      {"array form", R"({"plugins":{"p":[false]}})", {{{"p", disabled}}}, ""},
      {"trailing text", R"({"plugins":{"p":{}}} x)", {}, std::string(kEmpty)},
      {"not UTF-8", "{\"plugins\":{\"p\xff\":{}}}", {}, std::string(kEmpty)},
      {"tools in byte order", R"({"plugins":{"p":{"tools":{"b_tool":false,"a_tool":true}}}})",
       {{{"p", lent}}},
       "{\n  \"plugins\": {\n    \"p\": {\n      \"enabled\": true,\n      \"tools\": {\n"
       "        \"a_tool\": true,\n        \"b_tool\": false\n      },\n"
       "      \"data_access\": [],\n      \"installed_at\": \"\",\n      \"source\": \"\"\n"
       "    }\n  }\n}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new folder for each row keeps one row's saved file from being read by the next, which
    // matters most for the row that expects no file.
    halvane_test::TempDir tmp;
    PluginPaths paths = PluginPaths::from_data_dir(tmp.data_dir());
    if (row.file) tmp.write("data/plugins/.settings.json", *row.file);
    const Settings read = load_settings(paths);
    EXPECT_EQ(read, row.want);
    ASSERT_TRUE(save_settings(paths, read));
    if (!row.saved.empty()) {
      EXPECT_EQ(tmp.read("data/plugins/.settings.json"), row.saved);
    }
    // Reading the saved file again must give the same settings as the first read, so a save
    // neither loses nor adds anything that loading can see.
    EXPECT_EQ(load_settings(paths), row.want);
  }
}

TEST(PluginSettings, UnreadableFileIsKeptBeforeTheUpdateReplacesIt) {
  halvane_test::TempDir tmp;
  // 2026-01-01T00:00:00Z at +08:00.
  halvane_test::ManualClock clock(1'767'225'600'000, 8 * 3600);
  PluginPaths paths = PluginPaths::from_data_dir(tmp.data_dir());
  paths.clock = &clock;
  std::vector<std::pair<std::string, std::string>> warnings;
  // The callback fills a local vector by reference, so the warnings can be counted after each
  // update.
  paths.warn = [&](std::string_view target, std::string_view m) {
    warnings.emplace_back(target, m);
  };
  // The text stops after a comma, so it does not parse although it visibly holds a setting for
  // "p". That setting would be lost in the update, which is why the old bytes must survive in a
  // copy.
  const std::string broken = R"({"plugins":{"p":{"enabled":false},)";
  const fs::path file = tmp.write("data/plugins/.settings.json", broken);

  // The update starts from empty settings because the file cannot be read, adds "q", and puts a
  // readable file in place of the broken one.
  ASSERT_TRUE(update_settings(paths, [](Settings& s) { s.plugins["q"].enabled = false; }));
  // The copy's name carries the local time of the manual clock, 08:00:00 at +08:00, so it can be
  // predicted here.
  const fs::path copy = file.parent_path() / ".settings.json.bad-20260101-080000";
  EXPECT_EQ(tmp.read(fs::relative(copy, tmp.root())), broken);
  ASSERT_EQ(warnings.size(), 1u);
  // The warning has to name both the broken file and its copy, so that a reader of the log can
  // find the kept bytes.
  EXPECT_NE(warnings[0].second.find(file.string()), std::string::npos) << warnings[0].second;
  EXPECT_NE(warnings[0].second.find(copy.string()), std::string::npos) << warnings[0].second;
  EXPECT_EQ(load_settings(paths).plugins.at("q").enabled, false);

  // The file reads now: the next save keeps nothing more.
  ASSERT_TRUE(update_settings(paths, [](Settings& s) { s.plugins.erase("q"); }));
  EXPECT_EQ(warnings.size(), 1u);
}

TEST(PluginSettings, SaveKeepsModeAndLeavesNoTemporaryFile) {
  halvane_test::TempDir tmp;
  const PluginPaths paths = PluginPaths::from_data_dir(tmp.data_dir());
  const fs::path file = tmp.write("data/plugins/.settings.json", std::string(kEmpty));
  // chmod is not subject to the umask, so the file has exactly 0640 before the update whatever
  // environment the test runs in.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);

  // Subscripting alone inserts a default entry, so this update has something to write.
  ASSERT_TRUE(update_settings(paths, [](Settings& s) { s.plugins["p"]; }));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask strips the file type from st_mode and leaves the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(paths.plugins_dir))
    names.push_back(e.path().filename().string());
  // The whole folder listing is compared, so a leftover lock file in the plugins folder would fail
  // this as well as a temporary one.
  EXPECT_EQ(names, std::vector<std::string>{".settings.json"});
}

// Two threads update different entries of one file. If an update did not hold the lock from its
// read to its write, one thread could save a stale copy over the other's entry and undo a round
// there.
TEST(PluginSettings, ConcurrentUpdatesLoseNothing) {
  halvane_test::TempDir tmp;
  const PluginPaths paths = PluginPaths::from_data_dir(tmp.data_dir());
  // A second spelling of the same folder must share the lock.
  PluginPaths other = paths;
  other.plugins_dir = tmp.data_dir() / "." / "plugins";
  constexpr int kRounds = 200;
  // The loop runs on a thread of its own. ASSERT_TRUE returns from the enclosing function, which
  // must return void, so a failure ends only that thread's rounds and the join below still
  // completes.
  auto run = [&](const PluginPaths& p, std::string id) {
    for (int i = 0; i < kRounds; ++i) {
      auto st = update_settings(p, [&](Settings& s) {
        auto& entry = s.plugins[id];
        // `source` holds the round number, so on its own it would hide a lost middle round that a
        // later one overwrites. The toggle depends on the value read from the file, so an odd
        // number of lost rounds leaves it true at the end.
        entry.tools["count"] = !entry.tools["count"];
        entry.source = std::to_string(i + 1);
      });
      ASSERT_TRUE(st) << st.error().joined();
    }
  };
  // std::thread copies its arguments, so std::cref is used to pass the paths by reference. Both
  // objects outlive the threads because the joins come before the end of the test.
  std::thread a(run, std::cref(paths), "alpha");
  std::thread b(run, std::cref(other), "beta");
  a.join();
  b.join();
  const Settings s = load_settings(paths);
  for (const char* id : {"alpha", "beta"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(s.plugins.contains(id));
    EXPECT_EQ(s.plugins.at(id).source, std::to_string(kRounds));
    EXPECT_EQ(s.plugins.at(id).tools.at("count"), false);  // toggled an even number of times
  }
}

TEST(PluginSettings, FolderInTheFilesPlaceFailsTheSave) {
  halvane_test::TempDir tmp;
  const PluginPaths paths = PluginPaths::from_data_dir(tmp.data_dir());
  // A folder now stands where the settings file belongs, so the save cannot put its file there.
  fs::create_directories(paths.settings_file());
  const auto st = update_settings(paths, [](Settings& s) { s.plugins["p"]; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "写插件设置失败：" + paths.settings_file().string());
  // The message names the path only; the reason for the failure is carried in the causes, so that
  // list must not be empty.
  EXPECT_FALSE(st.error().causes().empty());
  EXPECT_TRUE(fs::is_directory(paths.settings_file()));
}

TEST(PluginSettings, PathsComeFromTheDataFolder) {
  const PluginPaths p = PluginPaths::from_data_dir("/d");
  EXPECT_EQ(p.plugins_dir, fs::path("/d/plugins"));
  EXPECT_EQ(p.log_dir, fs::path("/d/logs/plugins"));
  EXPECT_EQ(p.log_file("demo"), fs::path("/d/logs/plugins/demo.log"));
  EXPECT_EQ(p.registry_download_dir(), fs::path("/d/plugins/.staging/registry"));
  // "x..y" is refused although it is an ordinary file name: two dots in a row are enough, not just
  // a ".." path component.
  for (const char* bad : {"", "a/b", "a\\b", "..", "x..y"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(p.log_file(bad), std::nullopt);
  }
}

TEST(PluginSettings, TruncateCountsCharacters) {
  struct Row {
    std::string text;
    std::size_t n;
    std::string want;
  };
  // The limit counts code points, not bytes: two characters of "产线日报" are six bytes, and "a😀" is
  // two characters in five bytes. A limit beyond the end gives the text unchanged.
  const std::vector<Row> rows = {{"abc", 16, "abc"}, {"产线日报", 2, "产线"}, {"a😀b", 2, "a😀"},
                                 {"", 3, ""}};
  for (const auto& r : rows) EXPECT_EQ(truncate_chars(r.text, r.n), r.want) << r.text;
}

}  // namespace
