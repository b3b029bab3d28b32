// Numbered series: the counting rule, the series with its checks, and the
// request body that asks for one.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/record/record.hpp"
#include "core/tag_table/tag_def.hpp"
#include "support/project_dir.hpp"
#include "tags/batch/batch_create_request.hpp"
#include "tags/batch/numbered_series.hpp"

namespace {

namespace record = quarn_core::record;
using halvane_test::tag_named;
using quarn_core::tag_table::TagDef;
using quarn_tags::batch::BatchCreateRequest;
using quarn_tags::batch::generate_incremental_tags;
using quarn_tags::batch::increment_name;

// The two ends of the signed 64-bit range serve as steps below, so that a sum or product which
// wraps instead of being checked gives a visibly wrong name.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The last run of digits is the one counted: "Line2_Temp1" becomes "Line2_Temp2" and "T1a" becomes
// "T2a". The result is padded to the old width, grows when it needs more digits ("T9" to "T10"),
// and stops at 0 when counting down, so "T03" with -5 gives "T00".
TEST(IncrementName, Table) {
  struct Row {
    std::string in;
    std::int64_t n;
    bool append;
    std::optional<std::string> out;  // nothing: past the largest 64-bit value
  };
  // Twenty-five nines are more than a signed 64-bit integer can hold, since its largest value has
  // 19 digits. With step 0 such a name still comes back unchanged.
  const std::string run25(25, '9');
  // A name without digits counts as number 1 when append is true, so "Pump" with 2 gives "Pump_3",
  // and with append false it stays as it is. The added suffix isn't held at 0 as a digit run is: 1
  // + kMin gives "Pump_-9223372036854775807". 1 + kMax has no 64-bit result, so the answer is
  // nothing.
  const Row rows[] = {
      {"AI001", 1, true, "AI002"},
      {"AI001", 10, true, "AI011"},
      {"T9", 1, true, "T10"},
      {"P099", 1, true, "P100"},
      {"Pump", 1, true, "Pump_2"},
      {"Pump", 2, true, "Pump_3"},
      {"Pump", 1, false, "Pump"},
      {"Line2_Temp1", 1, true, "Line2_Temp2"},
      {"T1a", 1, true, "T2a"},
      {"T03", -5, true, "T00"},
      {"T03", 0, true, "T03"},
      {"Pump", 0, true, "Pump"},
      // A run that does not fit 64 bits cannot be counted (nor restart at 0).
      {"X" + run25, 7, true, std::nullopt},
      {"X" + run25, -7, true, std::nullopt},
      {"X" + run25, 0, true, "X" + run25},
      {"9223372036854775807", 0, true, "9223372036854775807"},
      {"P8_9999999999999999999", 1, true, std::nullopt},
      // The last value that fits, and one past it.
      {"T9223372036854775806", 1, true, "T9223372036854775807"},
      {"T9223372036854775806", 2, true, std::nullopt},
      {"T9223372036854775807", 1, true, std::nullopt},
      {"T5", kMax - 5, true, "T9223372036854775807"},
      {"T5", kMax, true, std::nullopt},
      {"T5", kMin, true, "T0"},
      {"Pump", kMax - 1, true, "Pump_9223372036854775807"},
      {"Pump", kMax, true, std::nullopt},
      {"Pump", kMin, true, "Pump_-9223372036854775807"},
      {"", 3, true, "_4"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(increment_name(row.in, row.n, row.append), row.out)
        << row.in << " + " << row.n << (row.append ? " (append)" : "");
  }
}

// A run of any length is padded to its own width.
TEST(IncrementName, VeryLongDigitRunKeepsItsWidth) {
  // The run is 70,000 characters long but its value is 0, so the width has to come from the text
  // and not from the number. Adding 12 must change just the last two digits.
  const std::string run(70'000, '0');
  const std::optional<std::string> got = increment_name("A" + run + "b", 12, false);
  ASSERT_TRUE(got);
  const std::string& out = *got;
  // The two extra characters are the leading "A" and the trailing "b".
  ASSERT_EQ(out.size(), run.size() + 2);
  EXPECT_EQ(out.substr(out.size() - 4), "012b");
  // The search starts at index 1 to skip the "A". The first character that is not a zero must be
  // the 1 of "12b", three from the end, which proves the padding in between.
  EXPECT_EQ(out.find_first_not_of('0', 1), out.size() - 3);
}

// Both steps default to 1, the same values the reader fills in when a request body leaves them
// out.
BatchCreateRequest request_of(TagDef tpl, std::uint64_t count, std::int64_t name_step = 1,
                              std::int64_t address_step = 1) {
  // The braces fill the request by position, so this order must follow the order of its fields.
  // Swapping the two steps would still compile.
  return {std::move(tpl), count, name_step, address_step};
}

// Reduces a series to its names in member order, so one comparison checks both their values and
// their order.
std::vector<std::string> names_of(const std::vector<TagDef>& tags) {
  std::vector<std::string> out;
  for (const TagDef& t : tags) out.push_back(t.name);
  return out;
}

// The template name "1bad" breaks the naming rule too, as it starts with a digit. Getting the
// range message alone shows that the count is checked first and ends the work, and the largest
// count shows that nothing is built before that check.
TEST(NumberedSeries, CountOutsideTheRangeGivesOnlyThatMessage) {
  const std::vector<std::string> only = {"批量生成数量需在 1..=100 之间"};
  for (std::uint64_t count : {std::uint64_t{0}, std::uint64_t{101},
                              std::numeric_limits<std::uint64_t>::max()}) {
    auto r = generate_incremental_tags(request_of(tag_named("1bad"), count), {});
    ASSERT_FALSE(r) << count;
    EXPECT_EQ(r.error().details(), only) << count;
    EXPECT_EQ(r.error().kind(), quarn_core::ErrorKind::invalid_input);
  }
}

TEST(NumberedSeries, NamesDescriptionsAndAddresses) {
  TagDef tpl = tag_named(" AI001 ");
  tpl.desc = " 温度1 ";
  tpl.address = " 40001 ";
  // Member k is moved by (k - 1) times the step: with name step 10 the names run 1, 11, 21, and
  // with address step 2 the third address is 40001 + 4 = 40005. The description follows the name
  // step. Names and addresses lose their outer blanks from member 1 on.
  auto r = generate_incremental_tags(request_of(tpl, 3, 10, 2), {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(names_of(*r), (std::vector<std::string>{"AI001", "AI011", "AI021"}));
  EXPECT_EQ((*r)[0].desc, " 温度1 ");  // member 1 keeps the template's
  EXPECT_EQ((*r)[1].desc, "温度11");
  EXPECT_EQ((*r)[2].desc, "温度21");
  EXPECT_EQ((*r)[0].address, "40001");
  EXPECT_EQ((*r)[2].address, "40005");

  // Without digits just the name gets a suffix, because names must differ: 1 + 2 gives "Pump_3"
  // and 1 + 4 gives "Pump_5". The description and the address are repeated as they are.
  TagDef pump = tag_named("Pump");
  pump.desc = "泵";
  pump.address = "DB.X";
  auto p = generate_incremental_tags(request_of(pump, 3, 2), {});
  ASSERT_TRUE(p);
  EXPECT_EQ(names_of(*p), (std::vector<std::string>{"Pump", "Pump_3", "Pump_5"}));
  for (const TagDef& t : *p) {
    EXPECT_EQ(t.desc, "泵");
    EXPECT_EQ(t.address, "DB.X");
  }
}

TEST(NumberedSeries, EveryMemberIsCheckedAndMessagesKeepMemberOrder) {
  // 64-byte names: member 2 is taken, member 3 grows to 65 bytes.
  const std::string head(63, 'A');
  const std::vector<TagDef> existing = {tag_named(head + "9")};
  // The last digit counts 8, 9, 10. Members 2 and 3 break different rules, and both are reported,
  // so a failure does not end the pass over the series.
  auto r = generate_incremental_tags(request_of(tag_named(head + "8"), 3), existing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().details(),
            (std::vector<std::string>{
                "第 2 条变量名 '" + head + "9' 与现有点表重名",
                "变量名 '" + head +
                    "10' 无效：需以字母或下划线开头，仅含字母/数字/下划线/点（1-64 "
                    "字符且不能是保留字）"}));

  // The tag rules' messages come unchanged and before the clash checks.
  TagDef calc = tag_named("C1");
  calc.kind = quarn_core::tag_table::TagKind::calc;
  const std::vector<TagDef> c2 = {tag_named("C2")};
  // Member 2's name "C2" is taken as well, yet its clash is not reported: a member that fails the
  // tag rules gets no clash message.
  auto all = generate_incremental_tags(request_of(calc, 2), c2);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().details(), (std::vector<std::string>{"计算点 'C1' 必须填写公式表达式",
                                                   "计算点 'C2' 必须填写公式表达式"}));
}

TEST(NumberedSeries, ZeroStepRepeatsFromMemberTwoOn) {
  // A step of 0 leaves the name unchanged, so the three members are all "T1". The first holder of
  // the name is not reported, only the later ones.
  auto r = generate_incremental_tags(request_of(tag_named("T1"), 3, 0), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().details(), (std::vector<std::string>{"第 2 条变量名 'T1' 在本批次内重复",
                                                 "第 3 条变量名 'T1' 在本批次内重复"}));
}

// A series whose last member would count past the largest value its digits
// can hold is refused whole, naming the template; one short of it is made.
TEST(NumberedSeries, RunsPastTheLargestValueAreRefused) {
  struct Row {
    std::string name;
    std::string address;
    std::uint64_t count;
    std::int64_t name_step;
    std::int64_t address_step;
    std::string last_or_error;  // the last member's name, or the one message
  };
  // Builds the expected text from the template's own name and the requested count, so a row can't
  // pass with a message about a member's name.
  auto message = [](std::string_view name, std::uint64_t count) {
    return "模板 '" + std::string(name) + "' 的 " + std::to_string(count) +
           " 条编号超出其数字可表示的最大值 9223372036854775807";
  };
  // The last member is moved by (count - 1) times the step. From ...805 a count of 3 adds 2 and
  // just fits, while a count of 4, or a count of 2 with step 3, adds 3 and does not. With kMax and
  // a count of 3 the product itself overflows. A count of 1 moves nothing, so even a run too long
  // for 64 bits is accepted. The address is held to the same limit, though the message still names
  // the tag.
  const Row rows[] = {
      {"P8_9999999999999999999", "", 2, 1, 1, message("P8_9999999999999999999", 2)},
      {"P8_9999999999999999999", "", 1, 1, 1, "P8_9999999999999999999"},
      {"T9223372036854775805", "", 3, 1, 1, "T9223372036854775807"},
      {"T9223372036854775805", "", 4, 1, 1, message("T9223372036854775805", 4)},
      {"T9223372036854775805", "", 2, 3, 1, message("T9223372036854775805", 2)},
      {"T1", "", 3, kMax, 1, message("T1", 3)},
      {"T1", "", 2, kMax - 1, 1, "T9223372036854775807"},
      {"T9", "", 2, kMin, 1, "T0"},  // counting down stops at 0
      {"T1", "DB9223372036854775807", 2, 1, 1, message("T1", 2)},
      {"T1", "DB9223372036854775807", 2, 1, 0, "T2"},
  };
  for (const Row& row : rows) {
    TagDef tpl = tag_named(row.name);
    tpl.address = row.address;
    auto r = generate_incremental_tags(
        request_of(tpl, row.count, row.name_step, row.address_step), {});
    // Taking back() needs a series that isn't empty, which holds here because each row asks for at
    // least one member.
    const std::string got = r ? r->back().name : r.error().message();
    EXPECT_EQ(got, row.last_or_error) << row.name << " x" << row.count;
    if (!r) {
      EXPECT_EQ(r.error().details(), std::vector<std::string>{row.last_or_error}) << row.name;
      EXPECT_EQ(r.error().kind(), quarn_core::ErrorKind::invalid_input) << row.name;
    }
  }
}

// Reading checks the shape and number types but not the 1 to 100 limit: the largest u64 count is
// read without error, and generate_incremental_tags refuses it later.
TEST(BatchCreateRequest, Reading) {
  struct Row {
    std::string in;
    std::string outcome;  // the compact record, or the error text and its path
  };
  // Puts success and failure into one string, so a row can pin the values or the error with its
  // path. The path is empty when the error belongs to the whole record, as with a missing count.
  auto outcome = [](std::string_view text) -> std::string {
    auto r = record::from_text<BatchCreateRequest>(text);
    if (!r) return "error " + record::path_text(r.error().path()) + ": " + r.error().text();
    return "ok " + r->template_.name + " " + std::to_string(r->count) + " " +
           std::to_string(r->name_step) + " " + std::to_string(r->address_step);
  };
  // An object may leave out the steps and may carry unknown keys such as "x". An array has no
  // names to tell what is left out, so it must give all 4 elements in field order. The column is
  // where the reader stood when it failed: 26 is the closing brace after which count can no longer
  // come, and 36 is the last character of -1.
  const Row rows[] = {
      {R"({"template":{"name":"T1"},"count":3})", "ok T1 3 1 1"},
      {R"({"template":{"name":"T1"},"count":3,"name_step":-2,"address_step":0,"x":[1]})",
       "ok T1 3 -2 0"},
      {R"({"template":{"name":"T1"}})",
       "error : missing field `count` at line 1 column 26"},
      {R"({"template":{"name":"T1"},"count":-1})",
       "error count: invalid value: integer `-1`, expected u64 at line 1 column 36"},
      {R"({"template":{"name":"T1"},"count":1.5})",
       "error count: invalid type: floating point `1.5`, expected u64 at line 1 column 37"},
      {R"({"template":{},"count":1})",
       "error template: missing field `name` at line 1 column 14"},
      {R"([{"name":"T1"}])",
       "error : invalid length 1, expected struct BatchCreateRequest with 4 elements at line 1 "
       "column 15"},
      {R"([{"name":"T1"},2,3,4])", "ok T1 2 3 4"},
      {R"({"template":{"name":"T1"},"count":18446744073709551615})",
       "ok T1 18446744073709551615 1 1"},
  };
  for (const Row& row : rows) EXPECT_EQ(outcome(row.in), row.outcome) << row.in;
}

}  // namespace
