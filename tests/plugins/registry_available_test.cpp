// What the sources view offers: the cached indexes of the sources and the
// plugin folders under the local development folders, marked install or
// upgrade against the installed versions, merged by id and sorted.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json/emitter.hpp"
#include "core/record/write.hpp"
#include "plugins/registry/available.hpp"
#include "plugins/registry/local_dirs.hpp"
#include "support/plugins/plugin_folders.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace registry = quarn_plugins::registry;
using registry::AvailablePlugin;
using registry::InstalledVersions;
using registry::Source;
using Strings = std::vector<std::string>;

// Serves both as the environment's official address and as the url of the saved official record.
// Relative icons resolve against it, so icons/a.svg is expected below /plugins/icons/.
constexpr std::string_view kOfficialUrl = "https://official.example/plugins/index.json";
// Has the 64 hex digits of a SHA-256 digest, which keeps default entries acceptable; the row that
// puts xyz in its place expects the entry to be left out.
constexpr std::string_view kSha =
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// One index entry; `extra` (members after a leading comma) adds or replaces keys.
std::string entry(std::string_view id, std::string_view version, std::string_view name = "",
                  std::string_view extra = "") {
  // Doubled braces are literal ones for fmt. The package address is relative, so entry("pp",
  // "1.2.0") yields the zip_url pp.zip, and an empty name falls back to the id.
  quarn_core::json::Value e = halvane_test::json_of(
      fmt::format(R"({{"id":"{}","name":"{}","description":"d","version":"{}","zip_url":"{}.zip",)"
                  R"("sha256":"{}","size":7}})",
                  id, name.empty() ? id : name, version, id, kSha));
  // The leading comma is cut off and the rest wrapped in braces to be parsed as an object of its
  // own. Merging by key lets `extra` replace a default such as sha256, where appending text would
  // leave the key in the entry twice.
  if (!extra.empty()) {
    const quarn_core::json::Value more =
        halvane_test::json_of(fmt::format("{{{}}}", extra.substr(1)));
    for (const auto& [key, value] : more.as_object()) e.as_object().insert_or_assign(key, value);
  }
  return quarn_core::json::to_compact(e);
}

// One cached index per source; a source with no entries list has no cache.
struct Src {
  std::string id;  // "official" or "src-" and ten hex digits
  // An empty list still writes a cache, one without plugins; nullopt writes no cache file, though
  // the source is saved either way.
  std::optional<Strings> entries;
  bool enabled = true;
  bool insecure = false;
};

struct Local {
  std::string folder;  // below the development folder "dev"
  std::string manifest;
};

// Takes the same comma-led fragments as entry() but pastes them in as text, so `extra` must bring
// new keys only: one that is already in the template would appear twice.
std::string manifest(std::string_view id, std::string_view version, std::string_view name = "",
                     std::string_view extra = "") {
  return fmt::format(R"({{"id":"{}","name":"{}","description":"d","version":"{}"{}}})", id,
                     name.empty() ? id : name, version, extra);
}

// Gives a test its own data directory, environment and development folder. `tmp` has to stay the
// first member, because members are initialised in the order they are declared and both `paths`
// and `dev` are computed from it.
struct AvailableRegistry {
  halvane_test::TempDir tmp;
  registry::PluginPaths paths = registry::PluginPaths::from_data_dir(tmp.data_dir());
  registry::Surroundings around;
  fs::path dev = tmp.root() / "dev";

  AvailableRegistry() {
    around.environment = quarn_platform::Environment::of(
        {{"QUARN_OFFICIAL_PLUGINS_URL", std::string(kOfficialUrl)}});
    // Made here so that the folder exists even when a test adds no local plugins; fs::canonical in
    // add() throws on a missing path.
    fs::create_directories(dev);
  }

