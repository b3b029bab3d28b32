// The plugin sources dialog over the real router on loopback: the registry
// fetches the official index (signed by a key made here) and subscriptions
// from a scripted loopback server.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugins/host/plugin_host.hpp"
#include "plugins/registry/sources.hpp"
#include "server/app_state.hpp"
#include "server/plugins_api/remote_change.hpp"
#include "server/routes/app_router.hpp"
#include "server/support/router_harness.hpp"
#include "support/app/make_app_state.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/signing_key.hpp"
#include "support/temp_dir.hpp"
#include "server/support/request_headers.hpp"
#include "server/support/error_body.hpp"

namespace {

using halvane_test::error_body;

namespace registry = quarn_plugins::registry;
using halvane_test::HttpReply;
using halvane_test::ScriptedReply;
using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

using halvane_test::kJson;
using halvane_test::kRemote;
using halvane_test::kJsonRemote;

// The index signer: a fresh key, signing with the index prefix.
struct SigningKey {
  halvane_test::TestSigningKey key;

  [[nodiscard]] std::string public_hex() const { return key.public_hex(); }
  // The signature covers the prefix line followed by the exact bytes of the body, so an index
  // changed by a single byte needs a new one. The result is hex text, the form served as the
  // `.sig` file.
  [[nodiscard]] std::string sign_hex(const std::string& body) const {
    return halvane_test::TestSigningKey::hex(key.sign("HLVN-PLUGIN-INDEX-V1\n" + body));
  }
};

struct Offer {
  std::string id;
  std::string name;
  std::string version;
};

// Doubled braces are fmt's escape for literal ones. A comma goes in front of each entry but the
// first, which is recognised by `plugins` still being empty. Ids and names are not escaped. The
// tests here read the index but install nothing from it, so `zip_url` and `sha256` need no real
// package behind them.
std::string index_of(const std::vector<Offer>& offers) {
  std::string plugins;
  for (const Offer& o : offers)
    plugins += fmt::format(
        R"({}{{"id":"{}","name":"{}","version":"{}","zip_url":"p.zip","sha256":"{}","size":1}})",
        plugins.empty() ? "" : ",", o.id, o.name, o.version, std::string(64, 'a'));
  return fmt::format(R"({{"schema":1,"name":"测试源","plugins":[{}]}})", plugins);
}

// Shorthand for an index with one plugin, for tests in which the plugin's name does not matter.
std::string index_of(std::string_view id, std::string_view version) {
  return index_of({{std::string(id), "P", std::string(version)}});
}

ScriptedReply served(std::string body) {
  ScriptedReply r;
  r.body = std::move(body);
  return r;
}

// Every object of the value holds its keys in ascending byte order.
void expect_sorted_keys(const nlohmann::ordered_json& v, const std::string& where) {
  // Takes an `ordered_json` because the plain type would sort the keys while parsing. Arrays are
  // walked as well, and `where` grows to something like `view.sources[0]`, so a failure names its
  // place.
  if (v.is_object()) {
    std::string last;
    bool first = true;
    for (const auto& [key, member] : v.items()) {
      EXPECT_TRUE(first || last < key) << where << ": " << last << " before " << key;
      last = key;
      first = false;
      expect_sorted_keys(member, where + "." + key);
    }
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i)
      expect_sorted_keys(v[i], fmt::format("{}[{}]", where, i));
  }
}

