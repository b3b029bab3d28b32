// The subscription source list: what a stored file and the environment read
// as, the bytes a save writes, the rules of each change, and the faults the
// file must survive (concurrent changes, unreadable files, edited ids).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugins/registry/sources.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace registry = quarn_plugins::registry;
using registry::Source;
using registry::Surroundings;

// Checks the source list through the calls that load and change it, and through the bytes of the
// file they share. Fixture gives each case its own data folder, manual clock, warnings and
// environment, passed on as `paths` and `around`. A load puts the official source first, combining
// its stored record with the address from the environment, and lists the remaining stored sources
// after it. Changes read that same list, alter it and write the whole file back. A file that
// cannot be read loads as if it held no sources and is set aside by the next write.
constexpr std::string_view kFile = "data/plugins/.registries.json";
// Given through QUARN_OFFICIAL_PLUGINS_URL, this becomes the official address in place of the
// built-in one.
constexpr std::string_view kMirror = "https://mirror.example/halvane/index.json";
// "src-" and the first ten hex digits of the SHA-256 of "https://nas.lan/index.json".
constexpr std::string_view kNasId = "src-55da515544";

// `paths` points at `clock`, and its warning lambda captures `this`, so the fixture must not be
// copied or moved. The plugins folder is not created here, which lets a case check that a refused
// change did not create it either.
struct Fixture {
  halvane_test::TempDir tmp;
  halvane_test::ManualClock clock;
  std::vector<std::string> warnings;
  registry::PluginPaths paths = registry::PluginPaths::from_data_dir(tmp.data_dir());
  Surroundings around;

  explicit Fixture(std::map<std::string, std::string> env = {}) {
    paths.clock = &clock;
    paths.warn = [this](std::string_view, std::string_view m) { warnings.emplace_back(m); };
    around.environment = quarn_platform::Environment::of(std::move(env));
  }
  [[nodiscard]] std::vector<Source> load() const { return registry::load_sources(paths, around); }
  [[nodiscard]] fs::path plugins() const { return paths.plugins_dir; }
};

