// Downloads from a subscribed source over the real router: the source list
// and its cached index are written to disk, the packages are served by a
// scripted loopback server, and the zips are built here.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/hash/sha256.hpp"
#include "core/record/write.hpp"
#include "plugins/host/plugin_host.hpp"
#include "plugins/registry/address.hpp"
#include "plugins/registry/downloads.hpp"
#include "plugins/registry/sources.hpp"
#include "server/app_state.hpp"
#include "server/plugins_api/remote_change.hpp"
#include "server/routes/app_router.hpp"
#include "server/support/router_harness.hpp"
#include "support/app/make_app_state.hpp"
#include "support/fake_ulto_gateway.hpp"
#include "support/raw_zip.hpp"
#include "support/temp_dir.hpp"
#include "server/support/request_headers.hpp"
#include "server/support/error_body.hpp"

namespace {

namespace fs = std::filesystem;
namespace registry = quarn_plugins::registry;
using halvane_test::HttpReply;
using halvane_test::ScriptedReply;
using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// subscribe() stores this id, the cache file is named through it and download() posts it, so one
// constant keeps the list, the cache and the request in step.
constexpr std::string_view kSid = "src-0123456789";
using halvane_test::kJson;

// The version goes into the manifest, so zips for different versions differ in bytes and digest.
// The doubled braces are fmt's escape for literal ones. The manifest says id "p" while the index
// entries say "pk", and the tests expect such downloads to succeed, so they also rely on the two
// ids not being compared.
std::string zip_of(std::string_view version) {
  return halvane_test::raw_zip(
      {{"plugin.json",
        fmt::format(R"({{"id":"p","name":"P","description":"d","version":"{}","skills":[]}})",
                    version)}});
}

std::string sha(std::string_view bytes) { return quarn_core::hash::sha256_hex(bytes); }

// Rows fill this by position as {version, zip_url, sha256, size} and leave `id` to its default. A
// new member belongs after `size` and needs a default, or those initializers change meaning.
struct Entry {
  std::string version;
  std::string zip_url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string id = "pk";
};

// An entry for `bytes` served at `zip_url`, with the size and digest it has.
Entry entry_for(std::string version, std::string zip_url, const std::string& bytes) {
  return {std::move(version), std::move(zip_url), sha(bytes), bytes.size()};
}

// Nothing is checked here, so a row can put a malformed digest or a wrong size into the index. The
// order of `entries` is kept in the array, which the tie between equal versions depends on.
std::string index_of(const std::vector<Entry>& entries) {
  json plugins = json::array();
  // A brace list whose elements are all pairs starting with a string becomes a JSON object, so one
  // object is appended per entry.
  for (const Entry& e : entries)
    plugins.push_back({{"id", e.id},
                       {"name", "P"},
                       {"version", e.version},
                       {"zip_url", e.zip_url},
                       {"sha256", e.sha256},
                       {"size", e.size}});
  return json{{"schema", 1}, {"plugins", plugins}}.dump();
}

// Sets the body alone; the tests that expect a stored package rely on the reply's default status
// being a success.
ScriptedReply bytes_reply(std::string body) {
  ScriptedReply r;
  r.body = std::move(body);
  return r;
}

// The message of a JSON error reply; the body itself when it is text (the
// body reader's rejection).
using halvane_test::error_of;

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state comes first because paths() and the router both work from it; the server is built
    // last, once `plugin_sources` has been replaced.
    state_ = halvane_test::make_app_state(dir_);
    auto around = std::make_shared<registry::Surroundings>();
    // Both environments are made from an empty list, so variables set on the machine running the
    // tests do not enter through them.
    around->environment = quarn_platform::Environment::of({});
    around->client.environment = quarn_platform::Environment::of({});
    state_->plugin_sources = around;
    server_ = std::make_unique<halvane_test::TestServer>(halvane::routes::app_service(state_));
  }

  // Taken from the host inside the running state, so the tests write to the same folders the
  // routes read.
  [[nodiscard]] const registry::PluginPaths& paths() const { return state_->plugins->paths(); }

  // The source "mine" at `url` (the loopback server's index by default), with
  // `index` as its cached index when given.
  void subscribe(const std::optional<std::string>& index, bool enabled = true,
                 std::string url = "") {
    // An empty string stands for the loopback index because a default argument cannot name the
    // non-static member `gw_`.
    if (url.empty()) url = gw_.base_url() + "/mine/index.json";
    registry::Source mine;
    mine.id = std::string(kSid);
    mine.name = "mine";
    mine.url = url;
    mine.enabled = enabled;
    // The new source is appended to whatever the list already holds, so a second call on an
    // uncleared list would add kSid twice. The tests that loop remove `plugins_dir` before they
    // subscribe again.
    auto sources = registry::load_sources(paths(), *state_->plugin_sources);
    sources.push_back(mine);
    ASSERT_TRUE(registry::save_sources(paths(), sources));
    // Without an index the source is listed but has no cache file, the state left by a first fetch
    // that failed.
    if (!index) return;
    const fs::path cache = *registry::cache_file(paths(), kSid);
    // An ofstream creates the file but not its folders. The stream below is a temporary, closed at
    // the end of its statement, so the cache is complete on disk before a request is made.
    fs::create_directories(cache.parent_path());
    std::ofstream(cache, std::ios::binary) << *index;
  }

  // The body names a source and a plugin but no version or address; those have to come from the
  // cached index.
  HttpReply download(std::string_view id = "pk", Headers headers = kJson) {
    halvane_test::TestClient client(server_->port());
    return client.request("POST", "/api/plugin-sources/download", std::move(headers),
                          json{{"source", kSid}, {"id", id}}.dump());
  }

  [[nodiscard]] std::vector<std::string> download_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error_code overload a missing directory gives an end iterator, so a download folder
    // that was never made reads as an empty list instead of throwing.
    for (const auto& e : fs::directory_iterator(paths().registry_download_dir(), ec))
      names.push_back(e.path().filename().string());
    // Directory order is unspecified. After sorting, a package comes before its sidecar because
    // its name is a prefix of the sidecar's, and the storing test indexes the result on that
    // basis.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Members are destroyed in reverse order: the server goes first, then the state it serves, the
  // gateway it fetches from, and last the folder holding their files.
  halvane_test::TempDir dir_;
  halvane_test::FakeUltoGateway gw_;
  std::shared_ptr<halvane::AppState> state_;
  std::unique_ptr<halvane_test::TestServer> server_;
};

