// The reference catalogue as assistants read it: stable text, keys in byte
// order, the vocabularies drawn from the tables the rest of the program uses,
// and the guidance texts copied character for character.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/catalog/catalog.hpp"
#include "core/json/emitter.hpp"
#include "design/reference/reference.hpp"
#include "design/topology/tables.hpp"

namespace {

using quarn_core::json::Array;
using quarn_core::json::Object;
using quarn_core::json::Value;

// Keys come out in the object's own iteration order and are not sorted here, so comparing them
// with a literal list checks the order as well as the names.
std::vector<std::string> keys_of(const Object& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o) out.push_back(k);
  return out;
}

// The value must hold an array of strings. Its order is kept, so front, back and index checks
// speak of positions in the catalogue.
std::vector<std::string> strings_of(const Value& v) {
  std::vector<std::string> out;
  for (const auto& s : v.as_array()) out.push_back(s.as_string());
  return out;
}

// GoogleTest makes a new fixture for each test, so each test reads a freshly built catalogue.
// section and list use the result of find at once, so the key must be present and of the matching
// type.
class ReferenceCatalog : public ::testing::Test {
 protected:
  // doc has to stay declared before top: members are initialised in declaration order, and top is
  // a reference into doc.
  const Value doc = quarn_design::reference::reference_catalog();
  const Object& top = doc.as_object();
  const Object& section(std::string_view key) { return top.find(key)->as_object(); }
  const Array& list(std::string_view key) { return top.find(key)->as_array(); }
};

TEST_F(ReferenceCatalog, StableTextWithKeysInByteOrder) {
  const std::string text = quarn_core::json::to_pretty(doc);
  // A second build must print the same text, which catches output that depends on state left by an
  // earlier call.
  EXPECT_EQ(quarn_core::json::to_pretty(quarn_design::reference::reference_catalog()), text);
  // The prefix also fixes the two-space indent. On failure the first 80 bytes are shown instead of
  // the whole text.
  EXPECT_TRUE(text.starts_with("{\n  \"archetypes\": {\n    \"assembly\": ")) << text.substr(0, 80);
  // The list is complete, so a new section has to be added here at its sorted place:
  // read_only_policy precedes recommended_workflow because a sorts before c.
  EXPECT_EQ(keys_of(top),
            (std::vector<std::string>{"archetypes", "dimension_rules", "hmi_principles",
                                      "industry_patterns", "link_kinds", "media",
                                      "read_only_policy", "recommended_workflow", "schema",
                                      "statuses", "topology_rules", "unit_kinds"}));
  const auto kinds = keys_of(section("unit_kinds"));
  // Fatal on a mismatch, because begin() + 3 below would run past the end of a shorter list.
  ASSERT_EQ(kinds.size(), 22u);
  EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 3),
            (std::vector<std::string>{"boiler", "breaker", "cabinet"}));
  EXPECT_EQ(keys_of(section("media")).front(), "air");
  EXPECT_EQ(keys_of(section("media").find("air")->as_object()),
            (std::vector<std::string>{"color", "label"}));
  EXPECT_EQ(keys_of(list("dimension_rules").front().as_object()),
            (std::vector<std::string>{"allowed_units", "dimension", "keywords"}));
  EXPECT_EQ(keys_of(list("industry_patterns").front().as_object()),
            (std::vector<std::string>{"archetype", "flow", "industry", "key_metrics",
                                      "must_clarify", "process"}));
  EXPECT_EQ(keys_of(section("statuses")),
            (std::vector<std::string>{"electrical_status", "process_phase", "product_verdict",
                                      "run_status"}));
  EXPECT_EQ(section("link_kinds").size(), 5u);
  EXPECT_EQ(top.find("schema")->as_string(), "halvane/screen-v1");
}

