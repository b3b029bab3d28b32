/*
 * Runs validate on copies of one acceptable form, each altered by a small function, and compares
 * the outcome with the cleaned ids or the refusal text expected. The alterations sit in a table
 * that both tests walk: the first checks the exact result, the second searches the refusal
 * messages for pieces of the key. A row added to the table is therefore covered by both. A form is
 * built anew for each case, so one case's edits cannot reach the next.
 */
#include "agent/model/validate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>
#include "support/text_cases.hpp"

namespace {

using quarn_agent::model::ModelForm;
using quarn_agent::model::validate;
using Ids = std::vector<std::string>;

// The Chinese characters in the middle make the raw and the percent-encoded spelling differ, so a
// message that quotes the key in either form can be recognised.
constexpr const char* kKey = "sk-test-秘密-123";
// The key as it would appear percent-encoded in a URL.
constexpr const char* kEncodedKey = "sk-test-%E7%A7%98%E5%AF%86-123";

// Fields not set here, such as timeout_ms and allow_http, keep the initial values ModelForm gives
// them. The default of 128000 must stay among the tiers: the row that raises context_tokens to
// 200000 relies on the mismatch. The key is kKey, so a refusal about another field can also be
// searched for it.
ModelForm good_form() {
  ModelForm f;
  f.name = "主力模型";
  f.api = "chat-completions";
  f.base_url = "https://api.example.com/v1";
  f.key = kKey;
  f.model_ids = {"gpt-x"};
  f.context_tiers = {128000};
  f.context_tokens = 128000;
  return f;
}

using halvane_test::repeat;

// The ids differ from one another, m0 to m11 for n = 12, so the count rows never run into the
// duplicate rule. Zero gives an empty list.
Ids numbered_ids(int n) {
  Ids ids;
  for (int i = 0; i < n; ++i) ids.push_back("m" + std::to_string(i));
  return ids;
}

// Compared as whole strings, so any change of wording in validate has to be repeated here.
constexpr const char* kBadUrl = "接口地址不对，例如 https://api.example.com/v1";
// Expected for http to a host that is not loopback while allow_http is unset. Loopback here means
// localhost in any case, a full 127.x.x.x address or [::1]; 127.1 and names that merely begin with
// 127. do not qualify.
constexpr const char* kPlainHttp =
    "这是明文 http 地址，密钥和对话内容会被窃听；确认风险后勾选继续，或改用 https";
// Both bounds are inclusive: 1000 and 120000 pass, 999 and 120001 do not.
constexpr const char* kBadTimeout = "超时要在 1000 到 120000 毫秒之间";
// Options match exactly: "high" and "on" pass, "High" and "off" are refused.
constexpr const char* kBadEffort = "思考档位里有不认识的选项";
// The limit counts characters, so 120 copies of a three-byte Chinese character, 360 bytes in all,
// still pass.
constexpr const char* kBadId = "模型 ID 不对：不能有空格、换行，长度 120 以内";

// One case: change edits a fresh good form, and the alternative held by want decides whether
// acceptance or refusal is expected.
struct Row {
  const char* name;
  std::function<void(ModelForm&)> change;
  std::variant<Ids, std::string> want;  // cleaned ids, or the refusal's message
};

const Row kRows[] = {
    {"the good form", [](ModelForm&) {}, Ids{"gpt-x"}},
    // Names count characters of the untrimmed text, not bytes.
    {"40 Chinese characters", [](ModelForm& f) { f.name = repeat("模", 40); }, Ids{"gpt-x"}},
    {"41 Chinese characters", [](ModelForm& f) { f.name = repeat("模", 41); },
     std::string("名字太长了，40 字以内")},
    {"name of spaces only", [](ModelForm& f) { f.name = " \u3000 "; },
     std::string("给模型起个名字")},
    {"40 characters with blanks around", [](ModelForm& f) { f.name = " " + repeat("a", 39) + " "; },
     std::string("名字太长了，40 字以内")},
    {"api in another case", [](ModelForm& f) { f.api = "Responses"; },
     std::string("不认识的 API 类型")},
    // Base URLs.
    {"query string", [](ModelForm& f) { f.base_url = "https://api.example.com/v1?x=1"; },
     Ids{"gpt-x"}},
    {"bare fragment", [](ModelForm& f) { f.base_url = "https://api.example.com/v1#"; },
     std::string("地址里不要带 # 后面的内容")},
    {"user name", [](ModelForm& f) { f.base_url = "https://u@api.example.com"; },
     std::string("地址里不要带账号密码，密钥填在 API Key 那一栏")},
    {"empty user info", [](ModelForm& f) { f.base_url = "https://@api.example.com"; },
     Ids{"gpt-x"}},
    {"localhost over http", [](ModelForm& f) { f.base_url = "http://localhost:11434/v1"; },
     Ids{"gpt-x"}},
    {"127.0.0.2 over http", [](ModelForm& f) { f.base_url = "http://127.0.0.2/v1"; },
     Ids{"gpt-x"}},
    {"IPv6 loopback over http", [](ModelForm& f) { f.base_url = "http://[::1]:8000"; },
     Ids{"gpt-x"}},
    {"upper-case loopback name", [](ModelForm& f) { f.base_url = "HTTP://LOCALHOST/v1"; },
     Ids{"gpt-x"}},
    {"LAN over http", [](ModelForm& f) { f.base_url = "http://192.168.1.9/v1"; },
     std::string(kPlainHttp)},
    {"LAN over http, accepted",
     [](ModelForm& f) {
       f.base_url = "http://192.168.1.9/v1";
       // The address is the one refused in the row above; this flag alone turns the refusal into
       // acceptance.
       f.allow_http = true;
     },
     Ids{"gpt-x"}},
    {"name that starts like loopback",
     [](ModelForm& f) { f.base_url = "http://127.0.0.1.evil.example/v1"; },
     std::string(kPlainHttp)},
    {"name under 127.", [](ModelForm& f) { f.base_url = "http://127.attacker.example/"; },
     std::string(kPlainHttp)},
    {"IPv4 shorthand", [](ModelForm& f) { f.base_url = "http://127.1/"; },
     std::string(kPlainHttp)},
    {"ftp", [](ModelForm& f) { f.base_url = "ftp://x"; },
     std::string("不支持 ftp 协议，只认 http 和 https")},
    {"ftp in capitals", [](ModelForm& f) { f.base_url = "FTP://x"; },
     std::string("不支持 ftp 协议，只认 http 和 https")},
    {"not a url", [](ModelForm& f) { f.base_url = "not a url"; }, std::string(kBadUrl)},
    {"no host", [](ModelForm& f) { f.base_url = "http://"; }, std::string(kBadUrl)},
    {"space in the host", [](ModelForm& f) { f.base_url = "https://api%20x.example.com/v1"; },
     std::string(kBadUrl)},
    {"port too large", [](ModelForm& f) { f.base_url = "https://api.example.com:70000/v1"; },
     std::string(kBadUrl)},
    {"empty", [](ModelForm& f) { f.base_url = ""; }, std::string(kBadUrl)},
    {"2048 characters",
     [](ModelForm& f) { f.base_url = "https://api.example.com/" + repeat("x", 2048 - 24); },
     Ids{"gpt-x"}},
    {"2049 characters",
     [](ModelForm& f) { f.base_url = "https://api.example.com/" + repeat("x", 2049 - 24); },
     std::string("接口地址太长了，2048 个字符以内")},
    {"a pasted megabyte as the address",
     [](ModelForm& f) { f.base_url = "https://api.example.com/" + repeat("x", 1 << 20); },
     std::string("接口地址太长了，2048 个字符以内")},
    // Keys.
    {"key of 4096 characters", [](ModelForm& f) { f.key = repeat("k", 4096); }, Ids{"gpt-x"}},
    {"key of 4097 characters", [](ModelForm& f) { f.key = repeat("k", 4097); },
     std::string("API Key 太长了，4096 个字符以内")},
    {"key of 1.5 MB", [](ModelForm& f) { f.key = repeat("k", 1'500'000); },
     std::string("API Key 太长了，4096 个字符以内")},
    {"key of 4096 Chinese characters", [](ModelForm& f) { f.key = repeat("钥", 4096); },
     Ids{"gpt-x"}},
    // Context windows.
    {"no tiers", [](ModelForm& f) { f.context_tiers = {}; },
     std::string("至少勾一档支持的上下文窗口")},
    {"unknown tier", [](ModelForm& f) { f.context_tiers = {64000}; },
     std::string("上下文窗口档位里有不认识的选项")},
    {"default outside the tiers", [](ModelForm& f) { f.context_tokens = 200000; },
     std::string("默认上下文窗口要在勾选的档位里")},
    // Time-outs.
    {"timeout 999", [](ModelForm& f) { f.timeout_ms = 999; }, std::string(kBadTimeout)},
    {"timeout 1000", [](ModelForm& f) { f.timeout_ms = 1000; }, Ids{"gpt-x"}},
    {"timeout 120000", [](ModelForm& f) { f.timeout_ms = 120000; }, Ids{"gpt-x"}},
    {"timeout 120001", [](ModelForm& f) { f.timeout_ms = 120001; }, std::string(kBadTimeout)},
    // Efforts and styles.
    {"effort on", [](ModelForm& f) { f.reasoning = {"high", "on"}; }, Ids{"gpt-x"}},
    {"effort High", [](ModelForm& f) { f.reasoning = {"High"}; }, std::string(kBadEffort)},
    {"effort off", [](ModelForm& f) { f.reasoning = {"off"}; }, std::string(kBadEffort)},
    {"switch under responses",
     [](ModelForm& f) {
       // This API type is itself accepted, so the refusal comes from pairing it with the "switch"
       // style.
       f.api = "responses";
       f.thinking = "switch";
     },
     std::string("这个接口用不了选的思考协议")},
    {"budget under anthropic",
     [](ModelForm& f) {
       f.api = "anthropic";
       f.thinking = "claude-budget";
     },
     Ids{"gpt-x"}},
    // Model ids.
    {"12 ids", [](ModelForm& f) { f.model_ids = numbered_ids(12); }, numbered_ids(12)},
    {"13 ids", [](ModelForm& f) { f.model_ids = numbered_ids(13); },
     std::string("一次最多添加 12 个模型 ID")},
    {"blanks dropped, 12 left",
     [](ModelForm& f) {
       f.model_ids = numbered_ids(12);
       // Makes 15 entries, with the blanks between m2 and m3. They pass only because blanks are
       // dropped before the limit of 12 is applied, and the rest keep their order.
       f.model_ids.insert(f.model_ids.begin() + 3, {"", "  ", "\n"});
     },
     numbered_ids(12)},
    {"only blanks", [](ModelForm& f) { f.model_ids = {" ", ""}; },
     std::string("至少填一个模型 ID")},
    {"ids trimmed, order kept", [](ModelForm& f) { f.model_ids = {" b ", "a\t"}; }, Ids{"b", "a"}},
    {"120 characters", [](ModelForm& f) { f.model_ids = {repeat("模", 120)}; },
     Ids{repeat("模", 120)}},
    {"121 characters", [](ModelForm& f) { f.model_ids = {repeat("模", 121)}; },
     std::string(kBadId)},
    {"inner space", [](ModelForm& f) { f.model_ids = {"a b"}; }, std::string(kBadId)},
    {"control character", [](ModelForm& f) { f.model_ids = {"a\x01" "b"}; }, std::string(kBadId)},
    {"C1 control character", [](ModelForm& f) { f.model_ids = {"a\xC2\x80" "b"}; },
     std::string(kBadId)},
    {"duplicate after trimming", [](ModelForm& f) { f.model_ids = {"a", " a "}; },
     std::string("模型 ID 有重复")},
    {"ids differing in case", [](ModelForm& f) { f.model_ids = {"a", "A"}; }, Ids{"a", "A"}},
    // The first broken rule wins.
    {"bad url and bad ids",
     [](ModelForm& f) {
       // Both fields break a rule, and the address message is expected, so the address has to be
       // checked before the ids.
       f.base_url = "x";
       f.model_ids = {};
     },
     std::string(kBadUrl)},
};

TEST(ModelValidate, Table) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    ModelForm form = good_form();
    row.change(form);
    const auto got = validate(form);
    if (const auto* ids = std::get_if<Ids>(&row.want)) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful result. A failed ASSERT leaves the test, and later rows do not run.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *ids);
    } else {
      ASSERT_FALSE(got);
      // The chain must hold exactly one entry, so a refusal that wraps a further cause fails even
      // if its own message is right.
      EXPECT_EQ(got.error().chain(), std::vector<std::string>{std::get<std::string>(row.want)});
      EXPECT_EQ(got.error().kind(), quarn_core::ErrorKind::invalid_input);
    }
  }
}

