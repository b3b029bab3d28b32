// Fetching one source's index against a loopback fake (the official one with
// a key pair made here in place of the built-in key), and the refresh of all
// sources: which are due, that they run at once, and that changes made while
// they run are kept.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugins/registry/refresh.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/manual_clock.hpp"
#include "support/run_awaitable.hpp"
#include "support/signing_key.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace registry = quarn_plugins::registry;
using halvane_test::ScriptedReply;
using registry::Source;
using namespace std::chrono_literals;

using Bytes = std::vector<std::uint8_t>;

// Fetches indexes from a loopback gateway with scripted replies, then checks the returned Source,
// the cache file and the requests that arrived. RefreshRegistry joins the parts: its environment
// points the official source at the gateway, and its trusted key is the public half of a KeyPair
// made for the case. `index_of` makes the index bodies and KeyPair::sign the signatures, sent as
// hex or base64. Replies have to be scripted before the fetch, since a path without one answers
// 404. The refresh cases prepare the stored list first, because refresh_all works from that file.
std::string to_hex(const Bytes& bytes) { return halvane_test::TestSigningKey::hex(bytes); }
std::string to_base64(const Bytes& bytes) { return halvane_test::TestSigningKey::base64(bytes); }

// The index signer: a fresh key, signing with the index prefix.
struct KeyPair {
  halvane_test::TestSigningKey key;
  // Derived from `key`, which therefore has to be declared first.
  Bytes public_key = key.public_key();

  [[nodiscard]] Bytes sign(const std::string& body) const {
    // The signed message is the prefix line followed by the exact body bytes, so a signature over
    // the body alone, or over a body that was encoded again, does not match.
    return key.sign("HLVN-PLUGIN-INDEX-V1\n" + body);
  }
};

std::string index_entry(int i, bool usable) {
  // A broken entry differs from a good one only in its sha256, which is "x" instead of 64 hex
  // digits. It is still valid JSON, so it is counted as skipped and does not spoil the index.
  return fmt::format(
      R"({{"id":"p{}","name":"P","version":"1.0.0","zip_url":"p.zip","sha256":"{}","size":1}})", i,
      usable ? std::string(64, 'a') : "x");
}

// An index of `usable` good entries and `broken` ones, spaced as a server
// might send it, so that a re-encoded copy would differ from the bytes served.
std::string index_of(int usable, int broken = 0, std::optional<std::string> name = std::nullopt) {
  std::string out = "{ \"schema\" : 1,\n";
  if (name) out += fmt::format("  \"name\": \"{}\",\n", *name);
  out += "  \"plugins\": [";
  // Good entries come first: index_of(7, 3) makes p0 to p6 usable and p7 to p9 broken.
  for (int i = 0; i < usable + broken; ++i) out += (i ? ",\n    " : "\n    ") + index_entry(i, i < usable);
  return out + "\n  ]\n}\n";
}

ScriptedReply reply_body(std::string bytes, std::chrono::milliseconds delay = 0ms) {
  ScriptedReply r;
  r.body = std::move(bytes);
  // Holding back the head keeps the request in flight for that long, which the refresh cases use
  // to make fetches overlap and to change the list while they run.
  r.delay_before_head = delay;
  return r;
}

// The gateway and the key are members declared ahead of the constructor's work because the
// environment needs the gateway's address and official_keys needs the public key. `paths` keeps a
// pointer to `clock`, so the fixture has to stay where it was built.
struct RefreshRegistry {
  halvane_test::TempDir tmp;
  halvane_test::ManualClock clock;
  halvane_test::FakeUltoGateway gw;
  KeyPair key;
  registry::PluginPaths paths = registry::PluginPaths::from_data_dir(tmp.data_dir());
  registry::Surroundings around;