  // Writes what the listing later reads: the cached indexes, the source list, the manifests and
  // the list of development folders. It returns void because the ASSERT macros need that. A failed
  // one leaves this function but not the calling test, which goes on with a partial setup and a
  // recorded failure.
  void add(const std::vector<Src>& sources, const std::vector<Local>& locals) {
    std::vector<Source> list;
    for (const Src& s : sources) {
      Source rec;
      rec.id = s.id;
      // The official record is saved without a name, the others with one made from the id, which
      // is how name-src-00000000ab comes to be expected as a source name further down.
      rec.name = s.id == "official" ? "" : "name-" + s.id;
      rec.url = s.id == "official" ? std::string(kOfficialUrl)
                                   : fmt::format("https://{}.example/index.json", s.id);
      rec.enabled = s.enabled;
      rec.insecure = s.insecure;
      list.push_back(rec);
      // Comes after the push, so a source without a cache is still in the saved list; that is the
      // case the row "switched off, or without a cache" needs.
      if (!s.entries) continue;
      std::string doc = R"({"schema":1,"plugins":[)";
      // The comma goes before each entry but the first, so an empty list gives "plugins":[] once
      // the closing text is added.
      for (std::size_t i = 0; i < s.entries->size(); ++i) doc += (i ? "," : "") + (*s.entries)[i];
      const auto file = registry::cache_file(paths, s.id);
      ASSERT_TRUE(file);
      // The cache file is named by the code under test, then turned into a path below the
      // temporary root for tmp.write, so these tests don't repeat the cache layout.
      tmp.write(fs::relative(*file, tmp.root()), doc + "]}");
    }
    ASSERT_TRUE(registry::save_sources(paths, list));
    for (const Local& l : locals) tmp.write(fs::path("dev") / l.folder / "plugin.json", l.manifest);
    // Saved with links resolved. Tests that expect a local_path build it from the same canonical
    // form, since a temporary directory may itself be reached through a link.
    ASSERT_TRUE(registry::save_local_dirs(paths, {fs::canonical(dev).string()}));
  }
};

// The key fields of an item on one line.
std::string describe(const AvailablePlugin& p) {
  // Joined with commas in their given order, so a cut-off list shows as a,b,c,d,e.
  std::string tags;
  for (const auto& t : p.tags) tags += (tags.empty() ? "" : ",") + t;
  return fmt::format("{} {}@{} {} from={} icon={} blocked={} tags={}", p.source_id, p.id, p.version,
                     p.action, p.installed_version.value_or("-"), p.icon_url.value_or("-"),
                     p.blocked.value_or("-"), tags);
}

Strings describe_all(const std::vector<AvailablePlugin>& list) {
  Strings out;
  for (const auto& p : list) out.push_back(describe(p));
  return out;
}

// `want` is compared as a sequence, so a row fixes the order of the listing as well as its
// content.
struct Row {
  const char* name;
  std::vector<Src> sources;
  std::vector<Local> locals;
  InstalledVersions installed;
  Strings want;
};

