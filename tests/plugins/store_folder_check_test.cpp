// The whole check of a plugin folder and the scan of installed plugins, over
// small real folders.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/value.hpp"
#include "plugins/manifest/parse.hpp"
#include "plugins/store/folder_check.hpp"
#include "support/temp_dir.hpp"
#include "support/path_var.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarn_plugins::store;
namespace json = quarn_core::json;
using Strings = std::vector<std::string>;

// Pastes both arguments into the JSON unescaped, so neither may hold a quote or a backslash. An
// empty `run_command` leaves out the whole "run" key; "python3" gives a run part that the report
// shows as "python3 main.py --port 1".
std::string manifest_text(const std::string& id, const std::string& run_command) {
  std::string run;
  if (!run_command.empty())
    run = R"(,"run":{"command":")" + run_command + R"(","args":["main.py","--port", "1"]})";
  return R"({"id":")" + id +
         R"(","name":"产线日报","description":"出一段产线日报","version":"1.0.0","tools":["read_tags"])" +
         run + "}";
}

using halvane_test::PathVar;

// Keeps the object's own iteration order, so comparing the result with a list checks the order of
// the keys as well as which ones are there.
Strings keys_of(const json::Object& o) {
  Strings out;
  for (const auto& [k, v] : o) out.push_back(k);
  return out;
}

TEST(ValidateDir, Rows) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool symlink;  // a link that fails the listing
    bool ok;
    // The number of errors must match exactly, but each text is compared by its start. An empty
    // prefix accepts whatever wording the parser uses and still demands that one error be there.
    std::vector<std::string> error_prefixes;  // of each error, in order
    bool has_manifest;
    std::optional<std::string> run_command;
    // Files are counted and folders are not: "a.txt" and "b/c" give 2, although "b" is an entry
    // too. A listing that fails reports 0.
    std::size_t files_counted;
  };
  const std::string missing_cmd =
      "本机找不到命令「python3」（插件靠外部运行时，现场要先装好；本体不替你装）";
  const std::vector<Row> rows = {
      {"no plugin.json", {{"a.txt", "abc"}, {"b/c", "de"}}, false, false,
       {"读不到 plugin.json：No such file or directory"}, false, std::nullopt, 2},
      {"outside command not on PATH",
       {{"plugin.json", manifest_text("line-report", "python3")}, {"main.py", ""}}, false, false,
       {missing_cmd}, true, "python3 main.py --port 1", 2},
      {"bundled command", {{"plugin.json", manifest_text("line-report", "bin/x")}, {"bin/x", ""}},
       false, true, {}, true, "bin/x main.py --port 1", 2},
      {"listing fails, plugin.json still read",
       {{"plugin.json", manifest_text("line-report", "bin/x")}, {"bin/x", ""}}, true, false,
       {"插件里有符号链接，不装：loop"}, true, "bin/x main.py --port 1", 0},
      {"unparsable plugin.json", {{"plugin.json", "{"}}, false, false, {""}, false, std::nullopt,
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    halvane_test::TempDir tmp;
    const fs::path p = tmp.root() / "p";
    fs::create_directories(p);
    for (const auto& [rel, text] : row.files) tmp.write(fs::path("p") / rel, text);
    // The link points at a regular file inside the same folder, so the refusal comes from its
    // being a link and not from a missing or outside target.
    if (row.symlink) fs::create_symlink(p / "plugin.json", p / "loop");
    fs::create_directories(tmp.root() / "empty-path");
    // Pointing the search path at an empty folder makes the python3 row fail the same way on a
    // machine that has python3. The object is named so that it lives until the end of the
    // iteration and covers the check below.
    const PathVar var((tmp.root() / "empty-path").string());

    const DirReport r = validate_dir(p, "1.0.0");
    EXPECT_EQ(r.ok, row.ok);
    EXPECT_EQ(r.path, p.string());
    // Stops the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(r.errors.size(), row.error_prefixes.size()) << ::testing::PrintToString(r.errors);
    for (std::size_t i = 0; i < r.errors.size(); ++i)
      EXPECT_TRUE(r.errors[i].starts_with(row.error_prefixes[i])) << r.errors[i];
    EXPECT_EQ(r.manifest.has_value(), row.has_manifest);
    EXPECT_EQ(r.run_command, row.run_command);
    EXPECT_EQ(r.files, row.files_counted);

    const json::Value v = r.to_json();
    // The expected keys are put together in alphabetical order, with "manifest" and "run_command"
    // present only when the report has them. The row without a plugin.json expects bytes, errors,
    // files, ok, path, warnings.
    Strings keys = {"bytes", "errors", "files"};
    if (row.has_manifest) keys.push_back("manifest");
    keys.insert(keys.end(), {"ok", "path"});
    if (row.run_command) keys.push_back("run_command");
    keys.push_back("warnings");
    EXPECT_EQ(keys_of(v.as_object()), keys);
  }
}