// Each test gets its own data folder, signing key, scripted server and application. The official
// index is not served until a test calls `serve_official`, which lets a test start with a failing
// source.
class SourceEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("data/plugins/quiet/plugin.json",
               R"({"id":"quiet","name":"安静","description":"d","version":"0.1.0",)"
               R"("run":{"command":"x"}})");
    state_ = halvane_test::make_app_state(dir_);
    auto around = std::make_shared<registry::Surroundings>();
    // Points the official source at the scripted server through the variable the registry reads,
    // without touching the environment of the test process.
    around->environment = quarn_platform::Environment::of(
        {{std::string(registry::kOfficialUrlVariable), gw_.base_url() + "/index.json"}});
    // The official index is checked against this key; without it the signatures made by `key_`
    // would not be accepted.
    around->official_keys = {key_.public_hex()};
    // An empty environment keeps variables of the machine running the tests away from the HTTP
    // client.
    around->client.environment = quarn_platform::Environment::of({});
    // Set before the server starts, so the first request already uses the scripted sources.
    state_->plugin_sources = std::move(around);
    server_ = std::make_unique<halvane_test::TestServer>(halvane::routes::app_service(state_));
  }

  // Index and signature come from the same string and have to be replaced together.
  void serve_official(const std::string& index) {
    gw_.set_default("/index.json", served(index));
    gw_.set_default("/index.json.sig", served(key_.sign_hex(index)));
  }

  // Opens a new client for each request, so no connection is carried over between calls.
  HttpReply call(std::string_view method, std::string_view target, Headers headers = {},
                 std::string_view body = {}) {
    halvane_test::TestClient client(server_->port());
    return client.request(method, target, std::move(headers), body);
  }

  // Compares the whole target, so requests for `/index.json.sig` are not counted as requests for
  // `/index.json`.
  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : gw_.requests()) n += r.target == path;
    return n;
  }

  std::string add_body(std::string_view path, std::string_view name = "") const {
    return json{{"name", name}, {"url", gw_.base_url() + std::string(path)}}.dump();
  }

  // This is an ordinary read and may itself fetch a source that is due, so it should not stand
  // between two request counts that are compared.
  json sources_now() { return json::parse(call("GET", "/api/plugin-sources").body)["sources"]; }

  // Members are destroyed in reverse order: the server goes first, then the fixture's hold on the
  // state, then the scripted server and the folder they use. Moving `server_` up would break that
  // order.
  halvane_test::TempDir dir_;
  halvane_test::FakeUltoGateway gw_;
  SigningKey key_;
  std::shared_ptr<halvane::AppState> state_;
  std::unique_ptr<halvane_test::TestServer> server_;
};

TEST_F(SourceEndpoints, FirstReadFetchesTheOfficialIndexThenOnlyOnRefresh) {
  serve_official(index_of("alpha", "1.0.0"));
  const auto first = call("GET", "/api/plugin-sources");
  ASSERT_EQ(first.status, 200u) << first.body;
  const auto view = json::parse(first.body);
  ASSERT_EQ(view["sources"].size(), 1u);
  const auto& official = view["sources"][0];
  EXPECT_EQ(official["id"], "official");
  EXPECT_EQ(official["official"], true);
  EXPECT_EQ(official["last_error"], nullptr);
  EXPECT_EQ(official["plugin_count"], 1);
  EXPECT_EQ(official["index_name"], "测试源");
  // Pins the number of members, so a field added to the view or dropped from it fails here.
  EXPECT_EQ(official.size(), 12u);
  EXPECT_EQ(view["local_manageable"], true);
  EXPECT_EQ(view["local_dirs"], json::array());
  EXPECT_EQ(requests_to("/index.json"), 1u);

  // `refresh=false` acts like no parameter: the index already fetched is used and the count stays
  // at 1. Only `true` raises it to 2, and "yes" is rejected with 400 before a fetch.
  EXPECT_EQ(call("GET", "/api/plugin-sources?refresh=false").status, 200u);
  EXPECT_EQ(requests_to("/index.json"), 1u);
  EXPECT_EQ(call("GET", "/api/plugin-sources?refresh=true").status, 200u);
  EXPECT_EQ(requests_to("/index.json"), 2u);
  const auto bad = call("GET", "/api/plugin-sources?refresh=yes");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(requests_to("/index.json"), 2u);
}

// Nothing is served for the official index here, so its fetch fails. The read still answers 200,
// because the error belongs to the source and not to the request.
TEST_F(SourceEndpoints, AFailedFetchShowsItsErrorAndOffersNothing) {
  const auto r = call("GET", "/api/plugin-sources");
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto view = json::parse(r.body);
  EXPECT_TRUE(view["sources"][0]["last_error"].is_string()) << r.body;
  // The time is set after a failed fetch too, so it does not show that the last one succeeded.
  EXPECT_NE(view["sources"][0]["last_sync_ms"], nullptr);
  EXPECT_EQ(view["available"], json::array());
}

