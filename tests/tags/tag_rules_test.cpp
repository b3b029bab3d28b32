/*
 * Checks the two validation entry points for tags with tables of inputs and exact results. The
 * name rule answers yes or no for a name as given. The definition rules trim the name first, then
 * return a list of messages, empty when the tag passes. They do not stop at the first fault, so
 * the tables fix the order of the messages as well as their text, and which rules apply to which
 * kind of tag.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/tag_table/tag_def.hpp"
#include "tags/validate/tag_rules.hpp"

namespace {

using quarn_core::tag_table::TagDef;
using quarn_core::tag_table::TagKind;
using quarn_tags::validate::is_valid_tag_name;
using quarn_tags::validate::validate_tag_def;

using Messages = std::vector<std::string>;

// Length is allowed up to 64: 64 letters pass and 65 fail. Reserved words match whole and with
// case, so "if" and "max" fail while "If", "MAX" and "iff" pass. Nothing is trimmed here, so "
// Tank_1 " fails, although the definition check accepts the same padding.
TEST(TagNameRule, Table) {
  const struct {
    std::string name;
    bool valid;
  } rows[] = {
      {"_a", true},
      {"a.b.c", true},
      {"A1", true},
      {"Tank_1", true},
      {std::string(64, 'a'), true},
      {"If", true},
      {"MAX", true},
      {"True", true},
      {"ifx", true},
      {"iff", true},
      {"", false},
      {std::string(65, 'a'), false},
      {"1a", false},
      {".a", false},
      {"a-b", false},
      {"a b", false},
      {" Tank_1 ", false},
      {"温度", false},
      {"ab#", false},
      {"if", false},
      {"abs", false},
      {"min", false},
      {"max", false},
      {"true", false},
      {"false", false},
      {"round", false},
      {"clamp", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_valid_tag_name(row.name), row.valid) << row.name;
}

// Builds a tag that passes every rule apart from what the name, the kind or the edit introduces,
// so a row's messages come from what that row states.
TagDef tag(std::string name, TagKind kind, const std::function<void(TagDef&)>& edit = {}) {
  TagDef t;
  t.name = std::move(name);
  t.kind = kind;
  // A calc tag without a formula would add its own message to each calc row, so it gets a minimal
  // one.
  if (kind == TagKind::calc) t.expression = "1";
  // Runs last so that an edit can overwrite the formula set above. The test for an empty function
  // is needed because calling one throws.
  if (edit) edit(t);
  return t;
}

// A scale counts as zero by magnitude: 1e-13 and -1e-13 are refused, 1e-12 and -2.5 pass. A range
// is checked when both ends are set, so a lone lo of 1e300 passes. The period must be one of the
// listed steps for an io tag, while 1500 on an internal tag is accepted.
TEST(TagDefRules, Table) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Shared endings of the two name messages. The rows put the trimmed name in front, which is why
  // " System_CPU" is reported without its blank.
  const std::string bad_name =
      "无效：需以字母或下划线开头，仅含字母/数字/下划线/点（1-64 字符且不能是保留字）";
  const std::string prefix = "使用了系统保留前缀 System_，请改用其他名称";
  const struct {
    const char* what;
    TagDef tag;
    Messages messages;
  } rows[] = {
      {"a plain io tag", tag("T1", TagKind::io), {}},
      {"the name is trimmed, U+3000 and U+00A0 included",
       tag("\xE3\x80\x80 Tank_1\xC2\xA0", TagKind::io, [](TagDef& t) { t.scale = 0; }),
       {"变量 'Tank_1' 的缩放系数 scale 必须是非零有限数"}},
      {"U+FEFF is not white space",
       tag("\xEF\xBB\xBFT", TagKind::internal),
       {"变量名 '\xEF\xBB\xBFT' " + bad_name}},
      {"a reserved name", tag("max", TagKind::internal), {"变量名 'max' " + bad_name}},
      {"System_ on a system tag", tag("System_CPU", TagKind::system), {}},
      {"System_ on an io tag", tag("System_CPU", TagKind::io), {"变量名 'System_CPU' " + prefix}},
      {"System_ on an internal tag",
       tag(" System_CPU", TagKind::internal),
       {"变量名 'System_CPU' " + prefix}},
      {"System_ on a calc tag",
       tag("System_CPU", TagKind::calc),
       {"变量名 'System_CPU' " + prefix}},
      {"other spellings of the prefix", tag("system_cpu", TagKind::io), {}},
      {"no underscore", tag("System", TagKind::io), {}},
      {"scale 1e-13",
       tag("T", TagKind::io, [](TagDef& t) { t.scale = 1e-13; }),
       {"变量 'T' 的缩放系数 scale 必须是非零有限数"}},
      {"scale -1e-13",
       tag("T", TagKind::io, [](TagDef& t) { t.scale = -1e-13; }),
       {"变量 'T' 的缩放系数 scale 必须是非零有限数"}},
      {"scale 1e-12", tag("T", TagKind::io, [](TagDef& t) { t.scale = 1e-12; }), {}},
      {"scale -2.5", tag("T", TagKind::io, [](TagDef& t) { t.scale = -2.5; }), {}},
      {"scale infinite",
       tag("T", TagKind::io, [](TagDef& t) { t.scale = kInf; }),
       {"变量 'T' 的缩放系数 scale 必须是非零有限数"}},
      {"offset infinite",
       tag("T", TagKind::io, [](TagDef& t) { t.offset = -kInf; }),
       {"变量 'T' 的偏移量 offset 必须是有限数"}},
      {"lo 10 over hi 5",
       tag("T", TagKind::io,
           [](TagDef& t) {
             // 10 is greater than 5, and the message prints both without decimals, lower end
             // first.
             t.lo = 10;
             t.hi = 5;
           }),
       {"变量 'T' 的量程下限 (10) 不能大于上限 (5)"}},
      {"plain decimals in the range message",
       tag("T", TagKind::io,
           [](TagDef& t) {
             t.lo = 2.5;
             // Must be printed as 0.0000001: an exponent form such as 1e-07 would not match the
             // expected message.
             t.hi = 0.0000001;
           }),
       {"变量 'T' 的量程下限 (2.5) 不能大于上限 (0.0000001)"}},
      {"lo equal to hi",
       tag("T", TagKind::io,
           [](TagDef& t) {
             // Equal ends are allowed, since just a lower end above the upper one is refused.
             t.lo = 5;
             t.hi = 5;
           }),
       {}},
      {"lo without hi", tag("T", TagKind::io, [](TagDef& t) { t.lo = 1e300; }), {}},
      {"decimals 6", tag("T", TagKind::io, [](TagDef& t) { t.decimals = 6; }), {}},
      {"decimals 7",
       tag("T", TagKind::io, [](TagDef& t) { t.decimals = 7; }),
       {"变量 'T' 的小数位 decimals 需在 0..=6 之间"}},
      {"decimals 255",
       tag("T", TagKind::io, [](TagDef& t) { t.decimals = 255; }),
       {"变量 'T' 的小数位 decimals 需在 0..=6 之间"}},
      {"period 1500 on an io tag",
       tag("T", TagKind::io, [](TagDef& t) { t.poll_interval_ms = 1500; }),
       {"变量 'T' 的采集周期 1500ms 不在允许档位 [100, 500, 1000, 2000, 5000, 10000] 内"}},
      {"period 0 on an io tag",
       tag("T", TagKind::io, [](TagDef& t) { t.poll_interval_ms = 0; }),
       {"变量 'T' 的采集周期 0ms 不在允许档位 [100, 500, 1000, 2000, 5000, 10000] 内"}},
      {"period 1500 on an internal tag",
       tag("T", TagKind::internal, [](TagDef& t) { t.poll_interval_ms = 1500; }),
       {}},
      {"a calc tag with a blank formula",
       tag("C", TagKind::calc, [](TagDef& t) { t.expression = " \t\xE3\x80\x80"; }),
       {"计算点 'C' 必须填写公式表达式"}},
      {"an io tag needs no formula", tag("T", TagKind::io), {}},
      {"rules 1, 2 and 5 in order",
       tag("1x", TagKind::internal,
           [](TagDef& t) {
             // Three faults give three messages in rule order. The offset and range are fine, and
             // an internal tag needs no formula, so nothing comes between or after.
             t.scale = 0;
             t.decimals = 9;
           }),
       {"变量名 '1x' " + bad_name, "变量 '1x' 的缩放系数 scale 必须是非零有限数",
        "变量 '1x' 的小数位 decimals 需在 0..=6 之间"}},
      {"every rule of a calc tag, the prefix seventh",
       tag("System_温度", TagKind::calc,
           [](TagDef& t) {
             t.scale = kInf;
             t.offset = kInf;
             t.lo = 1;
             t.hi = 0;
             t.decimals = 7;
             // This period is not an allowed step, yet it draws no message on a calc tag. That is
             // why the row expects seven messages: name, scale, offset, range, decimals, prefix
             // and formula.
             t.poll_interval_ms = 3;
             // Replaces the "1" put in by the helper, which would otherwise satisfy the formula
             // rule.
             t.expression = "";
           }),
       {"变量名 'System_温度' " + bad_name, "变量 'System_温度' 的缩放系数 scale 必须是非零有限数",
        "变量 'System_温度' 的偏移量 offset 必须是有限数",
        "变量 'System_温度' 的量程下限 (1) 不能大于上限 (0)",
        "变量 'System_温度' 的小数位 decimals 需在 0..=6 之间", "变量名 'System_温度' " + prefix,
        "计算点 'System_温度' 必须填写公式表达式"}},
      {"a system tag is checked by the first five rules only",
       tag("System_x", TagKind::system,
           [](TagDef& t) {
             // The one fault reported here. The period of 3 is passed over, the System_ prefix is
             // allowed for this kind, and the empty formula does not matter.
             t.decimals = 8;
             t.poll_interval_ms = 3;
           }),
       {"变量 'System_x' 的小数位 decimals 需在 0..=6 之间"}},
  };
  // Comparing whole lists also catches an extra message, a repeated one or a changed order.
  for (const auto& row : rows) EXPECT_EQ(validate_tag_def(row.tag), row.messages) << row.what;
}

}  // namespace