// Keeps the list's order, so comparing ids also checks that the official source comes first.
std::vector<std::string> ids(const std::vector<Source>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

// What a load gives for the official source when no record of it is stored. Its added_at stays
// empty because it was not added by anyone.
Source fresh_official(std::string url = std::string(registry::builtin_official_url())) {
  Source s;
  s.id = "official";
  s.name = "Halvane 官方插件";
  s.url = std::move(url);
  s.official = true;
  return s;
}

// A stored official record whose every outcome field is set, at `url`.
std::string stored_official(std::string_view url, bool enabled = true) {
  // The name, "insecure" and "official" values are wrong on purpose: a load has to replace them
  // with its own instead of trusting the file.
  return fmt::format(
      R"({{"id":"official","name":"Mine","url":"{}","enabled":{},"added_at":"a",)"
      R"("last_sync_ms":5,"last_error":"e","plugin_count":3,"skipped":1,"index_name":"n",)"
      R"("insecure":true,"official":false}})",
      url, enabled ? "true" : "false");
}

// The expected reading of `stored_official`: the switch, added_at and the outcome fields come from
// the record, while name, address and the two flags are set anew.
Source kept_official(std::string url, bool synced, bool enabled = true) {
  Source s = fresh_official(std::move(url));
  s.enabled = enabled;
  s.added_at = "a";
  // The sync time survives only while the address is the one it was recorded for. Stored as 5 at
  // the built-in address and loaded with the mirror configured, it becomes nullopt, so the source
  // counts as never synced and is due at the next refresh.
  if (synced) s.last_sync_ms = 5;
  s.last_error = "e";
  s.plugin_count = 3;
  s.skipped = 1;
  s.index_name = "n";
  return s;
}

struct LoadRow {
  const char* name;
  std::optional<std::string> file;  // none: no file
  std::map<std::string, std::string> env;
  std::vector<std::string> want_ids;
  Source want_official;
};

TEST(RegistrySources, StoredFileAndEnvironmentReadAs) {
  const std::string builtin(registry::builtin_official_url());
  const std::string added =
      R"({"id":"src-0123456789","name":"n","url":"https://a.lan/i.json","enabled":true})";
  auto file_of = [](const std::vector<std::string>& records) {
    std::string out = R"({"sources":[)";
    for (std::size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + records[i];
    return out + "]}";
  };
  // A single bad record makes the whole file unreadable: in the row without "enabled", the good
  // source beside it disappears too. Unknown keys are skipped, but a repeated key, a negative
  // count or a null in added_at is fatal. Records may also be arrays, with id, name, url and
  // enabled by position. An added source at the built-in official address is dropped even while
  // the mirror is in use.
  const std::vector<LoadRow> rows = {
      {"no file", std::nullopt, {}, {"official"}, fresh_official()},
      {"empty object", "{}", {}, {"official"}, fresh_official()},
      {"stored official switched off, name and url replaced",
       file_of({stored_official("https://elsewhere.example/i.json", false)}), {}, {"official"},
       kept_official(builtin, false, false)},
      {"stored official at the built-in address keeps its sync time",
       file_of({stored_official(builtin)}), {}, {"official"}, kept_official(builtin, true)},
      {"another official address drops only the sync time", file_of({stored_official(builtin)}),
       {{"QUARN_OFFICIAL_PLUGINS_URL", "  " + std::string(kMirror) + "\t"}}, {"official"},
       kept_official(std::string(kMirror), false)},
      {"an address of blanks is the built-in one", file_of({stored_official(builtin)}),
       {{"QUARN_OFFICIAL_PLUGINS_URL", " \t "}}, {"official"}, kept_official(builtin, true)},
      {"a local http official address is insecure", std::nullopt,
       {{"QUARN_OFFICIAL_PLUGINS_URL", "http://127.0.0.1:9/index.json"}}, {"official"},
       [] {
         Source s = fresh_official("http://127.0.0.1:9/index.json");
         // Computed from the address, as plain http to this machine is accepted but marked.
         s.insecure = true;
         return s;
       }()},
      {"added sources at the current and the built-in official address are dropped",
       file_of({R"({"id":"src-aaaaaaaaaa","name":"n","url":")" + std::string(kMirror) +
                    R"(","enabled":true})",
                R"({"id":"src-bbbbbbbbbb","name":"n","url":")" + builtin + R"(","enabled":true})",
                added}),
       {{"QUARN_OFFICIAL_PLUGINS_URL", std::string(kMirror)}}, {"official", "src-0123456789"},
       fresh_official(std::string(kMirror))},
      {"a public http source stays listed",
       file_of({R"({"id":"src-cccccccccc","name":"n","url":"http://198.51.100.1/i.json","enabled":true})"}),
       {}, {"official", "src-cccccccccc"}, fresh_official()},
      {"unknown keys are skipped",
       R"({"v":2,"sources":[{"id":"src-0123456789","colour":1,"name":"n","url":"u","enabled":true}]})",
       {}, {"official", "src-0123456789"}, fresh_official()},
      {"one source without enabled", file_of({added, R"({"id":"src-1","name":"n","url":"u"})"}), {},
       {"official"}, fresh_official()},
      {"a key twice", file_of({R"({"id":"a","id":"b","name":"n","url":"u","enabled":true})"}), {},
       {"official"}, fresh_official()},
      {"null where no null is taken",
       file_of({R"({"id":"a","name":"n","url":"u","enabled":true,"added_at":null})"}), {},
       {"official"}, fresh_official()},
      {"null where null is taken",
       file_of({R"({"id":"a","name":"n","url":"u","enabled":true,"last_sync_ms":null,)"
                R"("last_error":null,"index_name":null})"}),
       {}, {"official", "a"}, fresh_official()},
      {"a negative count", file_of({R"({"id":"a","name":"n","url":"u","enabled":true,"skipped":-1})"}),
       {}, {"official"}, fresh_official()},
      {"array form with the four values", file_of({R"(["a","n","u",false])"}), {},
       {"official", "a"}, fresh_official()},
      {"array form without enabled", file_of({R"(["a","n","u"])"}), {}, {"official"},
       fresh_official()},
      {"not UTF-8", "{\"sources\":[{\"id\":\"a\xff\",\"name\":\"n\",\"url\":\"u\",\"enabled\":true}]}",
       {}, {"official"}, fresh_official()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f(row.env);
    if (row.file) f.tmp.write(kFile, *row.file);
    const auto list = f.load();
    EXPECT_EQ(ids(list), row.want_ids);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0], row.want_official);
    // What was dropped at load is gone from the next write too.
    ASSERT_TRUE(registry::set_source_enabled(f.paths, "official", list[0].enabled, f.around));
    EXPECT_EQ(ids(f.load()), row.want_ids);
  }
}