// Everything before the fetch reads only local files: no request is made.
TEST_F(Download, TheSourceAndTheEntryComeFromLocalFilesOnly) {
  const std::string bytes = zip_of("1.0.0");
  struct Row {
    const char* name;
    std::optional<std::string> index;
    bool enabled;
    std::string id;
    std::string error;
  };
  // The second and third rows carry a correct size and digest, so the switch or the unknown id
  // alone causes the refusal. In the last row the digest is malformed, and the entry is reported
  // as if the plugin were not listed at all.
  const Row rows[] = {
      {"first fetch failed: no cache", std::nullopt, true, "pk",
       "订阅源「mine」还没拉到清单，先点刷新"},
      {"switched off with a cache", index_of({entry_for("1.0.0", "p.zip", bytes)}), false, "pk",
       "订阅源「mine」已停用"},
      {"no such plugin", index_of({entry_for("1.0.0", "p.zip", bytes)}), true, "q",
       "订阅源「mine」里没有插件 q"},
      {"only an entry with a problem",
       index_of({{"1.0.0", "p.zip", "not a digest", bytes.size()}}), true, "pk",
       "订阅源「mine」里没有插件 pk"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears what the previous row left; otherwise the switched-off source of the second row could
    // still be in the list when the third one subscribes.
    fs::remove_all(paths().plugins_dir);
    subscribe(row.index, row.enabled);
    const auto r = download(row.id);
    EXPECT_EQ(r.status, 502u) << r.body;
    EXPECT_EQ(error_of(r), row.error);
  }
  // download() is tied to kSid, so a request for a source that is not in the list is written out
  // by hand.
  halvane_test::TestClient client(server_->port());
  const auto unknown = client.request("POST", "/api/plugin-sources/download", kJson,
                                      R"({"source":"x","id":"p"})");
  EXPECT_EQ(unknown.status, 502u);
  EXPECT_EQ(error_of(unknown), "没有这个订阅源：x");
  // Counted after all five requests, the four rows and the unknown source, so one stray fetch in
  // any of them fails here.
  EXPECT_EQ(gw_.request_count(), 0u);
  // A refusal before the fetch must not leave even an empty download folder behind.
  EXPECT_FALSE(fs::exists(paths().registry_download_dir()));
}

TEST_F(Download, TheGreatestProblemFreeVersionWinsTheLaterOnATie) {
  const std::string a = zip_of("1.0.0"), b = zip_of("1.2.0"), c = zip_of("1.1.0");
  struct Row {
    const char* name;
    std::vector<Entry> entries;
    std::string fetched;
  };
  // In the first row the greatest version sits in the middle, so taking the first or the last
  // entry would fail. In the second both entries say 1.1.0 and the later, a.zip, wins, although
  // its manifest says 1.0.0. In the third 9.0.0 is greatest and last, but its digest "xyz" rules
  // it out and 1.1.0 is fetched.
  const std::vector<Row> rows = {
      {"1.0.0, 1.2.0, 1.1.0",
       {entry_for("1.0.0", "a.zip", a), entry_for("1.2.0", "b.zip", b),
        entry_for("1.1.0", "c.zip", c)},
       "/mine/b.zip"},
      {"equal versions", {entry_for("1.1.0", "c.zip", c), entry_for("1.1.0", "a.zip", a)},
       "/mine/a.zip"},
      {"the greatest has a malformed digest",
       {entry_for("1.1.0", "c.zip", c), {"9.0.0", "b.zip", "xyz", b.size()}}, "/mine/c.zip"},
  };
  gw_.set_default("/mine/a.zip", bytes_reply(a));
  gw_.set_default("/mine/b.zip", bytes_reply(b));
  gw_.set_default("/mine/c.zip", bytes_reply(c));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(paths().plugins_dir);
    subscribe(index_of(row.entries));
    // The gateway is shared by all rows and its count keeps growing, so each row is measured from
    // its own start.
    const std::size_t before = gw_.request_count();
    const auto r = download();
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto requests = gw_.requests();
    // Exactly one more request: the package itself. The index is not fetched again, since its
    // cached copy is enough.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().target, row.fetched);
  }
}