TEST(RegistryAvailable, MergedListing) {
  // Starts with a comma so that the one fragment serves both an index entry and a manifest.
  const std::string sev_tags = R"(,"tags":["a","b","c","d","e","f","g"])";
  // Rows that merge by id turn on which item is met first and whether a later one is strictly
  // greater: with 1.0.0, 1.0.1 and 0.9.0 in one index, 1.0.1 replaces the first and 0.9.0 changes
  // nothing. In the sorting row the names run against the ids: the upgrades come as Apple, Beta,
  // 报警 (ids ee, bb, dd), the last because its UTF-8 bytes are above ASCII, and the installs follow
  // as Alpha, Bee, Zed.
  const Row rows[] = {
      {"installed at the offered version: not offered",
       {{"official", Strings{entry("pp", "1.2.0")}}},
       {},
       {{"pp", "1.2.0"}},
       {}},
      {"installed at an older version: upgrade",
       {{"official", Strings{entry("pp", "1.3.0")}}},
       {},
       {{"pp", "1.2.0"}},
       {"official pp@1.3.0 upgrade from=1.2.0 icon=- blocked=- tags="}},
      {"installed at a newer version: not offered",
       {{"official", Strings{entry("pp", "1.1.0")}}},
       {},
       {{"pp", "1.2.0"}},
       {}},
      {"two sources: the greater version wins",
       {{"official", Strings{entry("pp", "1.0.0")}},
        {"src-0000000001", Strings{entry("pp", "1.1.0")}}},
       {},
       {},
       {"src-0000000001 pp@1.1.0 install from=- icon=- blocked=- tags="}},
      {"two sources, equal versions: the earlier stays",
       {{"official", Strings{entry("pp", "1.0.0")}},
        {"src-0000000001", Strings{entry("pp", "1.0.0")}}},
       {},
       {},
       {"official pp@1.0.0 install from=- icon=- blocked=- tags="}},
      {"a later greater entry of the same index replaces the earlier",
       {{"official", Strings{entry("pp", "1.0.0"), entry("pp", "1.0.1"), entry("pp", "0.9.0")}}},
       {},
       {},
       {"official pp@1.0.1 install from=- icon=- blocked=- tags="}},
      {"local and source at the same version: the local item",
       {{"official", Strings{entry("pp", "1.0.0")}}},
       {{"p", manifest("pp", "1.0.0")}},
       {},
       {"local pp@1.0.0 install from=- icon=- blocked=- tags="}},
      {"a greater source version replaces the local item",
       {{"official", Strings{entry("pp", "1.1.0")}}},
       {{"p", manifest("pp", "1.0.0")}},
       {},
       {"official pp@1.1.0 install from=- icon=- blocked=- tags="}},
      {"switched off, or without a cache: nothing",
       {{"official", Strings{entry("pp", "1.0.0")}, false}, {"src-0000000001", std::nullopt}},
       {},
       {},
       {}},
      {"entries with a problem or a public plain-http package are left out",
       {{"official",
         Strings{entry("bad", "1.0.0", "", R"(,"sha256":"xyz")"),
                 entry("pub", "1.0.0", "", R"(,"zip_url":"http://public.example.com/p.zip")"),
                 entry("lan", "1.0.0", "", R"(,"zip_url":"http://nas.lan/p.zip")"),
                 entry("ok", "1.0.0")}}},
       {},
       {},
       {"official lan@1.0.0 install from=- icon=- blocked=- tags=",
        "official ok@1.0.0 install from=- icon=- blocked=- tags="}},
      {"icons resolved against the index address, refused ones dropped",
       {{"official",
         Strings{entry("aa", "1.0.0", "", R"(,"icon_url":"icons/a.svg")"),
                 entry("bb", "1.0.0", "", R"(,"icon_url":"http://public.example.com/b.svg")"),
                 entry("cc", "1.0.0", "", R"(,"icon_url":"ftp://x/c.svg")")}}},
       {},
       {},
       {"official aa@1.0.0 install from=- icon=https://official.example/plugins/icons/a.svg "
        "blocked=- tags=",
        "official bb@1.0.0 install from=- icon=- blocked=- tags=",
        "official cc@1.0.0 install from=- icon=- blocked=- tags="}},
      {"seven tags: the first five",
       {{"official", Strings{entry("ss", "1.0.0", "", sev_tags)}}},
       {{"l", manifest("ll", "1.0.0", "", sev_tags)}},
       {},
       {"local ll@1.0.0 install from=- icon=- blocked=- tags=a,b,c,d,e",
        "official ss@1.0.0 install from=- icon=- blocked=- tags=a,b,c,d,e"}},
      {"a newer program required: local blocked, source not",
       {{"official", Strings{entry("ss", "1.0.0", "", R"(,"min_app_version":"9.0.0")")}}},
       {{"l", manifest("ll", "1.0.0", "", R"(,"min_app_version":"9.0.0")")},
        {"m", manifest("mm", "1.0.0", "", R"(,"min_app_version":"1.0.0")")}},
       {},
       {"local ll@1.0.0 install from=- icon=- blocked=要本体 9.0.0 以上（现在 1.0.0） tags=",
        "local mm@1.0.0 install from=- icon=- blocked=- tags=",
        "official ss@1.0.0 install from=- icon=- blocked=- tags="}},
      {"upgrades first by name bytes, then installs by name bytes",
       {{"official", Strings{entry("aa", "1.0.0", "Zed"), entry("bb", "2.0.0", "Beta"),
                             entry("cc", "1.0.0", "Alpha"), entry("dd", "2.0.0", "报警"),
                             entry("ee", "2.0.0", "Apple")}}},
       {{"f", manifest("ff", "1.0.0", "Bee")}},
       {{"bb", "1.0.0"}, {"dd", "1.0.0"}, {"ee", "1.0.0"}},
       {"official ee@2.0.0 upgrade from=1.0.0 icon=- blocked=- tags=",
        "official bb@2.0.0 upgrade from=1.0.0 icon=- blocked=- tags=",
        "official dd@2.0.0 upgrade from=1.0.0 icon=- blocked=- tags=",
        "official cc@1.0.0 install from=- icon=- blocked=- tags=",
        "local ff@1.0.0 install from=- icon=- blocked=- tags=",
        "official aa@1.0.0 install from=- icon=- blocked=- tags="}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new fixture for each row, so caches and folders from an earlier row cannot show up in a
    // later listing.
    AvailableRegistry f;
    f.add(row.sources, row.locals);
    // The fixed "1.0.0" is the running program's version. It is what makes a local plugin that
    // requires 9.0.0 blocked, while one that requires 1.0.0 is not.
    EXPECT_EQ(describe_all(registry::all_available(f.paths, row.installed, "1.0.0", f.around)),
              row.want);
  }
}

TEST(RegistryAvailable, ItemsCarryTheirSourceAndFolder) {
  AvailableRegistry f;
  // The official source has a cache without entries, so it adds nothing. The names P, Q and S
  // settle the order of the three installs, which the indexes below rely on.
  f.add(
      {{"official", Strings{}},
       {"src-00000000ab",
        Strings{entry("ss", "1.0.0", "S",
                      R"(,"author":"me","homepage":"https://h.example/","has_ui":true,"size":99)")},
        true, true}},
      {{"plain", manifest("plain", "1.0.0", "P", R"(,"author":"you")")},
       {"paged", manifest("paged", "1.0.0", "Q", R"(,"ui":{"entry":"web/index.html"})")}});
  const auto got = registry::all_available(f.paths, {}, "1.0.0", f.around);
  // Must stop the test on a mismatch, since the items are read by index from here on.
  ASSERT_EQ(got.size(), 3u);

  const std::string dev = fs::canonical(f.dev).string();
  // Whole items are compared, so the fields left unset here are checked as well: they must keep
  // their defaults, such as no homepage and no installed version.
  AvailablePlugin plain;
  plain.source_id = "local";
  // The part after the dot is the name of the development folder, not of the plugin's own folder.
  plain.source_name = "本地 · dev";
  plain.id = "plain";
  plain.name = "P";
  plain.description = "d";
  plain.version = "1.0.0";
  plain.author = "you";
  plain.action = "install";
  plain.local_path = dev + "/plain";
  EXPECT_EQ(got[0], plain);
  // This manifest names a page under ui.entry, which counts as having a page; the foreign manifest
  // in the next test has just ui.tool and must not.
  EXPECT_TRUE(got[1].has_ui);
  EXPECT_EQ(got[1].local_path, dev + "/paged");

  AvailablePlugin source;
  source.source_id = "src-00000000ab";
  source.source_name = "name-src-00000000ab";
  // The source's own address is https and the package address is relative to it, so the true value
  // has to come from the flag saved with the source.
  source.insecure = true;
  source.id = "ss";
  source.name = "S";
  source.description = "d";
  source.version = "1.0.0";
  source.author = "me";
  source.homepage = "https://h.example/";
  source.size = 99;
  source.has_ui = true;
  source.action = "install";
  // local_path is left unset in the expected item: one offered by a source has no folder on this
  // machine.
  EXPECT_EQ(got[2], source);

  // All 17 keys in the view's order, absent values as null.
  EXPECT_EQ(quarn_core::record::to_compact(got[0]),
            fmt::format(R"({{"source_id":"local","source_name":"本地 · dev","insecure":false,)"
                        R"("id":"plain","name":"P","description":"d","version":"1.0.0","tags":[],)"
                        R"("author":"you","homepage":null,"icon_url":null,"size":0,"has_ui":false,)"
                        R"("action":"install","installed_version":null,"blocked":null,)"
                        R"("local_path":"{}/plain"}})",
                        dev));
}

// What a local folder holds besides plugin folders is passed over; a linked
// plugin folder counts, the foreign form reads, and the development folder
// itself is never an item.
TEST(RegistryAvailable, LocalFolderScan) {
  AvailableRegistry f;
  // The foreign manifest's id, tess, differs from its folder name, so the result shows that the id
  // is taken from the manifest.
  f.add({}, {{"good", manifest("good", "1.0.0")},
             {"broken", "{not json"},
             {"foreign",
              R"({"id":"tess","name":"天气","version":"1.0.0",)"
              R"("run":{"command":"python3","args":["main.py"]},"ui":{"tool":"open_page"}})"}});
  f.tmp.write("dev/plugin.json", manifest("top", "1.0.0"));
  f.tmp.write("dev/loose-file", "x");
  f.tmp.write("elsewhere/linked/plugin.json", manifest("linked", "1.0.0"));
  // The target lies outside the development folder, so the plugin can be found only by following
  // the link.
  fs::create_directory_symlink(f.tmp.root() / "elsewhere/linked", f.dev / "linked");
  fs::create_directories(f.dev / "empty");
  // Neither a FIFO nor a sparse giant holds the scan up or gets loaded.
  fs::create_directories(f.dev / "fifo");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here; a scan
  // that simply opened it would hang the test.
  ASSERT_EQ(::mkfifo((f.dev / "fifo/plugin.json").c_str(), 0600), 0);
  fs::create_directories(f.dev / "giant");
  // resize_file needs an existing file, so an empty one is created first.
  std::ofstream(f.dev / "giant/plugin.json").close();
  // Two shifted left by 30 is 2 GiB. Extending a file this way writes no data, so on file systems
  // with sparse files it takes up next to no disk space.
  fs::resize_file(f.dev / "giant/plugin.json", std::uintmax_t{2} << 30);

  std::map<std::string, bool> got;  // id, has_ui
  // Calls the local scan directly, without the merge with sources. Collecting into a map drops the
  // order, and two items with one id would show as a single entry.
  for (const auto& p : registry::local_available(f.paths, {}, "1.0.0")) got[p.id] = p.has_ui;
  // A page that only a tool opens is no page entry.
  const std::map<std::string, bool> want = {{"good", false}, {"linked", false}, {"tess", false}};
  EXPECT_EQ(got, want);
}

TEST(RegistryAvailable, LocalScanLooksAtTheFirstEntriesOnly) {
  AvailableRegistry f;
  std::vector<Local> locals;
  // The count has to stay above kMaxLocalEntries. At or below that limit both sets would hold all
  // the folders, and their equality would say nothing about the cut-off.
  for (int i = 0; i < 300; ++i) {
    // Folder name and id are the same string, p000 to p299, which lets file names be compared with
    // ids at the end.
    const std::string id = fmt::format("p{:03}", i);
    locals.push_back({id, manifest(id, "1.0.0")});
  }
  f.add({}, locals);

  std::set<std::string> first;
  // Directory order is unspecified, so the expected folders are read from the directory itself
  // rather than assumed to be p000 onwards. This relies on the unchanged directory being listed in
  // the same order again during the scan.
  for (const auto& e : fs::directory_iterator(f.dev)) {
    // Checked before the insert, so the set stops at exactly the limit.
    if (first.size() == registry::kMaxLocalEntries) break;
    first.insert(e.path().filename().string());
  }
  std::set<std::string> got;
  for (const auto& p : registry::local_available(f.paths, {}, "1.0.0")) got.insert(p.id);
  // Compared as sets, because which folders were looked at matters here and not the order in which
  // they are listed.
  EXPECT_EQ(got, first);
}

}  // namespace
