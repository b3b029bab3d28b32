// The console's side of push: the target list and its rules, and the three
// out steps, against a scripted peer on loopback that signs its replies like
// a real receiver (or, for the impostor rows, does not).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "server/backup_api/backup_api_fixture.hpp"
#include "server/push/settings.hpp"
#include "server/push/signing.hpp"
#include "server/push_api/fake_peer.hpp"
#include "support/fake_ulto_gateway.hpp"

namespace {

using halvane_test::FakeUltoGateway;
using halvane_test::kJson;
using halvane_test::RecordedRequest;
using halvane_test::ScriptedReply;
using nlohmann::json;
using halvane_test::FakePeer;
using halvane_test::kKey;

// Exercises the console's push routes end to end: each test sends requests through Console, then
// checks the reply, the stored target list and what reached a FakePeer. Console loads and saves
// the list straight on its data folder, so a test can plant targets before a request and see what
// was really kept after it. target_at builds targets that never went through the add form and its
// live test. Order matters in several tests: a peer must exist before its address can be stored,
// and a request count must be read before the step it is compared with.
struct Console : halvane_test::BackupApi {
  // A field left out of body is left out of the request too, which is how AddRefusalsStoreNothing
  // sends a form with no name at all.
  halvane_test::HttpReply add(const json& body, halvane_test::Headers headers = kJson) {
    return send("POST", "/api/push/targets", std::move(headers), body.dump());
  }
  // Loads from data_dir() on every call, so a list taken earlier stays as it was and can be
  // compared with a later one.
  [[nodiscard]] std::vector<halvane::push::Target> stored() const {
    return halvane::push::load_targets(data_dir());
  }
  // ASSERT_TRUE returns only from this member: a failed save is recorded as a fatal failure, but
  // the calling test runs on.
  void store(const std::vector<halvane::push::Target>& targets) const {
    ASSERT_TRUE(halvane::push::save_targets(data_dir(), targets));
  }
};

// The address need not answer, because nothing contacts it here. An empty last means that no step
// has recorded an outcome yet, and kKey lets a FakePeer with its default key stand behind the
// target.
halvane::push::Target target_at(std::string id, std::string url) {
  return {.id = std::move(id), .name = "n", .url = std::move(url), .key = kKey,
          .added_at = "2026-01-01 00:00:00", .last = std::nullopt};
}

TEST(PushTargets, AddStoresTheNormalisedKeyAndShowsOnlyItsTail) {
  FakePeer peer;
  Console c;
  // The key is typed in lower case and in groups. Without the blanks and in capitals it is
  // B4NWTCF82GHZ6YEA, 16 symbols, whose last four are the 6YEA expected as key_tail.
  auto r = c.add({{"url", peer.gateway.base_url()}, {"key", "b4nw tcf8 2ghz 6yea"}, {"name", ""}});
  ASSERT_EQ(r.status, 200u) << r.body;
  const json reply = json::parse(r.body);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["hello"]["name"], "peer-b");
  EXPECT_EQ(reply["target"]["key_tail"], "6YEA");
  // Searches the raw body and not one field, so the key would be found wherever in the reply it
  // stood.
  EXPECT_EQ(r.body.find(kKey), std::string::npos) << "the whole key is never shown";
  const auto stored = c.stored();
  // Fatal, since stored[0] below would read past the end of an empty vector.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].key, kKey);
  EXPECT_EQ(stored[0].name, "peer-b") << "a blank name takes the peer's";
  // The test cannot know the id beforehand, so only its length is fixed.
  EXPECT_EQ(stored[0].id.size(), 8u);
  // The hello made during the add is not kept as an outcome.
  EXPECT_FALSE(stored[0].last.has_value());
}