TEST_F(SourceEndpoints, ASwitchedOffSourceIsNeverFetched) {
  serve_official(index_of("alpha", "1.0.0"));
  // The first fetch fails, so no cache is kept and the source stays due.
  gw_.enqueue("/mine/index.json", served("not json"));
  const auto added = call("POST", "/api/plugin-sources", kJson, add_body("/mine/index.json"));
  ASSERT_EQ(added.status, 200u) << added.body;
  // The official source stands first, so the added one is at index 1.
  const auto mine = json::parse(added.body)["sources"][1];
  EXPECT_EQ(mine["name"], "127.0.0.1");  // no name given: the address's host
  EXPECT_TRUE(mine["last_error"].is_string()) << added.body;
  const std::string sid = mine["id"];
  EXPECT_EQ(requests_to("/mine/index.json"), 1u);

  const auto off =
      call("POST", "/api/plugin-sources/" + sid + "/enabled", kJson, R"({"enabled":false})");
  ASSERT_EQ(off.status, 200u) << off.body;
  EXPECT_EQ(json::parse(off.body)["sources"][1]["enabled"], false);
  // Even a forced refresh leaves the switched-off source alone: its count stays at 1.
  EXPECT_EQ(call("GET", "/api/plugin-sources?refresh=true").status, 200u);
  EXPECT_EQ(requests_to("/mine/index.json"), 1u);

  // Has to be in place before the source is switched on, because switching it on fetches at once
  // and raises the count from 1 to 2.
  gw_.set_default("/mine/index.json", served(index_of("beta", "2.0.0")));
  const auto on =
      call("POST", "/api/plugin-sources/" + sid + "/enabled", kJson, R"({"enabled":true})");
  ASSERT_EQ(on.status, 200u) << on.body;
  EXPECT_EQ(requests_to("/mine/index.json"), 2u);
  const auto again = json::parse(on.body)["sources"][1];
  EXPECT_EQ(again["last_error"], nullptr) << on.body;
  EXPECT_EQ(again["plugin_count"], 1);
}

TEST_F(SourceEndpoints, RemoteCallersReadButChangeNothing) {
  serve_official(index_of("alpha", "1.0.0"));
  gw_.set_default("/mine/index.json", served(index_of("beta", "1.0.0")));
  ASSERT_EQ(call("POST", "/api/plugin-sources", kJson, add_body("/mine/index.json")).status, 200u);
  const auto local = json::parse(call("GET", "/api/plugin-sources").body);
  const std::string sid = local["sources"][1]["id"];

  const auto remote = call("GET", "/api/plugin-sources", kRemote);
  ASSERT_EQ(remote.status, 200u);
  const auto remote_view = json::parse(remote.body);
  EXPECT_EQ(remote_view["local_manageable"], false);
  // Remote and local callers see the same sources; what differs is `local_manageable`.
  EXPECT_EQ(remote_view["sources"], local["sources"]);

  const std::string folder = dir_.root().string();
  struct Change {
    std::string method;
    std::string path;
    std::string body;
  };
  // The bodies are well-formed on purpose. A body without its `url` would get 422 from the reader,
  // as checked below, and never reach the rule about remote callers.
  const Change changes[] = {
      {"POST", "/api/plugin-sources", add_body("/other/index.json")},
      {"DELETE", "/api/plugin-sources/" + sid, ""},
      {"POST", "/api/plugin-sources/" + sid + "/enabled", R"({"enabled":false})"},
      {"POST", "/api/plugin-sources/add-local", json{{"path", folder}}.dump()},
      {"POST", "/api/plugin-sources/forget-local", json{{"path", folder}}.dump()},
  };
  const std::string refusal = error_body(std::string(halvane::plugins_api::kRemoteChangeRefusal));
  for (const Change& c : changes) {
    const auto r = call(c.method, c.path, c.body.empty() ? kRemote : kJsonRemote, c.body);
    EXPECT_EQ(r.status, 403u) << c.method << " " << c.path;
    EXPECT_EQ(r.body, refusal) << c.method << " " << c.path;
  }
  // A malformed body is the reader's rejection, whoever sends it.
  EXPECT_EQ(call("POST", "/api/plugin-sources", kJsonRemote, R"({"name":"x"})").status, 422u);
  // Read again as a local caller and compared with the view from before, so a change made in spite
  // of its 403 would show.
  const auto after = json::parse(call("GET", "/api/plugin-sources").body);
  EXPECT_EQ(after["sources"], local["sources"]);
  EXPECT_EQ(after["local_dirs"], json::array());
}

