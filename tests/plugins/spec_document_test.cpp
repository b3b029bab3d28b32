// The plugin rules handed to authors: stable text, keys in byte order at
// every level, numbers and booleans as JSON values, the mended trial step, and
// an example manifest that passes validation as it stands.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/emitter.hpp"
#include "plugins/manifest/parse.hpp"
#include "plugins/manifest/validate.hpp"
#include "plugins/spec/spec.hpp"
#include "support/temp_dir.hpp"

namespace {

using quarn_core::json::Kind;
using quarn_core::json::Value;
using quarn_plugins::spec::spec;
using Strings = std::vector<std::string>;

// Builds the plugin rules with spec() and pins down what authors receive: the order of keys, the
// kinds of values, the wording of limits, and an example that passes the real parser and
// validator. Most checks walk down the document with at(), which returns a reference into it, so
// each test keeps the document in a local variable for as long as it uses the result. Texts and
// list lengths are compared literally, so a change to the rules has to be made here as well.
Strings keys(const Value& v) {
  Strings out;
  for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

// The value at a path of object keys; a test failure and null when missing.
const Value& at(const Value& root, const Strings& path) {
  // Static, because a reference to it is returned and has to outlive the call.
  static const Value kNull;
  const Value* v = &root;
  for (const auto& key : path) {
    const auto* o = v->if_object();
    // A value on the way that is not an object counts as a missing key, so a wrong shape is
    // reported by name and does not throw.
    v = o ? o->find(key) : nullptr;
    if (!v) {
      ADD_FAILURE() << "missing " << key;
      return kNull;
    }
  }
  return *v;
}

TEST(SpecDocument, StableButForTheVersion) {
  const std::string a = quarn_core::json::to_pretty(spec("1.4.0"));
  EXPECT_EQ(a, quarn_core::json::to_pretty(spec("1.4.0")));

  Value other = spec("2.0.0-rc.1");
  EXPECT_EQ(at(other, {"app_version"}).as_string(), "2.0.0-rc.1");
  // Putting the first version back must give the same text again, which shows that the version
  // appears in app_version and nowhere else.
  other.as_object().insert_or_assign("app_version", "1.4.0");
  EXPECT_EQ(quarn_core::json::to_pretty(other), a);
}

TEST(SpecDocument, KeysInByteOrderEverywhere) {
  const Value doc = spec("1.0.0");
  // The list is compared in the order the object yields its keys, so a key that is added, dropped
  // or moved fails here.
  EXPECT_EQ(keys(doc), (Strings{"app_version", "batch", "data_api", "example_manifest",
                                "extension_points", "layout", "manifest_fields", "registry",
                                "runtime", "safety", "summary", "ui_bridge", "workflow"}));
  const Strings env = keys(at(doc, {"runtime", "env"}));
  ASSERT_EQ(env.size(), 6u);
  EXPECT_EQ(env.front(), "QUARN_API_BASE");
  EXPECT_EQ(env.back(), "QUARN_PLUGIN_STATE");

  // The written text follows the same order at every depth.
  const std::string text = quarn_core::json::to_pretty(doc);
  // The compact form has no white space, so its opening can be compared exactly; the pretty form
  // is only searched for positions.
  const std::string compact = quarn_core::json::to_compact(doc);
  EXPECT_TRUE(compact.starts_with(R"({"app_version":"1.0.0","batch":)")) << compact.substr(0, 60);
  EXPECT_LT(text.find("\"QUARN_API_BASE\""), text.find("\"QUARN_APP_VERSION\""));
  EXPECT_LT(text.find("\"QUARN_PLUGIN_ID\""), text.find("\"QUARN_PLUGIN_STATE\""));
}

TEST(SpecDocument, NumbersBooleansAndCounts) {
  const Value doc = spec("1.0.0");
  const Value& entry = at(doc, {"registry", "index_json", "plugins"}).as_array().at(0);
  struct Row {
    // A reference into doc, which therefore has to outlive the rows.
    const Value& value;
    Kind kind;
    const char* text;
  };
  const Row rows[] = {
      {at(doc, {"runtime", "timeout_sec"}), Kind::u64, "10"},
      {at(doc, {"runtime", "output_cap_bytes"}), Kind::u64, "1048576"},
      {at(doc, {"registry", "index_json", "schema"}), Kind::u64, "1"},
      {at(entry, {"size"}), Kind::u64, "12345"},
      {at(entry, {"has_ui"}), Kind::boolean, "false"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.value.kind(), r.kind) << r.text;
    // A number stored as a string would be written with quotes, so the text 10 also rules out
    // "10".
    EXPECT_EQ(quarn_core::json::to_compact(r.value), r.text);
  }
  // Only the lengths are fixed here; adding a rule or a step means raising its count.
  EXPECT_EQ(at(doc, {"safety"}).as_array().size(), 5u);
  EXPECT_EQ(at(doc, {"workflow"}).as_array().size(), 7u);
  EXPECT_EQ(at(doc, {"registry", "rules"}).as_array().size(), 4u);
  EXPECT_EQ(keys(at(doc, {"layout"})).size(), 6u);
}

// The limits in the texts are the ones validation applies.
TEST(SpecDocument, TextsCarryTheLimitsAndTheTrialConsent) {
  const Value doc = spec("1.0.0");
  EXPECT_EQ(at(doc, {"manifest_fields", "id"}).as_string(),
            "必填。小写字母开头，只用小写字母、数字、短横线，2–24 字符，不能以 quarn "
            "开头。装好后目录名就是它。");
  EXPECT_EQ(
      at(doc, {"manifest_fields", "tools"}).as_string(),
      "程序提供的 MCP 工具名列表（tools 扩展点）。小写字母开头，只用小写字母、数字、单个下划线，"
      "2–30 字符。程序 tools/list 报上来但这里没写的工具会被隐藏。");
  EXPECT_TRUE(at(doc, {"manifest_fields", "provides.ask"})
                  .as_string()
                  .starts_with("快捷问场景（ask 扩展点），最多 6 个：[{title ≤16 字"));
  EXPECT_TRUE(
      at(doc, {"manifest_fields", "data_access"})
          .as_string()
          .starts_with(
              "可选。申请只读读本体数据：history / alarms / tags / oee。装前预览里给人确认；"));
  EXPECT_TRUE(at(doc, {"summary"}).as_string().ends_with("说明书多写、写错字段一律拒装。"));
  // Trying a plugin runs its program here: the assistant asks first.
  EXPECT_EQ(at(doc, {"workflow"}).as_array().at(3).as_string(),
            "4. quarn_plugin_try 隔离试跑：握手、列工具、调一次样例。看 stderr_tail "
            "排错。会在这台电脑上运行插件程序，先征得用户同意。");
}

TEST(SpecDocument, ExampleManifestValidatesClean) {
  const Value doc = spec("0.2.0");
  // The example goes through its printed text and is parsed again, so what gets tested is what an
  // author would copy.
  const auto parsed = quarn_plugins::manifest::parse_manifest(
      quarn_core::json::to_pretty(at(doc, {"example_manifest"})));
  // Has to stop the test on failure, since parsed is dereferenced below.
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_TRUE(parsed->compat == std::nullopt);  // read in our own form
  halvane_test::TempDir tmp;
  // Validation is given a folder as well as the manifest, so the skill file is created before it
  // runs. The name in its header is the same as that of its folder.
  tmp.write("plugin/skills/alarm-daily-report/SKILL.md",
            "---\nname: alarm-daily-report\ndescription: 生成当天的报警日报\n---\n");
  // The version is the one passed to spec() above, so the example is judged by the same release
  // that it was written for.
  const auto report =
      quarn_plugins::manifest::validate_manifest(*parsed, tmp.root() / "plugin", "0.2.0");
  EXPECT_EQ(report.errors, Strings{});
  // Warnings must be empty too; comparing whole lists prints the unexpected entries when this
  // fails.
  EXPECT_EQ(report.warnings, Strings{});
}

}  // namespace