TEST_F(ReferenceCatalog, VocabulariesComeFromTheSharedTables) {
  const Object& archetypes = section("archetypes");
  // Equal sizes together with a lookup of every table word rule out extra entries as well as
  // missing ones.
  ASSERT_EQ(archetypes.size(), quarn_core::catalog::kArchetypes.size());
  for (const auto& a : quarn_core::catalog::kArchetypes)
    EXPECT_EQ(archetypes.find(a.word)->as_string(), quarn_core::catalog::archetype_desc(a.word));
  const Object& media = section("media");
  ASSERT_EQ(media.size(), quarn_core::catalog::kMedia.size());
  for (const auto& m : quarn_core::catalog::kMedia) {
    const Object& row = media.find(m.word)->as_object();
    EXPECT_EQ(row.find("color")->as_string(), quarn_core::catalog::medium_color(m.word));
    EXPECT_EQ(row.find("label")->as_string(), m.display_name);
  }
  const Array& rules = list("dimension_rules");
  ASSERT_EQ(rules.size(), quarn_design::topology::kDimensionRules.size());
  // Rules are matched by index, since the order of an array is part of the text. The size check
  // above keeps kDimensionRules[i] in range.
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const auto& want = quarn_design::topology::kDimensionRules[i];
    const Object& row = rules[i].as_object();
    EXPECT_EQ(row.find("dimension")->as_string(), want.dimension);
    EXPECT_EQ(strings_of(*row.find("keywords")),
              std::vector<std::string>(want.keywords.begin(), want.keywords.end()));
    EXPECT_EQ(strings_of(*row.find("allowed_units")),
              std::vector<std::string>(want.allowed_units.begin(), want.allowed_units.end()));
  }
  // The index ties pH to the 34th rule, so inserting or removing a rule before it means changing
  // the number here.
  const Object& ph = rules[33].as_object();
  EXPECT_EQ(ph.find("dimension")->as_string(), "pH");
  EXPECT_EQ(strings_of(*ph.find("allowed_units")).back(), "");
  EXPECT_EQ(section("unit_kinds").find("cnc")->as_string(), "数控机床（CNC）");
  EXPECT_EQ(section("statuses").find("run_status")->as_object().find("changeover")->as_string(),
            "换模 / 换型");
  // Unlike run_status, which maps fixed words to labels, this entry is a single sentence, since
  // phases are free words with no list to look up.
  EXPECT_EQ(section("statuses").find("process_phase")->as_string(),
            "自由中文词，如「保温」「反洗」「压射」「换模」");
}

TEST_F(ReferenceCatalog, GuidanceTextsInTheirOrder) {
  const auto principles = strings_of(*top.find("hmi_principles"));
  ASSERT_EQ(principles.size(), 4u);
  EXPECT_TRUE(principles.front().starts_with("反大屏拼盘与反科普插画："));
  // The curly quotes are part of the copied text; straight ones would not match.
  EXPECT_NE(principles.front().find("“QUARN 监控电脑”"), std::string::npos);
  EXPECT_TRUE(principles.back().starts_with("三一致性自检："));

  const auto rules = strings_of(*top.find("topology_rules"));
  ASSERT_EQ(rules.size(), 8u);
  EXPECT_EQ(rules.front(),
            "T1 独立机群不连物流：fleet 画法或分区中，设备间不得存在 material/product/web 连接");
  EXPECT_TRUE(rules.back().starts_with("T8 控制安全边界："));

  const Array& patterns = list("industry_patterns");
  // Fatal on a mismatch, because the checks below index as far as 15.
  ASSERT_EQ(patterns.size(), 18u);
  EXPECT_EQ(patterns.front().as_object().find("process")->as_string(), "锂电极片制备");
  EXPECT_EQ(patterns.back().as_object().find("process")->as_string(), "木材窑式干燥");
  // A pattern may only name an archetype that the catalogue itself describes. The process name is
  // printed to identify the failing row.
  for (const auto& p : patterns) {
    const Object& row = p.as_object();
    EXPECT_TRUE(section("archetypes").contains(row.find("archetype")->as_string()))
        << row.find("process")->as_string();
    EXPECT_FALSE(row.find("key_metrics")->as_array().empty());
  }
  EXPECT_EQ(strings_of(*patterns[15].as_object().find("key_metrics")).back(), "瓶/h");
  EXPECT_EQ(strings_of(*patterns[4].as_object().find("key_metrics")).size(), 4u);

  const auto steps = strings_of(*top.find("recommended_workflow"));
  ASSERT_EQ(steps.size(), 6u);
  // Adjacent literals join without a break, so this is one line of text. A step's printed number
  // is its index plus one: steps[2] opens with 3 and steps[4] with 5.
  EXPECT_EQ(steps[0],
            "1. 需求模糊时先对照 industry_patterns，聚焦澄清 1–3 "
            "个工艺分支或页面层级问题（如电芯形态、厂务分层、N用M备台数），不凭空编造设备串接关系");
  EXPECT_EQ(steps[2],
            "3. 生成 screen.json 后先调 quarn_check（或 quarn_plan_change）确保 T1–T8 "
            "与几何碰撞全部通过");
  EXPECT_EQ(steps[4],
            "5. 后续局部修改统一走 quarn_patch_screen；点表改名/删除或高影响修改走 "
            "quarn_plan_change -> 用户确认 -> quarn_apply_plan");
}

}  // namespace