TEST_F(SourceEndpoints, RegistryRefusalsArriveWithTheirText) {
  serve_official(index_of("alpha", "1.0.0"));
  gw_.set_default("/mine/index.json", served(index_of("beta", "1.0.0")));
  ASSERT_EQ(call("POST", "/api/plugin-sources", kJson, add_body("/mine/index.json", "我的")).status,
            200u);
  const std::string missing = (dir_.root() / "nowhere").string();
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::string error;
  };
  // Each row is refused for a different reason. The third uses the address that `SetUp` gives to
  // the official source, so it is recognised by its URL. The paths and the unknown id are repeated
  // in the messages.
  const Case cases[] = {
      {"DELETE", "/api/plugin-sources/official", "", "官方源不能删；不想用可以把开关关掉"},
      {"POST", "/api/plugin-sources", add_body("/mine/index.json"), "这个订阅源已经加过了"},
      {"POST", "/api/plugin-sources", add_body("/index.json"),
       "这是内置的官方源，已经在列表第一个了"},
      {"DELETE", "/api/plugin-sources/src-0000000000", "", "没有这个订阅源：src-0000000000"},
      {"POST", "/api/plugin-sources/add-local", json{{"path", missing}}.dump(),
       "文件夹不存在：" + missing},
      {"POST", "/api/plugin-sources/forget-local", json{{"path", missing}}.dump(),
       "没有在扫这个文件夹：" + missing},
  };
  for (const Case& c : cases) {
    const auto r = call(c.method, c.path, c.body.empty() ? Headers{} : kJson, c.body);
    EXPECT_EQ(r.status, 400u) << c.path << " " << r.body;
    EXPECT_EQ(r.body, error_body(c.error)) << c.path;
  }
  const auto sources = sources_now();
  ASSERT_EQ(sources.size(), 2u);
  // The refused second subscription came without a name; the one given first must have stayed.
  EXPECT_EQ(sources[1]["name"], "我的");
}

TEST_F(SourceEndpoints, LocalFoldersAndRemovalAnswerWithTheViewUnfetched) {
  serve_official(index_of("alpha", "1.0.0"));
  gw_.set_default("/mine/index.json", served(index_of("beta", "1.0.0")));
  const auto added = call("POST", "/api/plugin-sources", kJson, add_body("/mine/index.json"));
  const std::string sid = json::parse(added.body)["sources"][1]["id"];
  // Taken after the subscription was fetched and compared at the very end, so adding a folder,
  // forgetting it and removing the source must each answer without a request.
  const std::size_t fetched = gw_.request_count();

  dir_.write("dev/demo/plugin.json", "{}");
  // The temporary folder may lie behind a symbolic link, and the view is compared by exact text,
  // so the resolved path is used. `canonical` needs an existing path, which is why the file is
  // written first.
  const std::string folder = std::filesystem::canonical(dir_.root() / "dev").string();
  const auto with_dir =
      call("POST", "/api/plugin-sources/add-local", kJson, json{{"path", folder}}.dump());
  ASSERT_EQ(with_dir.status, 200u) << with_dir.body;
  EXPECT_EQ(json::parse(with_dir.body)["local_dirs"], json::array({folder}));
  EXPECT_EQ(json::parse(with_dir.body)["local_manageable"], true);
  expect_sorted_keys(nlohmann::ordered_json::parse(with_dir.body), "view");

  const auto forgot =
      call("POST", "/api/plugin-sources/forget-local", kJson, json{{"path", folder}}.dump());
  ASSERT_EQ(forgot.status, 200u) << forgot.body;
  EXPECT_EQ(json::parse(forgot.body)["local_dirs"], json::array());

  const auto removed = call("DELETE", "/api/plugin-sources/" + sid);
  ASSERT_EQ(removed.status, 200u) << removed.body;
  EXPECT_EQ(json::parse(removed.body)["sources"].size(), 1u);
  EXPECT_EQ(gw_.request_count(), fetched);
}