TEST_F(Download, TheBytesMustMatchTheIndexAndBeAZip) {
  const std::string zip = zip_of("1.0.0");
  // 6 + 200 + 7 = 213 bytes. The row using it declares the true size and digest, so the refusal
  // can come only from the content not being a zip.
  const std::string html = "<html>" + std::string(200, 'x') + "</html>";
  const std::string url = gw_.base_url() + "/mine/p.zip";
  std::string upper = sha(zip);
  // The cast to unsigned char is needed because toupper is undefined for negative values; digits
  // pass through unchanged.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Row {
    const char* name;
    Entry entry;
    ScriptedReply reply;
    std::string error;  // empty: stored
  };
  // Each failing row breaks one rule. The 1001-byte bodies carry their true digest, so the
  // declared 1000 is what stops them: with a stated length the message can name 1001, while the
  // chunked body passes 1000 only in its second piece (600, then 1001) and the message gives just
  // the limit. The short body also has the right digest, and the wrong digest comes with the right
  // size.
  const std::vector<Row> rows = {
      {"declared size 0: the 100 MiB cap, no size check", {"1.0.0", "p.zip", sha(zip), 0},
       bytes_reply(zip), ""},
      {"upper-case digest", {"1.0.0", "p.zip", upper, zip.size()}, bytes_reply(zip), ""},
      {"1001 bytes with a stated length against 1000",
       {"1.0.0", "p.zip", sha(std::string(1001, 'P')), 1000},
       bytes_reply(std::string(1001, 'P')), fmt::format("{} 太大（1001 字节，上限 1000）", url)},
      {"1001 bytes chunked against 1000",
       {"1.0.0", "p.zip", sha(std::string(1001, 'P')), 1000},
       ScriptedReply::chunked(200, {}, {std::string(600, 'P'), std::string(401, 'P')}),
       fmt::format("{} 太大（超过 1000 字节）", url)},
      {"fewer bytes than declared", {"1.0.0", "p.zip", sha(zip), zip.size() + 5},
       bytes_reply(zip),
       fmt::format("下载的压缩包大小（{} 字节）和清单写的（{} 字节）对不上，不装", zip.size(),
                   zip.size() + 5)},
      {"another digest", {"1.0.0", "p.zip", sha("other"), zip.size()}, bytes_reply(zip),
       "压缩包的 SHA-256 和清单对不上（可能被篡改或清单过期），不装"},
      {"an HTML page of the right size and digest", entry_for("1.0.0", "p.zip", html),
       bytes_reply(html), "下载的不是 zip 压缩包"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(paths().plugins_dir);
    subscribe(index_of({row.entry}));
    gw_.set_default("/mine/p.zip", row.reply);
    const auto r = download();
    if (row.error.empty()) {
      EXPECT_EQ(r.status, 200u) << r.body;
      // Two files: the package and its sidecar.
      EXPECT_EQ(download_files().size(), 2u);
    } else {
      EXPECT_EQ(r.status, 502u) << r.body;
      EXPECT_EQ(error_of(r), row.error);
      // A refused download leaves no partial package and no sidecar.
      EXPECT_EQ(download_files(), std::vector<std::string>{});
    }
  }
}