TEST(RegistrySources, SaveWritesEveryKeyInOrderWithNullsAndNoFinalLineFeed) {
  Fixture f({{"QUARN_OFFICIAL_PLUGINS_URL", std::string(kMirror)}});
  const auto added = registry::add_source(f.paths, "NAS", "https://nas.lan/index.json", f.around);
  ASSERT_TRUE(added) << added.error().message();
  // The first add also writes the official record, although no file existed before. Fields without
  // a value are written as null and not left out, and the time comes from the manual clock.
  EXPECT_EQ(f.tmp.read(kFile),
            "{\n"
            "  \"sources\": [\n"
            "    {\n"
            "      \"id\": \"official\",\n"
            "      \"name\": \"Halvane 官方插件\",\n"
            "      \"url\": \"https://mirror.example/halvane/index.json\",\n"
            "      \"enabled\": true,\n"
            "      \"added_at\": \"\",\n"
            "      \"last_sync_ms\": null,\n"
            "      \"last_error\": null,\n"
            "      \"plugin_count\": 0,\n"
            "      \"skipped\": 0,\n"
            "      \"index_name\": null,\n"
            "      \"insecure\": false,\n"
            "      \"official\": true\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"src-55da515544\",\n"
            "      \"name\": \"NAS\",\n"
            "      \"url\": \"https://nas.lan/index.json\",\n"
            "      \"enabled\": true,\n"
            "      \"added_at\": \"2026-01-01 08:00:00\",\n"
            "      \"last_sync_ms\": null,\n"
            "      \"last_error\": null,\n"
            "      \"plugin_count\": 0,\n"
            "      \"skipped\": 0,\n"
            "      \"index_name\": null,\n"
            "      \"insecure\": false,\n"
            "      \"official\": false\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(registry::load_sources(f.paths, f.around)[1], *added);
}

TEST(RegistrySources, OfficialAddressComesFromTheEnvironmentWhenItIsText) {
  const std::string builtin(registry::builtin_official_url());
  // Blanks around the address are trimmed, including a line feed. An empty value or one that is
  // not UTF-8 counts as unset and gives the built-in address.
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> rows = {
      {{}, builtin},
      {{{"QUARN_OFFICIAL_PLUGINS_URL", " https://m.example/i.json\n"}}, "https://m.example/i.json"},
      {{{"QUARN_OFFICIAL_PLUGINS_URL", ""}}, builtin},
      {{{"QUARN_OFFICIAL_PLUGINS_URL", "\xff"}}, builtin},
  };
  for (const auto& [env, want] : rows) {
    Surroundings around;
    around.environment = quarn_platform::Environment::of(env);
    EXPECT_EQ(registry::official_url(around), want);
  }
  // The default stands under the reserved domain until there is a host.
  EXPECT_TRUE(builtin.starts_with("https://")) << builtin;
  EXPECT_TRUE(builtin.ends_with("/halvane/plugins/index.json")) << builtin;
}

struct NameRow {
  std::string given;
  std::string url;
  std::string want;
};

TEST(RegistrySources, AddedSourceIsNamedAndStamped) {
  // Each of these characters takes three bytes in UTF-8, so the name is 150 bytes long and its
  // expected cut is 120. That shows the limit of 40 counts characters; a cut at 40 bytes would
  // split one.
  std::string fifty_chars, forty_chars;
  for (int i = 0; i < 50; ++i) fifty_chars += "源";
  for (int i = 0; i < 40; ++i) forty_chars += "源";
  // The ideographic space U+3000 counts as a blank too, so the first name is empty once trimmed
  // and the host of the address takes its place.
  const std::vector<NameRow> rows = {
      {" \t\u3000", "https://nas.lan/index.json", "nas.lan"},
      {fifty_chars, "https://nas.lan/index.json", forty_chars},
      {"  My index ", "https://nas.lan/index.json", "My index"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    Fixture f;
    const auto added = registry::add_source(f.paths, row.given, row.url, f.around);
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_EQ(added->name, row.want);
    // The id is derived from the address alone, so three different names give the same id.
    EXPECT_EQ(added->id, kNasId);
    EXPECT_EQ(added->added_at, "2026-01-01 08:00:00");
    EXPECT_TRUE(added->enabled);
    EXPECT_FALSE(added->official);
  }
}

struct RefusalRow {
  const char* name;
  std::vector<std::string> before;  // addresses added first
  std::string url;
  std::string want;
};

TEST(RegistrySources, AddRefusesInOrder) {
  std::vector<std::string> nineteen;
  // The official source counts towards the limit: 19 added ones and the official one make 20, so
  // the next add is refused.
  for (int i = 0; i < 19; ++i) nineteen.push_back(fmt::format("https://h{}.lan/index.json", i));
  const std::vector<RefusalRow> rows = {
      {"the same address in another spelling", {"https://nas.lan/index.json"},
       "HTTPS://Nas.Lan/x/../index.json", "这个订阅源已经加过了"},
      {"the limit before the comparison", nineteen, nineteen[3], "订阅源最多 20 个"},
      {"the current official address", {}, std::string(kMirror),
       "这是内置的官方源，已经在列表第一个了"},
      {"the built-in official address", {}, std::string(registry::builtin_official_url()),
       "这是内置的官方源，已经在列表第一个了"},
      {"the address rule first, also over the limit", nineteen, "http://198.51.100.1/index.json",
       "公网地址必须用 https；只有本机或内网地址"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f({{"QUARN_OFFICIAL_PLUGINS_URL", std::string(kMirror)}});
    for (const auto& url : row.before) ASSERT_TRUE(registry::add_source(f.paths, "", url, f.around));
    const auto before = f.tmp.read(kFile);
    const auto refused = registry::add_source(f.paths, "", row.url, f.around);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), quarn_core::ErrorKind::invalid_input);
    EXPECT_TRUE(refused.error().message().starts_with(row.want)) << refused.error().message();
    EXPECT_EQ(f.tmp.read(kFile), before);
  }
}

TEST(RegistrySources, RemoveAndSwitch) {
  Fixture f;
  const auto added = registry::add_source(f.paths, "", "https://nas.lan/index.json", f.around);
  ASSERT_TRUE(added);
  const auto cache = registry::cache_file(f.paths, added->id);
  ASSERT_TRUE(cache);
  // A cache file is put in place by hand, since adding a source does not fetch it; without one,
  // the check after the removal would prove nothing.
  f.tmp.write(fs::relative(*cache, f.tmp.root()), "{}");

  ASSERT_TRUE(registry::remove_source(f.paths, added->id, f.around));
  EXPECT_FALSE(fs::exists(*cache));
  EXPECT_EQ(ids(f.load()), std::vector<std::string>{"official"});
  const auto again = registry::add_source(f.paths, "", "https://nas.lan/index.json", f.around);
  ASSERT_TRUE(again);
  // Adding the same address again gives the same id and therefore the same cache file name. A
  // cache left behind by the removal would be taken for the new source's.
  EXPECT_EQ(again->id, added->id);

  // The three calls run while this list is built, before the first check.
  const std::vector<std::pair<quarn_core::Status, std::string>> refusals = {
      {registry::remove_source(f.paths, "x", f.around), "没有这个订阅源：x"},
      {registry::set_source_enabled(f.paths, "x", false, f.around), "没有这个订阅源：x"},
      {registry::remove_source(f.paths, "official", f.around),
       "官方源不能删；不想用可以把开关关掉"},
  };
  for (const auto& [status, want] : refusals) {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), want);
  }

  // The official source switches like any other and stays switched.
  ASSERT_TRUE(registry::set_source_enabled(f.paths, "official", false, f.around));
  ASSERT_TRUE(registry::set_source_enabled(f.paths, again->id, false, f.around));
  const auto list = f.load();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].enabled);
  EXPECT_FALSE(list[1].enabled);
}

