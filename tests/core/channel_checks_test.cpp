/*
 * Checks the validation of tag addresses and connection parameters against protocol descriptions,
 * and the two built-in descriptions. Address checks return a single message or nothing, while
 * parameter checks return a list with all failures. The helpers build small made-up protocols
 * whose areas and parameters between them reach the different checks, and the tables compare the
 * complete message texts.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/channel/builtin_meta.hpp"
#include "core/channel/checks.hpp"
#include "core/channel/example_address.hpp"
#include "core/json/reader.hpp"
#include "support/text_cases.hpp"

namespace {

using namespace quarn_core::channel;
using quarn_core::json::Value;
using quarn_core::tag_table::DataType;

constexpr DataType kBool = DataType::bool_;
constexpr DataType kInt = DataType::int_;
constexpr DataType kFloat = DataType::float_;
constexpr DataType kString = DataType::string;

using halvane_test::parsed;

// With no types given, the area sets no type limit of its own; the protocol's list still applies.
// Bounds and bit access stay off until the caller sets them.
AddressAreaSpec area(std::string code, std::string label, std::vector<DataType> types = {}) {
  AddressAreaSpec a;
  a.code = std::move(code);
  a.label = std::move(label);
  a.allowed_types = std::move(types);
  return a;
}

// A PLC-like protocol: D (bits up to 15, upper bound only), DB (bool only,
// lower bound only), M (no bounds, no bits) and two areas sharing the code X.
ProtocolMeta plc_meta() {
  AddressAreaSpec d = area("D", "数据寄存器", {kBool, kInt, kFloat});
  d.max_offset = 9999;
  d.allow_bit = true;
  d.max_bit = 15;
  // DB begins with the code D, so the longest matching code must win: DB12 is offset 12 in this
  // area, whereas under D it would leave B12, which is no number.
  AddressAreaSpec db = area("DB", "数据块", {kBool});
  db.min_offset = 1;
  db.allow_bit = true;
  // The two areas differ in bit access, which makes the choice visible: X1.0 is refused, so the
  // first one was taken.
  AddressAreaSpec x1 = area("X", "X一");
  AddressAreaSpec x2 = area("X", "X二");
  x2.allow_bit = true;

  AddressRuleSpec rule;
  rule.required = true;
  rule.hint = "如 D100、DB1.2";
  // The labels in the message for a foreign address follow this order.
  rule.areas = {d, db, area("M", "中间继电器"), x1, x2};

  ProtocolMeta meta;
  meta.protocol = "plc";
  meta.display_name = "示例 PLC";
  meta.data_types = {kBool, kInt, kFloat};
  meta.address_rule = rule;
  return meta;
}

// An empty message means that the address is accepted.
struct AddressRow {
  DataType type;
  std::string address;
  std::optional<std::string> message;
};

// Brackets around the address keep leading and trailing white space visible when a row fails.
void check_rows(const ProtocolMeta& meta, const std::vector<AddressRow>& rows) {
  for (const auto& r : rows) {
    EXPECT_EQ(validate_tag_address(meta, r.address, r.type), r.message)
        << "address [" << r.address << "] type " << static_cast<int>(r.type);
  }
}

TEST(ValidateTagAddress, EachStepWithItsMessage) {
  // Twenty ones still fit in 64 bits. The row that uses them adds another, and 21 digits exceed
  // the largest value, 18446744073709551615.
  const std::string d21(20, '1');
  // D100.016 shows the course: area D, offset 100 within 9999, bit text 016 read as 16, which is
  // over 15 and is printed without its zero. Bit numbers above 255 get the range message before
  // the area's limit is compared, as with 300. M has no bounds, so abc passes as its offset.
  check_rows(
      plc_meta(),
      {
          // 1: the protocol's data types
          {kString, "D100", "协议「示例 PLC」不支持数据类型「string」"},
          // 3: required address, trimmed first
          {kBool, "", "协议「示例 PLC」要求填写协议地址（格式：如 D100、DB1.2）"},
          {kBool, " \u3000", "协议「示例 PLC」要求填写协议地址（格式：如 D100、DB1.2）"},
          // 4: inner white space; outer is trimmed
          {kBool, "D 100", "协议地址「D 100」不能包含空格或换行"},
          {kBool, "D1\u3000", std::nullopt},
          {kBool, " D100 ", std::nullopt},
          {kBool, "D10\n0", "协议地址「D10\n0」不能包含空格或换行"},
          // 6: area by longest code, byte-exact
          {kBool, "Y1",
           "地址「Y1」不属于协议「示例 PLC」的合法数据区（允许：数据寄存器 / 数据块 / 中间继电器 / "
           "X一 / X二；如 D100、DB1.2）"},
          {kBool, "d100",
           "地址「d100」不属于协议「示例 PLC」的合法数据区（允许：数据寄存器 / 数据块 / 中间继电器 "
           "/ X一 / X二；如 D100、DB1.2）"},
          {kBool, "DB12", std::nullopt},
          {kInt, "D12", std::nullopt},
          // 7: the area's data types
          {kInt, "DB12", "数据区「数据块」不支持数据类型「int」（仅支持：bool）"},
          // 8: nothing after the code
          {kBool, "D", "地址「D」缺少偏移量（如 D100、DB1.2）"},
          {kBool, "M", "地址「M」缺少偏移量（如 D100、DB1.2）"},
          // 10: offset only where the area is bounded
          {kBool, "Dx1", "地址「Dx1」的偏移量「x1」须为纯数字（如 D100、DB1.2）"},
          {kBool, "D+1", "地址「D+1」的偏移量「+1」须为纯数字（如 D100、DB1.2）"},
          {kBool, "D.1", "地址「D.1」的偏移量「」须为纯数字（如 D100、DB1.2）"},
          {kBool, "Mabc", std::nullopt},
          {kBool, "D" + d21 + "1", "地址「D" + d21 + "1」的偏移量超出数字范围"},
          {kBool, "D18446744073709551616", "地址「D18446744073709551616」的偏移量超出数字范围"},
          {kBool, "D18446744073709551615",
           "地址「D18446744073709551615」偏移量 18446744073709551615 大于区域「数据寄存器」上限 "
           "9999"},
          {kBool, "D10000", "地址「D10000」偏移量 10000 大于区域「数据寄存器」上限 9999"},
          {kBool, "D010000", "地址「D010000」偏移量 10000 大于区域「数据寄存器」上限 9999"},
          {kBool, "D9999", std::nullopt},
          {kBool, "DB0", "地址「DB0」偏移量 0 小于区域「数据块」下限 1"},
          {kBool, "DB99999999", std::nullopt},
          // 11: bit part, checked even where the offset is not
          {kBool, "D100.3", std::nullopt},
          {kBool, "D100.015", std::nullopt},
          {kFloat, "D100.3", "带位偏移的地址「D100.3」仅可用于布尔（bool）类型，当前为「float」"},
          {kBool, "D100.16", "地址「D100.16」的位偏移 .16 超过上限 .15"},
          {kBool, "D100.016", "地址「D100.016」的位偏移 .16 超过上限 .15"},
          {kBool, "D100.", "地址「D100.」的位偏移「.」须为数字"},
          {kBool, "D100.3.1", "地址「D100.3.1」的位偏移「.3.1」须为数字"},
          {kBool, "D100.300", "地址「D100.300」的位偏移超出范围"},
          {kBool, "DB1.255", std::nullopt},
          {kBool, "DB1.256", "地址「DB1.256」的位偏移超出范围"},
          {kBool, "M1.2", "数据区「中间继电器」不支持位偏移「.2」"},
          {kBool, "Mabc.", "数据区「中间继电器」不支持位偏移「.」"},
          // equal codes: the earlier area wins
          {kBool, "X1.0", "数据区「X一」不支持位偏移「.0」"},
      });
}

TEST(ValidateTagAddress, RuleVariants) {
  // The blocks change one description step by step and build on each other, so their order
  // matters. An empty hint drops the bracketed format note from the message.
  ProtocolMeta meta = plc_meta();
  meta.address_rule->hint.clear();
  check_rows(meta, {{kBool, "", "协议「示例 PLC」要求填写协议地址"}});

  // A blank address is now accepted, but white space inside one is still refused.
  meta.address_rule->required = false;
  check_rows(meta,
             {{kBool, "  ", std::nullopt}, {kBool, "a b", "协议地址「a b」不能包含空格或换行"}});

  meta.address_rule->areas.clear();
  check_rows(meta, {{kBool, "anything.at.all", std::nullopt}});

  // Without a rule even inner white space passes; the data type check remains until its list is
  // emptied below.
  meta.address_rule.reset();
  check_rows(meta, {{kBool, "a b", std::nullopt},
                    {kString, "", "协议「示例 PLC」不支持数据类型「string」"}});

  meta.data_types.clear();
  check_rows(meta, {{kString, "", std::nullopt}});
}

TEST(ValidateTagAddress, EmptyCodeMatchesEverythingButLosesToLongerCodes) {
  // The empty code leaves the whole text as the offset, so Q1 is refused as not numeric and 200 as
  // over 100. V5x goes to the longer code V, whose area has no bounds and takes 5x. The protocol
  // lists no data types, so int passes.
  AddressAreaSpec any = area("", "任意");
  any.max_offset = 100;
  AddressRuleSpec rule;
  rule.hint = "数字或 V 区";
  rule.areas = {any, area("V", "V区")};
  ProtocolMeta meta;
  meta.display_name = "P";
  meta.address_rule = rule;
  check_rows(meta, {
                       {kInt, "V5x", std::nullopt},
                       {kInt, "100", std::nullopt},
                       {kInt, "200", "地址「200」偏移量 200 大于区域「任意」上限 100"},
                       {kInt, "Q1", "地址「Q1」的偏移量「Q1」须为纯数字（数字或 V 区）"},
                   });
}

TEST(BuiltinMeta, DescriptionsAndTheirRules) {
  const ProtocolMeta sim = builtin_sim_meta();
  EXPECT_EQ(sim.protocol, "sim");
  EXPECT_EQ(sim.display_name, "内置工业仿真");
  EXPECT_EQ(sim.description,
            "无需外部设备即可按工艺物理规律生成实时值与趋势，适合建模演示与离线演练。");
  EXPECT_TRUE(sim.conn_params.empty());
  EXPECT_FALSE(sim.supports_browse);
  // The rule is optional, and the next line dereferences it.
  ASSERT_TRUE(sim.address_rule);
  EXPECT_EQ(sim.address_rule->hint, "内置仿真模式按点位名称自动生成仿真数据，地址可留空。");

  const ProtocolMeta ulto = builtin_ulto_meta();
  EXPECT_EQ(ulto.protocol, "ulto");
  EXPECT_EQ(ulto.display_name, "ULTO 采集网关（只读）");
  EXPECT_EQ(ulto.description,
            "通过标准 HTTP 只读接口接入现场 ULTO 采集网关，支持探活与点位清单浏览。");
  EXPECT_TRUE(ulto.supports_browse);
  ASSERT_TRUE(ulto.address_rule);
  EXPECT_EQ(ulto.address_rule->hint,
            "ULTO 默认按点位变量名直读，地址字段用于记录 PLC 寄存器备忘（可选）。");
  // Guards the access to the first parameter below.
  ASSERT_EQ(ulto.conn_params.size(), 1u);
  const ProtocolParamSpec& p = ulto.conn_params[0];
  EXPECT_EQ(p.key, "base_url");
  EXPECT_EQ(p.label, "ULTO 地址");
  EXPECT_EQ(p.type, ParamKind::string);
  EXPECT_TRUE(p.required);
  EXPECT_EQ(p.default_value, Value(std::string(kExampleGatewayAddress)));
  EXPECT_EQ(p.hint, "例如 " + std::string(kExampleGatewayAddress));
  EXPECT_TRUE(p.values.empty() && !p.min && !p.max);
  EXPECT_TRUE(kExampleGatewayAddress.starts_with("http://192.168.") &&
              kExampleGatewayAddress.ends_with(":6700"));

  // Both descriptions make the address a free note: it may be empty and belongs to no area, so
  // DB1.2 passes for all four types, even with spaces around it. White space inside it is still an
  // error.
  for (const ProtocolMeta& meta : {sim, ulto}) {
    const AddressRuleSpec& rule = *meta.address_rule;
    EXPECT_FALSE(rule.required);
    EXPECT_TRUE(rule.pattern.empty() && rule.areas.empty() && rule.step_by_type.empty());
    EXPECT_EQ(meta.data_types, (std::vector<DataType>{kFloat, kInt, kBool, kString}));
    for (DataType t : meta.data_types) {
      EXPECT_EQ(validate_tag_address(meta, "", t), std::nullopt);
      EXPECT_EQ(validate_tag_address(meta, " DB1.2 ", t), std::nullopt);
      EXPECT_EQ(validate_tag_address(meta, "DB1 .2", t), "协议地址「DB1 .2」不能包含空格或换行");
    }
  }
  // A value of blanks counts as missing for a required parameter.
  EXPECT_EQ(validate_channel_params(ulto, parsed(R"({"base_url":"   "})")),
            std::vector<std::string>{"缺少必填连接参数「ULTO 地址」(base_url)"});
}

ProtocolParamSpec param(std::string key, std::string label, ParamKind type, bool required) {
  ProtocolParamSpec p;
  p.key = std::move(key);
  p.label = std::move(label);
  p.type = type;
  p.required = required;
  return p;
}

// Describes seven parameters, two of them required. The lower bound of range lies above its upper
// one, so the value 7 breaks both and shows that the two are reported separately. An enum without
// options, such as mode, takes any string.
ProtocolMeta device_meta() {
  ProtocolParamSpec port = param("port", "端口", ParamKind::int_, true);
  port.min = 1;
  port.max = 65535;
  ProtocolParamSpec range = param("range", "范围", ParamKind::int_, false);
  range.min = 10;
  range.max = 5;
  ProtocolParamSpec endian = param("endian", "字节序", ParamKind::enum_, false);
  endian.values = {"big", "little"};
  ProtocolMeta meta;
  meta.display_name = "设备";
  meta.conn_params = {port,
                      param("host", "主机", ParamKind::string, true),
                      range,
                      endian,
                      param("mode", "模式", ParamKind::enum_, false),
                      param("tls", "加密", ParamKind::bool_, false),
                      param("note", "备注", ParamKind::string, false)};
  return meta;
}

TEST(ValidateChannelParams, EveryFailureInParameterOrder) {
  struct Row {
    std::string params;
    std::vector<std::string> messages;
  };
  const std::string ok = R"("port":502,"host":"plc")";
  const std::vector<std::string> both_missing{"缺少必填连接参数「端口」(port)",
                                              "缺少必填连接参数「主机」(host)"};
  // An integer parameter wants a JSON integer: 502.0 and 5e2 are refused although they are whole.
  // 9223372036854775808 is one more than a signed 64-bit integer holds and counts as no integer,
  // while -9223372036854775808 just fits and fails the lower bound instead. Null is the same as
  // absent, an error for required parameters alone. Input that is not an object reports both
  // required ones missing.
  const Row rows[] = {
      {"{" + ok + "}", {}},
      {R"({"port":"502","host":"plc"})", {"参数「端口」(port) 应为整数"}},
      {R"({"port":502.0,"host":"plc"})", {"参数「端口」(port) 应为整数"}},
      {R"({"port":5e2,"host":"plc"})", {"参数「端口」(port) 应为整数"}},
      {R"({"port":9223372036854775808,"host":"plc"})", {"参数「端口」(port) 应为整数"}},
      {R"({"port":null,"host":"plc"})", {"缺少必填连接参数「端口」(port)"}},
      {R"({"port":0,"host":"plc"})", {"参数「端口」(port) 不能小于 1"}},
      {R"({"port":-9223372036854775808,"host":"plc"})", {"参数「端口」(port) 不能小于 1"}},
      {R"({"port":65536,"host":"plc"})", {"参数「端口」(port) 不能大于 65535"}},
      {R"({"port":1,"host":"plc","range":7})",
       {"参数「范围」(range) 不能小于 10", "参数「范围」(range) 不能大于 5"}},
      {"{" + ok + R"(,"endian":"middle"})",
       {R"(参数「字节序」(endian) 值「middle」无效，允许：["big", "little"])"}},
      {"{" + ok + R"(,"endian":""})",
       {R"(参数「字节序」(endian) 值「」无效，允许：["big", "little"])"}},
      {"{" + ok + R"(,"endian":"little","mode":"anything","note":""})", {}},
      {"{" + ok + R"(,"endian":null,"mode":null,"tls":null,"range":null})", {}},
      {"{" + ok + R"(,"mode":1})", {"参数「模式」(mode) 应为字符串选项"}},
      {"{" + ok + R"(,"tls":"true"})", {"参数「加密」(tls) 应为布尔值"}},
      {"{" + ok + R"(,"note":5})", {"参数「备注」(note) 应为字符串"}},
      {R"({"port":502,"host":"  "})", {"缺少必填连接参数「主机」(host)"}},
      {R"({"port":502,"host":["plc"]})", {"参数「主机」(host) 应为字符串"}},
      {R"({"Port":502,"host":"plc"})", {"缺少必填连接参数「端口」(port)"}},
      // message order follows the parameter list, not the keys given
      {R"({"tls":1,"host":2,"port":"x"})",
       {"参数「端口」(port) 应为整数", "参数「主机」(host) 应为字符串",
        "参数「加密」(tls) 应为布尔值"}},
      {"[502]", both_missing},
      {R"("port")", both_missing},
      {"null", both_missing},
  };
  const ProtocolMeta meta = device_meta();
  for (const auto& r : rows)
    EXPECT_EQ(validate_channel_params(meta, parsed(r.params)), r.messages) << r.params;
}

TEST(ValidateChannelParams, OptionListEscapesLikeJsonStrings) {
  ProtocolParamSpec p = param("k", "键", ParamKind::enum_, true);
  p.values = {"a\"b", "c\\d", "\x01\n", "泵"};
  ProtocolMeta meta;
  meta.conn_params = {p};
  EXPECT_EQ(validate_channel_params(meta, parsed(R"({"k":"x\"y"})")),
            std::vector<std::string>{
                R"(参数「键」(k) 值「x"y」无效，允许：["a\"b", "c\\d", "\u0001\n", "泵"])"});
}

}  // namespace