// plugin.json is opened without waiting and read only up to its cap: a FIFO
// would hold the check until a writer came, a sparse giant would be loaded.
TEST(ValidateDir, PluginJsonIsACappedRegularFile) {
  using quarn_plugins::manifest::kMaxManifestBytes;
  const std::string text = manifest_text("line-report", "");
  // Trailing spaces are plain JSON whitespace, so the size changes while the manifest stays valid.
  // `size` must be at least the length of `text`, since the unsigned subtraction would wrap
  // otherwise.
  const auto padded = [&](std::uint64_t size) {
    return text + std::string(static_cast<std::size_t>(size - text.size()), ' ');
  };
  // The file has to exist before it can be resized. Growing it fills the new range with zeros,
  // which on most file systems takes no disk space.
  const auto sparse = [](const fs::path& file, std::uintmax_t size) {
    std::ofstream(file).close();
    fs::resize_file(file, size);
  };
  struct Row {
    const char* what;
    // Gets the full path where plugin.json belongs and puts the row's kind of entry there; the
    // folder around it already exists.
    std::function<void(const fs::path&)> make;
    std::string error;  // empty: plugin.json reads
  };
  // The last three rows fix the edges: a size equal to the cap is read, one byte more is refused,
  // and a link is followed when it leads to a regular file.
  const Row rows[] = {
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       "读不到 plugin.json：不是普通文件"},
      {"a folder", [](const fs::path& f) { fs::create_directory(f); },
       "读不到 plugin.json：不是普通文件"},
      {"a 2 GiB sparse file", [&](const fs::path& f) { sparse(f, std::uintmax_t{2} << 30); },
       "读不到 plugin.json：文件超过 1048576 字节"},
      {"one byte over the cap",
       [&](const fs::path& f) { std::ofstream(f) << padded(kMaxManifestBytes + 1); },
       "读不到 plugin.json：文件超过 1048576 字节"},
      {"at the cap", [&](const fs::path& f) { std::ofstream(f) << padded(kMaxManifestBytes); },
       ""},
      {"a link to a regular file", [&](const fs::path& f) {
         std::ofstream(f.parent_path() / "real.json") << text;
         // The relative target is resolved from the folder that holds the link, so it finds the
         // real.json written beside it.
         fs::create_symlink("real.json", f);
       }, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    halvane_test::TempDir tmp;
    const fs::path p = tmp.root() / "p";
    fs::create_directories(p);
    row.make(p / "plugin.json");
    const DirReport r = validate_dir(p, "1.0.0");
    // Rows that read look at the manifest alone and not at `ok`, because a link in the folder can
    // still fail the listing while plugin.json itself is read.
    if (row.error.empty()) {
      EXPECT_TRUE(r.manifest.has_value()) << ::testing::PrintToString(r.errors);
    } else {
      EXPECT_FALSE(r.manifest.has_value());
      // The listing may add its own complaint about the same file.
      EXPECT_NE(std::find(r.errors.begin(), r.errors.end(), row.error), r.errors.end())
          << ::testing::PrintToString(r.errors);
    }
  }
}

TEST(ValidateDir, ManifestJsonShowsItsParts) {
  halvane_test::TempDir tmp;
  tmp.write("p/plugin.json", manifest_text("line-report", "bin/x"));
  tmp.write("p/bin/x", "");
  // Kept in a named variable because `m` below is a reference reached through it and must not
  // outlive it.
  const json::Value v = validate_dir(tmp.root() / "p", "1.0.0").to_json();
  const auto& m = v.as_object().find("manifest")->as_object();
  // "provides" is in the list although the text in plugin.json never names it, so the report
  // writes that key even when the source leaves it out.
  EXPECT_EQ(keys_of(m),
            (Strings{"description", "id", "name", "provides", "run", "tools", "version"}));
  EXPECT_EQ(keys_of(m.find("run")->as_object()), (Strings{"args", "command"}));
}

TEST(Installed, ScansPluginFolders) {
  halvane_test::TempDir tmp;
  const PluginPaths paths = PluginPaths::from_data_dir(tmp.data_dir());
  // A missing plugins folder counts as having no plugins; it is not a failure.
  EXPECT_TRUE(installed(paths).empty());  // no plugins folder yet

  tmp.write("data/plugins/zeta/plugin.json", manifest_text("zeta", ""));
  tmp.write("data/plugins/Beta/plugin.json", manifest_text("Beta", ""));
  // The folder name and the id differ on purpose. The entry must stay in the list, under its
  // folder name and with an error in place of a manifest.
  tmp.write("data/plugins/alpha/plugin.json", manifest_text("line-report", ""));
  tmp.write("data/plugins/broken/plugin.json", "{");
  fs::create_directories(paths.plugins_dir / "empty");
  tmp.write("data/plugins/.prev/old/plugin.json", manifest_text("old", ""));
  tmp.write("data/plugins/.settings.json", "{}");
  tmp.write("data/plugins/loose-file", "x");
  fs::create_directory_symlink(paths.plugins_dir / "zeta", paths.plugins_dir / "linked");

  const auto items = installed(paths);
  Strings ids;
  for (const auto& i : items) ids.push_back(i.id);
  // Upper case sorts before lower case, so "Beta" comes ahead of "alpha". Broken and empty folders
  // are listed too, while dot entries, the loose file and the link to a folder are left out.
  EXPECT_EQ(ids, (Strings{"Beta", "alpha", "broken", "empty", "zeta"}));
  ASSERT_EQ(items.size(), 5u);

  EXPECT_TRUE(std::holds_alternative<quarn_plugins::manifest::Manifest>(items[0].manifest));
  EXPECT_EQ(items[0].dir, paths.plugins_dir / "Beta");
  EXPECT_EQ(std::get<std::string>(items[1].manifest), "目录名 alpha 和说明书 id line-report 不一致");
  // The parser's wording is not fixed here; it is enough that the variant holds an error text that
  // says something.
  EXPECT_FALSE(std::get<std::string>(items[2].manifest).empty());
  EXPECT_EQ(std::get<std::string>(items[3].manifest),
            "读不到 plugin.json：No such file or directory");
  EXPECT_EQ(std::get<quarn_plugins::manifest::Manifest>(items[4].manifest).id, "zeta");
}

}  // namespace