TEST(RegistrySources, RemovingTheOfficialSourceTouchesNoFile) {
  Fixture f;
  ASSERT_FALSE(registry::remove_source(f.paths, "official", f.around));
  // The refusal has to come before anything is prepared for a write, so not even the plugins
  // folder appears.
  EXPECT_FALSE(fs::exists(f.plugins()));
}

TEST(RegistrySources, CacheFileOnlyForIdsTheProgramMakes) {
  Fixture f;
  // Accepted are "official" and "src-" followed by exactly ten lower-case hex digits. The refused
  // rows each break one part of that: nine digits, eleven, an upper-case letter, or a separator,
  // as in "src-01234/6789", which has the right length.
  const std::vector<std::pair<std::string, bool>> rows = {
      {"official", true},          {"src-0123456789", true},  {"src-abcdef0123", true},
      {"src-012345678", false},    {"src-0123456789a", false}, {"src-012345678A", false},
      {"src-../../x01", false},    {"../../x", false},         {"", false},
      {"Official", false},         {"src-01234/6789", false},
  };
  for (const auto& [id, named] : rows) {
    SCOPED_TRACE(id);
    // An id of any other form yields no path at all, so an edited id cannot name a file outside
    // the cache folder.
    const auto file = registry::cache_file(f.paths, id);
    ASSERT_EQ(file.has_value(), named);
    if (file) EXPECT_EQ(*file, f.plugins() / ".registry-cache" / (id + ".json"));
  }
}