TEST_F(Download, AddressesAndTheInsecureMark) {
  const std::string zip = zip_of("1.0.0");
  // The same zip is served at two paths: beside the index for the bare file name, and at the root
  // for the full address.
  gw_.set_default("/mine/p.zip", bytes_reply(zip));
  gw_.set_default("/p.zip", bytes_reply(zip));
  struct Row {
    const char* name;
    std::string source_url;  // empty: the loopback index
    std::string zip_url;
    std::string fetched;  // the sidecar's zip_url; empty: refused
  };
  const std::string base = gw_.base_url();
  // "p.zip" is resolved against the index address, so it becomes /mine/p.zip. The https indexes
  // are never contacted, because subscribe() has already written their cache; their addresses
  // matter only for judging the package address.
  const std::vector<Row> rows = {
      {"a bare file name beside an http LAN index", "", "p.zip", base + "/mine/p.zip"},
      {"an https index, an http LAN package", "https://plugins.example/index.json",
       base + "/p.zip", base + "/p.zip"},
      {"an https index, a public http package", "https://plugins.example/index.json",
       "http://plugins.example/p.zip", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(paths().plugins_dir);
    subscribe(index_of({entry_for("1.0.0", row.zip_url, zip)}), true, row.source_url);
    const std::size_t before = gw_.request_count();
    const auto r = download();
    if (row.fetched.empty()) {
      EXPECT_EQ(r.status, 502u) << r.body;
      // The expected text comes from resolve() itself, so this row checks that the route passes
      // the reason on, not how it is worded.
      const auto refused = registry::resolve(row.source_url, row.zip_url);
      ASSERT_FALSE(refused);
      EXPECT_EQ(error_of(r), refused.error().joined());
      EXPECT_EQ(gw_.request_count(), before);
      continue;
    }
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto reply = json::parse(r.body);
    EXPECT_EQ(reply["meta"]["zip_url"], row.fetched);
    // Both accepted packages travel over plain http, so the mark is set whether the index address
    // is http or https.
    EXPECT_EQ(reply["meta"]["insecure"], true);
    // Read back from the path in the reply, so the record on disk has to agree with what the
    // caller was told.
    const auto meta = registry::read_download_meta(paths(), reply["path"].get<std::string>());
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->zip_url, row.fetched);
    EXPECT_TRUE(meta->insecure);
  }
}