  explicit RefreshRegistry(std::string official_path = "/index.json") {
    paths.clock = &clock;
    around.environment = quarn_platform::Environment::of(
        {{"QUARN_OFFICIAL_PLUGINS_URL", gw.base_url() + official_path}});
    around.official_keys = {to_hex(key.public_key)};
    // No proxy of the machine's between the tests and the fake.
    around.client.environment = quarn_platform::Environment::of({});
  }

  [[nodiscard]] std::string url(std::string_view path) const { return gw.base_url() + std::string(path); }
  [[nodiscard]] Source official() const { return registry::load_sources(paths, around).front(); }
  // Dereferences the result unchecked, so `id` has to be "official" or an id in the form
  // add_source makes; cache_file names no file for other ids.
  [[nodiscard]] fs::path cache(std::string_view id) const { return *registry::cache_file(paths, id); }
  void write_cache(std::string_view id, std::string_view bytes) const {
    tmp.write(fs::relative(cache(id), tmp.root()), bytes);
  }
  [[nodiscard]] std::string read_cache(std::string_view id) const {
    return tmp.read(fs::relative(cache(id), tmp.root()));
  }
  Source fetch(Source s) {
    return halvane_test::run_awaitable(registry::fetch_index(std::move(s), paths, around));
  }
  std::vector<Source> refresh(bool force) {
    return halvane_test::run_awaitable(registry::refresh_all(paths, force, around));
  }
  Source add(std::string_view path) {
    auto added = registry::add_source(paths, "", url(path), around);
    EXPECT_TRUE(added) << added.error().message();
    return *added;
  }
  // Changes a stored record directly, for states that the public calls do not set, such as a
  // chosen sync time. An id that is not in the list changes nothing and still reports success.
  void edit(std::string_view id, const std::function<void(Source&)>& change) {
    ASSERT_TRUE(registry::update_sources(paths, around, [&](std::vector<Source>& list) -> quarn_core::Status {
      for (auto& s : list)
        if (s.id == id) change(s);
      return {};
    }));
  }
};

TEST(RegistryFetchIndex, GoodOfficialSignatureKeepsTheIndexAsServed) {
  for (const bool hex : {true, false}) {
    SCOPED_TRACE(hex ? "hex" : "base64");
    RefreshRegistry f;
    const std::string index = index_of(2, 0, "Official");
    const Bytes sig = f.key.sign(index);
    f.gw.set_default("/index.json", reply_body(index));
    // The base64 form is wrapped in line feeds to show that blanks around a signature are ignored.
    f.gw.set_default("/index.json.sig", reply_body(hex ? to_hex(sig) : "\n" + to_base64(sig) + "\n"));
    const Source got = f.fetch(f.official());
    EXPECT_EQ(got.last_error, std::nullopt);
    EXPECT_EQ(got.last_sync_ms, f.clock.now_ms());
    EXPECT_EQ(got.plugin_count, 2u);
    EXPECT_EQ(got.index_name, "Official");
    EXPECT_TRUE(got.insecure);  // plain http to this machine
    EXPECT_EQ(f.read_cache("official"), index);
  }
}

struct FailedFetchRow {
  const char* name;
  std::string index;  // served at /index.json
  // What /index.json.sig answers: nothing (404), a signature of `signed_bytes`
  // by the trusted key or by another, or `raw` as it stands.
  enum { missing, trusted, untrusted, raw } sig;
  std::string signed_bytes;
  std::string want;  // the start of last_error, with {url} for the index address
};