// Refusals come in two kinds: the form is wrong by itself and no peer is asked, or the peer's
// hello fails its check. Neither may leave a target behind.
TEST(PushTargets, AddRefusalsStoreNothing) {
  FakePeer peer;
  FakePeer impostor;
  impostor.sign = false;
  // Signs with another key of 16 symbols while its row sends kKey, so the form passes the length
  // check and only the signature can fail.
  FakePeer other_key("peer-c", "ZZZZZZZZZZZZZZZZ");
  struct Row {
    const char* name;
    std::string url;
    std::string key;
    // Only the beginning is compared: after 试连失败： comes a reason that differs from row to row.
    std::string error_start;
    // Whether the refusal needs a reply, that is, whether at least one request must have reached a
    // peer.
    bool contacted;
  };
  const std::vector<Row> rows = {
      {"15 symbols", peer.gateway.base_url(), "B4NWTCF82GHZ6YE", "接收口令是 16 位", false},
      {"17 symbols", peer.gateway.base_url(), "B4NWTCF82GHZ6YEAA", "接收口令是 16 位", false},
      {"empty address", "", kKey, "请填对方的地址", false},
      {"an unsigned hello", impostor.gateway.base_url(), kKey, "试连失败：", true},
      {"a hello signed with another key", other_key.gateway.base_url(), kKey, "试连失败：", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A console for each row, so the check for the missing file cannot be upset by an earlier row.
    Console c;
    // The peers outlive the rows and their counts only grow. After the unsigned hello the sum is
    // already above zero, so a row is judged by the difference and not by the sum.
    const std::size_t before = peer.gateway.request_count() + impostor.gateway.request_count() +
                               other_key.gateway.request_count();
    auto r = c.add({{"url", row.url}, {"key", row.key}});
    EXPECT_EQ(r.status, 400u);
    EXPECT_TRUE(json::parse(r.body)["error"].get<std::string>().starts_with(row.error_start))
        << r.body;
    const std::size_t after = peer.gateway.request_count() + impostor.gateway.request_count() +
                              other_key.gateway.request_count();
    EXPECT_EQ(after > before, row.contacted);
    EXPECT_TRUE(c.stored().empty());
    // Says more than the empty list above: a load also gives no targets when something unreadable
    // stands at the path, so only the missing file shows that nothing was written.
    EXPECT_FALSE(std::filesystem::exists(halvane::push::targets_path(c.data_dir())));
  }
  // The table compares just the prefix for the impostor; this looks for the reason behind it. The
  // temporary Console lives until the end of the full expression, long enough for its reply to be
  // parsed.
  EXPECT_NE(json::parse(Console().add({{"url", impostor.gateway.base_url()}, {"key", kKey}}).body)
                ["error"].get<std::string>().find("没有正确的口令签名"),
            std::string::npos);
}

// The add's save is the last step of the form: its failure refuses the form
// (400) with the whole text, after the live test passed, and leaves what
// stands at the file's place alone.
TEST(PushTargets, AFailedSaveOfAnAddRefusesTheFormWithTheWholeText) {
  FakePeer peer;
  Console c;
  const std::filesystem::path file = halvane::push::targets_path(c.data_dir());
  // A folder in the file's place: the load reads no targets, the save cannot
  // take the name.
  std::filesystem::create_directories(file / "held");
  // Address and key are both good, so the save is the only step left that can fail.
  auto r = c.add({{"url", peer.gateway.base_url()}, {"key", kKey}});
  EXPECT_EQ(r.status, 400u) << r.body;
  const std::string error = json::parse(r.body)["error"].get<std::string>();
  // The system's own reason follows the colon and may vary, so the comparison ends there, with the
  // full path included.
  EXPECT_TRUE(error.starts_with("写入 " + file.string() + " 失败: ")) << error;
  EXPECT_GT(peer.gateway.request_count(), 0u) << "the live test came first";
  // The inner folder must survive: a save that cleared the way by deleting what stood there would
  // fail here.
  EXPECT_TRUE(std::filesystem::is_directory(file / "held"));
}

// The stored name is the typed one, trimmed and cut to 40. If nothing is left after trimming it is
// the peer's own name, and if the peer has none either, its address.
TEST(PushTargets, NamesAreTrimmedCutOrTakenFromThePeer) {
  FakePeer named;
  // Answers its hello with an empty name, so neither the form nor the peer supplies one.
  FakePeer nameless("");
  struct Row {
    const FakePeer* peer;
    std::string typed;
    std::string stored;  // "{}" stands for the peer's address
  };
  const std::string fifty(50, 'x');
  // Of the fifty letters 40 are kept. The 45 blanks are longer than that limit yet count as no
  // name, so they give peer-b and not a name of 40 blanks.
  const std::vector<Row> rows = {
      {&named, "  二车间 ", "二车间"},
      {&named, fifty, std::string(40, 'x')},
      {&named, std::string(45, ' '), "peer-b"},
      {&nameless, " ", "{}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.typed);
    Console c;
    auto r = c.add({{"url", row.peer->gateway.base_url()}, {"key", kKey}, {"name", row.typed}});
    ASSERT_EQ(r.status, 200u) << r.body;
    // The address is known only once the peer runs, so the row carries a marker that is resolved
    // here.
    const std::string expected = row.stored == "{}" ? row.peer->gateway.base_url() : row.stored;
    // at(0) throws on an empty list, which the framework reports as a failure, where [0] would be
    // undefined.
    EXPECT_EQ(c.stored().at(0).name, expected);
  }
}

// The limit of 50 applies to new addresses only. Adding a stored address again replaces its entry,
// so it has to work even when the list is full.
TEST(PushTargets, FiftyStoredRefuseANewAddressButTakeAStoredOneAgain) {
  FakePeer stored_peer;
  FakePeer new_peer;
  Console c;
  // 49 filler addresses and the kept one make exactly 50.
  std::vector<halvane::push::Target> fifty;
  for (int i = 0; i < 49; ++i)
    fifty.push_back(target_at("id" + std::to_string(i), "http://10.0.0." + std::to_string(i) + ":8620"));
  // A recognisable id: finding it again after the second add shows that the entry kept its
  // identity and was not made anew.
  auto kept = target_at("keepme00", stored_peer.gateway.base_url());
  // Planted so that its absence after the second add proves that a replaced target starts without
  // an old outcome.
  kept.last = quarn_core::json::Object{{"action", quarn_core::json::Value("预检")}};
  // Index 3 lies between id2 and id3, so a move to the end can be told from a change in place.
  fifty.insert(fifty.begin() + 3, kept);
  c.store(fifty);

  auto refused = c.add({{"url", new_peer.gateway.base_url()}, {"key", kKey}});
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(json::parse(refused.body)["error"], "最多存 50 台机器");
  // Vectors compare element by element, so a reordered list would fail as well as a shortened one.
  EXPECT_EQ(c.stored(), fifty);

  auto again = c.add({{"url", stored_peer.gateway.base_url()}, {"key", kKey}, {"name", "B"}});
  ASSERT_EQ(again.status, 200u) << again.body;
  const auto now = c.stored();
  // Still 50, because the old entry went when the new one came. Fatal, since back() and now[3]
  // rely on it.
  ASSERT_EQ(now.size(), 50u);
  EXPECT_EQ(now.back().id, "keepme00");
  EXPECT_EQ(now.back().name, "B");
  EXPECT_FALSE(now.back().last.has_value());
  // id3 stood at index 4 behind the kept target and has moved up into its place.
  EXPECT_EQ(now[3].id, "id3");
}

TEST(PushTargets, RemoteCallersSeeNothingAndChangeNothing) {
  Console c;
  c.store({target_at("abcd0001", "http://10.0.0.9:8620")});
  // One target is stored, so the empty list is what a remote caller is shown and not the true
  // state.
  auto list = c.send("GET", "/api/push/targets", halvane_test::kRemote);
  EXPECT_EQ(json::parse(list.body), json::parse(R"({"local":false,"targets":[]})"));
  auto local = json::parse(c.send("GET", "/api/push/targets").body);
  EXPECT_EQ(local["local"], true);
  EXPECT_EQ(local["targets"].size(), 1u);
  EXPECT_FALSE(local["targets"][0].contains("key"));

  struct Row {
    const char* method;
    const char* target;
    std::string body;
    unsigned status;
    // Empty where the text is not compared, as for the body without a url that fails to decode
    // with 422.
    std::string error;
  };
  // The target nope is not stored. Its 403 instead of a 404 shows that the caller is tested before
  // the target is looked up.
  const std::vector<Row> rows = {
      // The body is read before the local test.
      {"POST", "/api/push/targets", R"({"key":"x"})", 422, ""},
      {"POST", "/api/push/targets", R"({"url":"10.0.0.9","key":"x"})", 403,
       "添加下发目标只能在服务所在电脑上操作"},
      {"DELETE", "/api/push/targets/abcd0001", "", 403, "删除下发目标只能在服务所在电脑上操作"},
      {"POST", "/api/push/targets/abcd0001/hello", "", 403, "试连下发目标只能在服务所在电脑上操作"},
      {"POST", "/api/push/out/precheck", R"({"target":"nope"})", 403,
       "下发工程只能在服务所在电脑上操作"},
      {"POST", "/api/push/out/apply", R"({"target":"nope","token":"t"})", 403,
       "下发工程只能在服务所在电脑上操作"},
      {"POST", "/api/push/out/undo", R"({"target":"nope","snapshot":"s"})", 403,
       "撤销下发只能在服务所在电脑上操作"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.target + " " + row.body);
    auto r = c.send(row.method, row.target, halvane_test::remote_json(), row.body);
    EXPECT_EQ(r.status, row.status) << r.body;
    if (!row.error.empty()) EXPECT_EQ(json::parse(r.body)["error"], row.error);
  }
  // The DELETE row names the stored id and the second POST row is a complete form, so a count of
  // one shows that neither took effect.
  EXPECT_EQ(c.stored().size(), 1u);
}

TEST(PushTargets, DeleteTakesOnlyTheIdWhileTheOtherStepsTakeTheName) {
  FakePeer peer;
  Console c;
  auto t = target_at("abcd0001", peer.gateway.base_url());
  t.name = "二车间";
  c.store({t});
  // The path is 二车间 in UTF-8, three characters of three bytes each, hence nine escapes. The target
  // has this name, yet a delete does not find it.
  auto by_name = c.send("DELETE", "/api/push/targets/%E4%BA%8C%E8%BD%A6%E9%97%B4");
  EXPECT_EQ(by_name.status, 404u);
  EXPECT_EQ(json::parse(by_name.body)["error"], "没有这台机器");
  auto hello = c.send("POST", "/api/push/targets/%E4%BA%8C%E8%BD%A6%E9%97%B4/hello");
  ASSERT_EQ(hello.status, 200u) << hello.body;
  EXPECT_EQ(json::parse(hello.body)["name"], "peer-b");
  // The blank before nope comes back in the error text, so the name is looked up as sent and not
  // trimmed.
  auto unknown = c.send("POST", "/api/push/out/apply", kJson, R"({"target":" nope","token":"t"})");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(json::parse(unknown.body)["error"], "下发目标里没有「 nope」");
  // The hello above did reach the peer but is not a POST, so zero means that the apply for an
  // unknown target sent nothing.
  EXPECT_EQ(peer.posts(), 0u);
  auto by_id = c.send("DELETE", "/api/push/targets/abcd0001");
  EXPECT_EQ(by_id.status, 200u);
  EXPECT_TRUE(c.stored().empty());
}

// One target goes through precheck, apply and undo, then meets an unsigned peer. The steps share
// its stored outcome, so their order matters.
TEST(PushTargets, OutStepsPassThePeersRepliesOnAndKeepTheOutcome) {
  FakePeer peer;
  Console c;
  c.store({target_at("abcd0001", peer.gateway.base_url())});
  // Loads the list anew and dereferences last, so it may be called only after a step has recorded
  // an outcome.
  auto last = [&] { return *c.stored().at(0).last; };

  auto pre = c.send("POST", "/api/push/out/precheck", kJson, R"({"target":"abcd0001"})");
  ASSERT_EQ(pre.status, 200u) << pre.body;
  const json prechecked = json::parse(pre.body);
  EXPECT_EQ(prechecked["precheck"]["token"], "tok-1");
  // The view in the reply was taken before the outcome was saved, so last is null here while the
  // store already holds 预检.
  EXPECT_TRUE(prechecked["target"]["last"].is_null()) << "the view as it was found";
  const auto sent = peer.gateway.requests().back();
  // The request did not mention keep_comm, so this is the default that goes out.
  EXPECT_TRUE(sent.target.find("keep_comm=1") != std::string::npos) << sent.target;
  EXPECT_EQ(last().as_object().find("action")->as_string(), "预检");

  auto applied = c.send("POST", "/api/push/out/apply", kJson, R"({"target":"abcd0001","token":"tok-1"})");
  ASSERT_EQ(applied.status, 200u) << applied.body;
  EXPECT_EQ(json::parse(applied.body)["result"]["preimport_snapshot"], "pre.zip");
  // The peer gets the token and nothing else; the target id has meaning only on the console.
  EXPECT_EQ(json::parse(peer.gateway.requests().back().body), json::parse(R"({"token":"tok-1"})"));

  struct Row {
    ScriptedReply reply;
    unsigned status;
    bool ok;
    std::string detail;
  };
  // A peer's 400 reaches the caller as 502, since the failure lies with the peer, and its text is
  // kept as the detail. A success stores an empty detail.
  const std::vector<Row> rows = {
      {ScriptedReply::json(R"({"error":"只能用下发前的自动备份撤销"})", 400), 502, false,
       "只能用下发前的自动备份撤销"},
      {ScriptedReply::json(R"({"ok":true})"), 200, true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.detail);
    // The same peer serves both rows, so its reply must be exchanged before the request goes out.
    peer.undo = row.reply;
    auto undone = c.send("POST", "/api/push/out/undo", kJson, R"({"target":"abcd0001","snapshot":"pre.zip"})");
    EXPECT_EQ(undone.status, row.status) << undone.body;
    EXPECT_EQ(json::parse(peer.gateway.requests().back().body), json::parse(R"({"snapshot":"pre.zip"})"));
    // Held in a variable so that the three checks look at one loaded outcome.
    const auto outcome = last();
    EXPECT_EQ(outcome.as_object().find("action")->as_string(), "撤销");
    EXPECT_EQ(outcome.as_object().find("ok")->as_bool(), row.ok);
    EXPECT_EQ(outcome.as_object().find("detail")->as_string(), row.detail);
  }

  // A hello test records nothing, failed or not.
  const auto before = last();
  // Replies are unsigned from here on. This has to follow the line above, which needs an outcome
  // recorded while the peer still signed.
  peer.sign = false;
  auto tested = c.send("POST", "/api/push/targets/abcd0001/hello");
  EXPECT_EQ(tested.status, 502u);
  EXPECT_NE(json::parse(tested.body)["error"].get<std::string>().find("没有正确的口令签名"),
            std::string::npos);
  EXPECT_EQ(last(), before);
  // Read after the failed hello, so that only the precheck below can change it.
  const std::size_t posts = peer.posts();
  auto impostor = c.send("POST", "/api/push/out/precheck", kJson, R"({"target":"abcd0001","keep_comm":false})");
  EXPECT_EQ(impostor.status, 502u);
  EXPECT_EQ(peer.posts(), posts) << "no package goes to an unproven peer";
}

}  // namespace