// A key typed into the wrong field still never comes back in a message.
TEST(ModelValidate, NoRefusalQuotesTheKey) {
  std::vector<std::function<void(ModelForm&)>> changes;
  for (const auto& row : kRows) changes.push_back(row.change);
  // The key stands where the host belongs, and in the next case its encoded form does.
  changes.push_back([](ModelForm& f) { f.base_url = std::string("https://") + kKey; });
  changes.push_back([](ModelForm& f) { f.base_url = std::string("http://") + kEncodedKey + "/"; });
  // Here the key takes the place of the scheme. The unsupported-scheme message names the scheme it
  // was given, as the ftp rows show, so this is a direct way for the key to be quoted.
  changes.push_back([](ModelForm& f) { f.base_url = std::string(kKey) + "://h"; });
  changes.push_back([](ModelForm& f) { f.model_ids = {kKey, kKey}; });
  // The key has 14 characters, so the name comes to 54 and exceeds the limit of 40.
  changes.push_back([](ModelForm& f) { f.name = kKey + repeat("x", 40); });
  for (const auto& change : changes) {
    ModelForm form = good_form();
    change(form);
    const auto got = validate(form);
    // Accepted forms carry no message to search. This test does not say which changes must be
    // refused; for the table's rows the first test does.
    if (got) continue;
    for (const auto& text : got.error().chain()) {
      // Three separate pieces are searched, the plain prefix, the raw Chinese part and its encoded
      // start, so quoting only part of the key is caught too.
      EXPECT_EQ(text.find("sk-test"), std::string::npos) << text;
      EXPECT_EQ(text.find("秘密"), std::string::npos) << text;
      EXPECT_EQ(text.find("%E7%A7%98"), std::string::npos) << text;
    }
  }
}

}  // namespace