TEST(RegistryFetchIndex, FailedOfficialFetchKeepsCacheCountsAndName) {
  const KeyPair other;
  const std::string good = index_of(1);
  // Replaces the blank after "schema" with an X and keeps the length. The result is broken JSON as
  // well, yet the row expects the signature message, so the signature has to be checked before the
  // index is parsed.
  const std::string changed = good.substr(0, 10) + "X" + good.substr(11);
  const std::string mismatch = "官方源清单的签名对不上（可能被篡改），没用这份清单";
  using R = FailedFetchRow;
  // The size rows go one byte over their limits: 4097 against 4096, and 2097153 against 2 × 1024 ×
  // 1024 = 2097152. The oversized index has no signature either, but the size is what gets
  // reported. In the last row the signature is right for the bytes served, so only the parsing can
  // fail.
  const std::vector<FailedFetchRow> rows = {
      {".sig answers 404", good, R::missing, "", "官方源缺签名文件：{url}.sig 返回 404 Not Found"},
      {"one changed byte", changed, R::trusted, good, mismatch},
      {"another key", good, R::untrusted, good, mismatch},
      {"a signature of 4097 bytes", good, R::raw, std::string(4097, 'a'),
       "官方源缺签名文件：{url}.sig 太大（4097 字节，上限 4096）"},
      {"an index of 2 MiB and a byte", std::string(2'097'153, ' '), R::missing, "",
       "{url} 太大（2097153 字节，上限 2097152）"},
      {"signed bytes that are no index", "{\"plugins\": 7}", R::trusted, "{\"plugins\": 7}",
       "清单不是合法的 index.json："},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RefreshRegistry f;
    f.gw.set_default("/index.json", reply_body(row.index));
    if (row.sig == R::trusted) f.gw.set_default("/index.json.sig", reply_body(to_hex(f.key.sign(row.signed_bytes))));
    if (row.sig == R::untrusted) f.gw.set_default("/index.json.sig", reply_body(to_hex(other.sign(row.signed_bytes))));
    if (row.sig == R::raw) f.gw.set_default("/index.json.sig", reply_body(row.signed_bytes));
    f.write_cache("official", "old bytes");
    Source before = f.official();
    // These values differ from what a good fetch of this index would give, so a failure that reset
    // or replaced them would show in the checks below.
    before.plugin_count = 5;
    before.skipped = 1;
    before.index_name = "old";
    before.last_sync_ms = 1;
    f.clock.advance(1min);
    const Source got = f.fetch(before);
    std::string want = row.want;
    if (const auto at = want.find("{url}"); at != std::string::npos)
      want.replace(at, 5, f.url("/index.json"));
    ASSERT_TRUE(got.last_error);
    EXPECT_TRUE(got.last_error->starts_with(want)) << *got.last_error;
    // A failed fetch is stamped too: last_sync_ms records the latest attempt, not the latest
    // success.
    EXPECT_EQ(got.last_sync_ms, f.clock.now_ms());
    EXPECT_EQ(got.plugin_count, 5u);
    EXPECT_EQ(got.skipped, 1u);
    EXPECT_EQ(got.index_name, "old");
    EXPECT_EQ(f.read_cache("official"), "old bytes");
  }
}

TEST(RegistryFetchIndex, OtherSourcesAreNeverAskedForASignature) {
  RefreshRegistry f;
  f.gw.set_default("/mine/index.json", reply_body(index_of(3)));
  const Source mine = f.add("/mine/index.json");
  const Source got = f.fetch(mine);
  EXPECT_EQ(got.last_error, std::nullopt);
  EXPECT_EQ(got.plugin_count, 3u);
  const auto requests = f.gw.requests();
  // Exactly one request shows that no ".sig" was asked for. Since none is scripted here, a source
  // that needed one would have failed with a 404.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/mine/index.json");
}

TEST(RegistryFetchIndex, AnAddressTheRuleRefusesIsNeverRequested) {
  RefreshRegistry f;
  // Built by hand because add_source applies the same address rule and would refuse this one. The
  // fetch has to repeat the check for records that reached the file some other way.
  Source stored;
  stored.id = "src-0123456789";
  stored.url = "http://198.51.100.1/index.json";
  stored.plugin_count = 4;
  const Source got = f.fetch(stored);
  ASSERT_TRUE(got.last_error);
  EXPECT_TRUE(got.last_error->starts_with("公网地址必须用 https")) << *got.last_error;
  EXPECT_EQ(got.last_sync_ms, f.clock.now_ms());
  EXPECT_EQ(got.plugin_count, 4u);
  EXPECT_EQ(f.gw.request_count(), 0u);
}