// The installed plugin "quiet" is at 0.1.0: a newer one is an upgrade, listed
// before every install whatever the names; the same version is not offered.
TEST_F(SourceEndpoints, UpgradesComeBeforeInstalls) {
  // "alpha" comes first both in the index and by name, "A" before "Z". If the list followed either
  // of these orders, the upgrade of "quiet" would not be at index 0.
  serve_official(index_of({{"alpha", "A", "1.0.0"}, {"quiet", "Z", "0.2.0"}}));
  gw_.set_default("/mine/index.json", served(index_of({{"quiet", "Q", "0.1.0"}})));
  ASSERT_EQ(call("POST", "/api/plugin-sources", kJson, add_body("/mine/index.json")).status, 200u);
  const auto r = call("GET", "/api/plugin-sources");
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto available = json::parse(r.body)["available"];
  // Three offers were served and two remain: version 0.1.0 of "quiet" from the second source
  // equals the installed one and drops out.
  ASSERT_EQ(available.size(), 2u) << r.body;
  EXPECT_EQ(available[0]["id"], "quiet");
  EXPECT_EQ(available[0]["action"], "upgrade");
  EXPECT_EQ(available[0]["installed_version"], "0.1.0");
  EXPECT_EQ(available[0]["source_id"], "official");
  EXPECT_EQ(available[1]["id"], "alpha");
  EXPECT_EQ(available[1]["action"], "install");
  EXPECT_EQ(available[1]["installed_version"], nullptr);
  EXPECT_EQ(available[1].size(), 17u);
  expect_sorted_keys(nlohmann::ordered_json::parse(r.body), "view");
}

// A page of another site in the operator's browser reaches these routes as a
// loopback caller naming this machine; its Origin gives it away.
TEST_F(SourceEndpoints, CrossSiteChangesAreRefusedBeforeTheHandler) {
  gw_.set_default("/mine/index.json", served(index_of("beta", "1.0.0")));
  const auto added = call("POST", "/api/plugin-sources", kJson, add_body("/mine/index.json"));
  const std::string sid = json::parse(added.body)["sources"][1]["id"];
  // The folder appears once an upload is accepted, so its absence shows that the refused request
  // never got as far as storing its file.
  const auto uploads = dir_.data_dir() / "plugins/.staging/uploads";
  const std::string zip("PK\x03\x04", 4);
  struct Row {
    std::string method;
    std::string path;
    Headers headers;
    std::string body;
  };
  // These requests are valid apart from the Origin added in the first loop. Sent again without it
  // they must succeed, so the 403 can have no other cause.
  const Row rows[] = {
      {"POST", "/api/plugins/quiet/enabled", kJson, R"({"enabled":false})"},
      {"POST", "/api/plugins/upload", {}, zip},
      {"DELETE", "/api/plugin-sources/" + sid, {}, ""},
  };
  for (const Row& row : rows) {
    // Works on a copy, so the row keeps its own headers for the second loop.
    Headers evil = row.headers;
    evil.emplace_back("Origin", "http://evil.example");
    EXPECT_EQ(call(row.method, row.path, evil, row.body).status, 403u) << row.path;
  }
  // The status alone is not enough: the plugin is still on, no upload is stored and both sources
  // are there. After the second loop each of these three is reversed.
  EXPECT_TRUE(state_->plugins->records().setting_of("quiet").enabled);
  EXPECT_FALSE(std::filesystem::exists(uploads));
  EXPECT_EQ(sources_now().size(), 2u);

  for (const Row& row : rows)
    EXPECT_EQ(call(row.method, row.path, row.headers, row.body).status, 200u) << row.path;
  EXPECT_FALSE(state_->plugins->records().setting_of("quiet").enabled);
  EXPECT_TRUE(std::filesystem::exists(uploads));
  EXPECT_EQ(sources_now().size(), 1u);
}

}  // namespace