TEST(RegistrySources, CachedIndexReadsOrIsAbsent) {
  Fixture f;
  const fs::path dir = fs::path("data/plugins/.registry-cache");
  f.tmp.write(dir / "src-0123456789.json", R"({"name":"mine","plugins":[]})");
  f.tmp.write(dir / "src-abcdefabcd.json", R"({"schema":2,"plugins":[]})");
  f.tmp.write(dir / "src-aaaaaaaaaa.json", "{");
  const auto got = registry::cached_index(f.paths, "src-0123456789");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "mine");
  // An unsupported schema, broken JSON and a missing file give the same empty result, so a caller
  // cannot tell them apart. The good index above has no "schema" key, which is accepted.
  for (const char* id : {"src-abcdefabcd", "src-aaaaaaaaaa", "src-bbbbbbbbbb"})
    EXPECT_FALSE(registry::cached_index(f.paths, id)) << id;
}

TEST(RegistrySourcesFaults, ConcurrentAddsLoseNothing) {
  Fixture f;
  constexpr int kThreads = 12;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&f, i] {
      const auto added =
          registry::add_source(f.paths, "", fmt::format("https://h{}.lan/index.json", i), f.around);
      EXPECT_TRUE(added);
    });
  for (auto& t : threads) t.join();
  // Twelve added sources and the official one make 13, below the limit of 20. A lost update
  // between two threads would leave fewer.
  EXPECT_EQ(f.load().size(), kThreads + 1u);
}

TEST(RegistrySourcesFaults, UnreadableFileIsKeptBeforeTheNextWrite) {
  Fixture f;
  // The record has no "enabled", which makes the whole file unreadable although it is valid JSON.
  f.tmp.write(kFile, R"({"sources":[{"id":"mine","name":"n","url":"u"}]})");
  EXPECT_EQ(ids(f.load()), std::vector<std::string>{"official"});
  EXPECT_TRUE(f.warnings.empty());  // reading reports nothing
  // The write would replace the user's records with a list that lacks them, so the old bytes are
  // first kept under a name carrying the clock's time, and one warning names that copy.
  ASSERT_TRUE(registry::add_source(f.paths, "", "https://nas.lan/index.json", f.around));
  const fs::path kept = f.plugins() / ".registries.json.bad-20260101-080000";
  ASSERT_TRUE(fs::exists(kept));
  EXPECT_EQ(f.tmp.read(fs::relative(kept, f.tmp.root())),
            R"({"sources":[{"id":"mine","name":"n","url":"u"}]})");
  ASSERT_EQ(f.warnings.size(), 1u);
  EXPECT_NE(f.warnings[0].find(".registries.json.bad-20260101-080000"), std::string::npos);
  // A file that reads is replaced without a copy.
  ASSERT_TRUE(registry::set_source_enabled(f.paths, "official", false, f.around));
  EXPECT_EQ(f.warnings.size(), 1u);
}

TEST(RegistrySourcesFaults, AnEditedIdRemovesTheEntryAndNoOutsideFile) {
  Fixture f;
  f.tmp.write(kFile,
              R"({"sources":[{"id":"../../x","name":"n","url":"https://nas.lan/i.json","enabled":true}]})");
  // This is the file the edited id would reach: data/plugins/.registry-cache/../../x.json resolves
  // to data/x.json.
  const fs::path outside = f.tmp.write("data/x.json", "keep");
  f.tmp.write("data/plugins/.registry-cache/keep.json", "keep");
  // The entry is matched by its id text and removed from the list, but cache_file names no file
  // for such an id, so nothing is deleted from disk. The unrelated keep.json shows that the cache
  // folder is not cleared as a whole either.
  ASSERT_TRUE(registry::remove_source(f.paths, "../../x", f.around));
  EXPECT_EQ(ids(f.load()), std::vector<std::string>{"official"});
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(f.plugins() / ".registry-cache" / "keep.json"));
}

}  // namespace