struct CountRow {
  const char* name;
  std::string index;
  std::uint64_t plugins;
  std::uint64_t skipped;
  std::optional<std::string> index_name;
};

TEST(RegistryFetchIndex, CountsUsableEntriesAndTakesTheName) {
  const std::vector<CountRow> rows = {
      {"ten entries, three with problems", index_of(7, 3), 7, 3, std::nullopt},
      {"a name of three blanks", index_of(1, 0, "   "), 1, 0, std::nullopt},
      {"a name is kept as written", index_of(0, 1, " Mine "), 0, 1, " Mine "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RefreshRegistry f;
    f.gw.set_default("/mine/index.json", reply_body(row.index));
    Source mine = f.add("/mine/index.json");
    // The old name and error show that a good fetch overwrites both, even when the new index has
    // no usable name: three blanks give nullopt, not "old". Names with text keep their outer
    // blanks.
    mine.index_name = "old";
    mine.last_error = "old";
    const Source got = f.fetch(mine);
    EXPECT_EQ(got.last_error, std::nullopt);
    EXPECT_EQ(got.plugin_count, row.plugins);
    EXPECT_EQ(got.skipped, row.skipped);
    EXPECT_EQ(got.index_name, row.index_name);
  }
}

// ".sig" is appended to the whole address text, query included, so "/index.json?v=1" leads to
// "/index.json?v=1.sig" and not to "/index.json.sig?v=1". The index is requested before its
// signature.
TEST(RegistryFetchIndex, SignatureAddressFollowsTheQuery) {
  RefreshRegistry f("/index.json?v=1");
  const std::string index = index_of(1);
  const std::string sig = to_hex(f.key.sign(index));
  // The fake matches paths without their query: both requests land here.
  f.gw.set_handler("/index.json", [&](const halvane_test::RecordedRequest& r) {
    return reply_body(r.target.ends_with(".sig") ? sig : index);
  });
  const Source got = f.fetch(f.official());
  EXPECT_EQ(got.last_error, std::nullopt);
  const auto requests = f.gw.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/index.json?v=1");
  EXPECT_EQ(requests[1].target, "/index.json?v=1.sig");
}

struct DueRow {
  const char* name;
  std::optional<std::chrono::milliseconds> synced_ago;  // none: never; negative: ahead
  bool enabled;
  enum { none, file, folder } cache;
  bool force;
  bool fetched;
};

TEST(RegistryRefresh, FetchesOnlyWhatIsDue) {
  // The age limit is exclusive: exactly 30 minutes is not due, one millisecond more is. A sync
  // time ahead of the clock gives a negative age and is not due either. A missing cache, or a
  // folder in its place, makes a recent source due again. Forcing overrides the age but not the
  // switch, so a disabled source stays unfetched.
  const std::vector<DueRow> rows = {
      {"never synced", std::nullopt, true, DueRow::none, false, true},
      {"synced 10 minutes ago with a cache", 10min, true, DueRow::file, false, false},
      {"synced 10 minutes ago, cache deleted", 10min, true, DueRow::none, false, true},
      {"a folder where the cache file goes", 10min, true, DueRow::folder, false, true},
      {"exactly 30 minutes", 30min, true, DueRow::file, false, false},
      {"over 30 minutes", 30min + 1ms, true, DueRow::file, false, true},
      {"synced an hour ahead of the clock", -60min, true, DueRow::file, false, false},
      {"forced", 10min, true, DueRow::file, true, true},
      {"disabled, never synced, forced", std::nullopt, false, DueRow::none, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RefreshRegistry f;
    f.gw.set_default("/a/index.json", reply_body(index_of(1)));
    // With the official source off, the request count depends on the added source alone.
    ASSERT_TRUE(registry::set_source_enabled(f.paths, "official", false, f.around));
    const Source a = f.add("/a/index.json");
    f.edit(a.id, [&](Source& s) {
      s.enabled = row.enabled;
      // An age of 10 minutes stores now − 600000; the negative −60 minutes stores now + 3600000,
      // an hour in the future.
      if (row.synced_ago) s.last_sync_ms = f.clock.now_ms() - row.synced_ago->count();
    });
    if (row.cache == DueRow::file) f.write_cache(a.id, index_of(1));
    if (row.cache == DueRow::folder) fs::create_directories(f.cache(a.id));
    const std::string file_before = f.tmp.read("data/plugins/.registries.json");

    const auto list = f.refresh(row.force);
    EXPECT_EQ(f.gw.request_count(), row.fetched ? 1u : 0u);
    ASSERT_EQ(list.size(), 2u);
    if (row.fetched) {
      EXPECT_EQ(list[1].last_sync_ms, f.clock.now_ms());
      EXPECT_EQ(registry::load_sources(f.paths, f.around), list);
    } else {
      // When nothing was due, the file has to keep its exact bytes.
      EXPECT_EQ(f.tmp.read("data/plugins/.registries.json"), file_before);
    }
  }
}

TEST(RegistryRefresh, ForceFetchesEveryEnabledSourceAtOnce) {
  RefreshRegistry f;
  const std::string index = index_of(1);
  f.gw.set_default("/index.json", reply_body(index, 400ms));
  f.gw.set_default("/index.json.sig", reply_body(to_hex(f.key.sign(index))));
  for (const char* path : {"/a/index.json", "/b/index.json"}) {
    f.gw.set_default(path, reply_body(index, 400ms));
    f.add(path);
  }
  f.gw.set_default("/off/index.json", reply_body(index));
  const Source off = f.add("/off/index.json");
  ASSERT_TRUE(registry::set_source_enabled(f.paths, off.id, false, f.around));

  const auto list = f.refresh(true);
  // Three replies held for 400 ms overlap only if the fetches start together; one after another
  // they would peak at 1. The official signature is requested after its index has arrived, so it
  // does not add a fourth.
  EXPECT_EQ(f.gw.max_in_flight(), 3u);
  ASSERT_EQ(list.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The text after << is evaluated only when the check fails, and last_error then holds a value,
    // so the dereference is valid.
    EXPECT_EQ(list[i].last_error, std::nullopt) << list[i].id << ": " << *list[i].last_error;
    EXPECT_EQ(list[i].plugin_count, 1u) << list[i].id;
  }
  EXPECT_EQ(list[3].last_sync_ms, std::nullopt);
  for (const auto& r : f.gw.requests()) EXPECT_NE(r.target, "/off/index.json");
}

TEST(RegistryRefresh, ChangesMadeWhileFetchesRunAreKept) {
  RefreshRegistry f;
  ASSERT_TRUE(registry::set_source_enabled(f.paths, "official", false, f.around));
  for (const char* path : {"/a/index.json", "/b/index.json"})
    f.gw.set_default(path, reply_body(index_of(2), 1500ms));
  const Source a = f.add("/a/index.json");
  const Source b = f.add("/b/index.json");

  std::vector<Source> list;
  std::thread refresh([&] { list = f.refresh(false); });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Waits until both fetches have reached the gateway. By then the refresh has taken its list and,
  // with replies held for 1500 ms, has not yet written results, so the removal and the addition
  // below fall in between. The deadline keeps a refresh that sends nothing from hanging the run.
  while (f.gw.request_count() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(registry::remove_source(f.paths, b.id, f.around));
  const Source c = f.add("/c/index.json");
  refresh.join();

  // The results are merged into the list as it stands at the end: `a` gets its counts, the removed
  // `b` is not brought back by its finished fetch, and `c`, added too late for this round, stays
  // without a sync time.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].id, a.id);
  EXPECT_EQ(list[1].plugin_count, 2u);
  EXPECT_EQ(list[2].id, c.id);
  EXPECT_EQ(list[2].last_sync_ms, std::nullopt);
  EXPECT_EQ(registry::load_sources(f.paths, f.around), list);
}

}  // namespace