// The files an install plan picks up: the package under its name, its
// sidecar in the file form, and the reply in the sorted value form.
TEST_F(Download, StoresThePackageBesideItsRecordAndClearsOldOnes) {
  const std::string zip = zip_of("1.0.0-beta+2");
  gw_.set_default("/mine/p.zip", bytes_reply(zip));
  subscribe(index_of({entry_for("1.0.0-beta+2", "p.zip", zip)}));
  const fs::path dir = paths().registry_download_dir();
  fs::create_directories(dir);
  const fs::path old = dir / "old-0.1.0-20200101000000.zip";
  std::ofstream(old) << "old";
  // 25 * 3600 = 90000 seconds ago. A file just written would carry the current time, so its age
  // has to be set by hand for the download below to treat it as old.
  const timespec day_and_hour_ago{::time(nullptr) - 25 * 3600, 0};
  // utimensat takes the access time first and the modification time second.
  const timespec times[2] = {day_and_hour_ago, day_and_hour_ago};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);

  const auto r = download();
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto files = download_files();
  // Three files here would mean the old package had survived the download.
  ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
  // In the file name the "-" and "+" of 1.0.0-beta+2 become "_" while the dots stay; the 14 digits
  // follow the name and version.
  EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(pk-1\.0\.0_beta_2-\d{14}\.zip)")))
      << files[0];
  EXPECT_EQ(files[1], files[0] + ".source.json");

  const fs::path package = dir / files[0];
  std::ifstream in(package, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), zip);

  // `index_url` is the subscribed address, `zip_url` the resolved one rather than the bare
  // "p.zip", and `version` keeps its original "-" and "+" even though the file name does not.
  const registry::DownloadMeta want{.source_id = std::string(kSid),
                                    .source_name = "mine",
                                    .index_url = gw_.base_url() + "/mine/index.json",
                                    .zip_url = gw_.base_url() + "/mine/p.zip",
                                    .plugin_id = "pk",
                                    .version = "1.0.0-beta+2",
                                    .sha256 = sha(zip),
                                    .size = zip.size(),
                                    .insecure = true};
  std::ifstream side(dir / files[1], std::ios::binary);
  const std::string sidecar(std::istreambuf_iterator<char>(side), {});
  // Compared as text, so indentation and field order count too: "source_id" comes first and
  // "insecure" last, unlike the sorted keys of the reply.
  EXPECT_EQ(sidecar, quarn_core::record::to_pretty(want));
  EXPECT_TRUE(sidecar.starts_with("{\n  \"source_id\": ")) << sidecar;
  EXPECT_TRUE(sidecar.ends_with("\"insecure\": true\n}")) << sidecar;

  // ordered_json keeps the keys in the order they were sent; the plain json type would sort them
  // and hide a wrong order.
  const auto reply = nlohmann::ordered_json::parse(r.body);
  EXPECT_EQ(reply["path"], package.string());
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply["meta"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"index_url", "insecure", "plugin_id", "sha256", "size",
                                            "source_id", "source_name", "version", "zip_url"}));
  EXPECT_EQ(registry::read_download_meta(paths(), package), want);
}

TEST_F(Download, RemoteCallersAndBadBodiesAreRefusedFirst) {
  // A working source and index are in place, so neither refusal can be put down to a missing
  // subscription.
  subscribe(index_of({entry_for("1.0.0", "p.zip", zip_of("1.0.0"))}));
  // The index lists "pk", not "p", so a caller rule applied after the lookup would show up as 502
  // instead of 403.
  const auto remote =
      download("p", {{"Host", "192.168.1.20:8620"}, {"Content-Type", "application/json"}});
  EXPECT_EQ(remote.status, 403u);
  EXPECT_EQ(error_of(remote), halvane::plugins_api::kRemoteChangeRefusal);

  halvane_test::TestClient client(server_->port());
  // download() puts in an id every time, so the body without one is built here.
  const auto no_id = client.request("POST", "/api/plugin-sources/download", kJson,
                                    json{{"source", kSid}}.dump());
  EXPECT_EQ(no_id.status, 422u);
  EXPECT_NE(error_of(no_id).find("`id`"), std::string::npos) << no_id.body;
  EXPECT_EQ(gw_.request_count(), 0u);
  EXPECT_FALSE(fs::exists(paths().registry_download_dir()));
}

}  // namespace
