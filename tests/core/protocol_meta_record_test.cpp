// The written form of protocol descriptions: which keys are always shown,
// which only when set or not empty, and in what order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/channel/builtin_meta.hpp"
#include "core/channel/protocol.hpp"
#include "core/json/value.hpp"
#include "core/record/record.hpp"

namespace {

namespace json = quarn_core::json;
namespace record = quarn_core::record;
using namespace quarn_core::channel;
using quarn_core::tag_table::DataType;

TEST(ProtocolMetaRecord, ParameterKeysAppearOnlyWhenTheyHoldSomething) {
  // Only key and label are set. The type and the required flag are written from their defaults,
  // while default, values, min, max and hint stay out until they hold something.
  ProtocolParamSpec bare;
  bare.key = "host";
  bare.label = "主机";

  ProtocolParamSpec full;
  full.key = "mode";
  full.label = "模式";
  // The underscore is there because `enum` is a C++ keyword; the written word is plain `enum`. The
  // same goes for int_ and bool_ below.
  full.type = ParamKind::enum_;
  full.required = true;
  full.default_value = json::Value(std::string("rtu"));
  full.values = {"rtu", "tcp"};
  full.min = -5;
  full.max = 65535;
  full.hint = "选择";

  // A copy, so its row repeats the host key and label and differs from the bare one just in the
  // type and the default.
  ProtocolParamSpec null_default = bare;
  null_default.type = ParamKind::int_;
  null_default.default_value = json::Value(nullptr);

  struct Row {
    const char* name;
    ProtocolParamSpec spec;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"bare", bare, R"({"key":"host","label":"主机","type":"string","required":false})"},
      {"full", full,
       R"({"key":"mode","label":"模式","type":"enum","required":true,"default":"rtu",)"
       R"("values":["rtu","tcp"],"min":-5,"max":65535,"hint":"选择"})"},
      // A default that is JSON null is still a default.
      {"null default", null_default,
       R"({"key":"host","label":"主机","type":"int","required":false,"default":null})"},
  };
  for (const auto& row : rows) EXPECT_EQ(record::to_compact(row.spec), row.text) << row.name;
}

TEST(ProtocolMetaRecord, AddressRuleAndAreasLeaveOutWhatIsUnset) {
  // An area always shows allow_bit, even when false. Its types, offsets and highest bit are left
  // out while unset.
  AddressAreaSpec bare_area;
  bare_area.code = "DB";
  bare_area.label = "数据块";

  AddressAreaSpec full_area;
  full_area.code = "M";
  full_area.label = "位存储";
  full_area.allowed_types = {DataType::bool_, DataType::int_};
  // Zero is a set value and must be written: what counts is whether the member holds something,
  // not whether it is non-zero.
  full_area.min_offset = 0;
  full_area.max_offset = 8191;
  full_area.allow_bit = true;
  full_area.max_bit = 7;

  AddressRuleSpec rule;
  // The C++ literal holds one backslash before the d. JSON escapes it, so the expected raw string
  // shows two.
  rule.pattern = "^[A-Z]+\\d+$";
  rule.hint = "如 M10.1";
  // The areas keep the order given here, the full one first.
  rule.areas = {full_area, bare_area};
  // Given as int then float but written as float then int: the steps come out sorted by key,
  // unlike the areas.
  rule.step_by_type = {{"int", 2}, {"float", 4}};
  rule.required = true;

  // Holds finished text, not a record, because the rows mix two types, areas and rules.
  struct Row {
    const char* name;
    std::string written;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"bare area", record::to_compact(bare_area),
       R"({"code":"DB","label":"数据块","allow_bit":false})"},
      {"full area", record::to_compact(full_area),
       R"({"code":"M","label":"位存储","allowed_types":["bool","int"],"min_offset":0,)"
       R"("max_offset":8191,"allow_bit":true,"max_bit":7})"},
      {"empty rule", record::to_compact(AddressRuleSpec{}),
       R"({"pattern":"","hint":"","required":false})"},
      {"full rule", record::to_compact(rule),
       R"({"pattern":"^[A-Z]+\\d+$","hint":"如 M10.1","areas":[)"
       R"({"code":"M","label":"位存储","allowed_types":["bool","int"],"min_offset":0,)"
       R"("max_offset":8191,"allow_bit":true,"max_bit":7},)"
       R"({"code":"DB","label":"数据块","allow_bit":false}],)"
       R"("step_by_type":{"float":4,"int":2},"required":true})"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.written, row.text) << row.name;
}

TEST(ProtocolMetaRecord, DescriptionsShowEmptyListsAndANullAddressRule) {
  // Nothing but the protocol is set, yet every key is written: empty strings, empty lists, a null
  // rule and a false flag. An area's empty type list, by contrast, is left out.
  ProtocolMeta bare;
  bare.protocol = "x";

  struct Row {
    const char* name;
    ProtocolMeta meta;
    std::string text;
  };
  // Both built-in descriptions carry an address rule with an empty pattern, and that is written as
  // an object, not as null; its areas and steps are empty and so left out. The texts are compared
  // in full, so rewording a built-in label, hint or description means changing its row too.
  const std::vector<Row> rows = {
      {"bare", bare,
       R"({"protocol":"x","display_name":"","description":"","conn_params":[],"data_types":[],)"
       R"("address_rule":null,"supports_browse":false})"},
      {"simulator", builtin_sim_meta(),
       R"({"protocol":"sim","display_name":"内置工业仿真","description":)"
       R"("无需外部设备即可按工艺物理规律生成实时值与趋势，适合建模演示与离线演练。",)"
       R"("conn_params":[],"data_types":["float","int","bool","string"],"address_rule":)"
       R"({"pattern":"","hint":"内置仿真模式按点位名称自动生成仿真数据，地址可留空。",)"
       R"("required":false},"supports_browse":false})"},
      {"gateway", builtin_ulto_meta(),
       R"({"protocol":"ulto","display_name":"ULTO 采集网关（只读）","description":)"
       R"("通过标准 HTTP 只读接口接入现场 ULTO 采集网关，支持探活与点位清单浏览。",)"
       R"("conn_params":[{"key":"base_url","label":"ULTO 地址","type":"string","required":true,)"
       R"("default":"http://192.168.1.100:6700","hint":"例如 http://192.168.1.100:6700"}],)"
       R"("data_types":["float","int","bool","string"],"address_rule":)"
       R"({"pattern":"","hint":"ULTO 默认按点位变量名直读，地址字段用于记录 PLC 寄存器备忘（可选）。",)"
       R"("required":false},"supports_browse":true})"},
  };
  for (const auto& row : rows) EXPECT_EQ(record::to_compact(row.meta), row.text) << row.name;
}

// The channel catalogue's text shows a missing address rule as null; tool
// results and manifest views, written as values, leave the key out.
TEST(ProtocolMetaRecord, MissingAddressRuleIsNullInTextAndLeftOutOfValues) {
  // The address rule is left unset, and the same record then goes through both writers. Readers of
  // the value form must therefore treat a missing key as they would the null in the text.
  ProtocolMeta meta;
  meta.protocol = "m";
  EXPECT_NE(record::to_compact(meta).find(R"("address_rule":null)"), std::string::npos);
  EXPECT_FALSE(record::to_value(meta).as_object().contains("address_rule"));
}

}  // namespace
