// The straight writer must give the same bytes as writing the value form:
// keys in byte order at every level, and the value form's own rules for what
// is left out.

#include "server/agent_api/sorted_json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/store/chat_records.hpp"
#include "core/record/write.hpp"

namespace {

namespace r = quarn_core::record;
namespace store = quarn_agent::store;

// Declared with zeta before alpha, so objects inside a list need sorting as well as the outer one.
struct Inner {
  std::string zeta;
  std::int64_t alpha = 0;
};

// The argument carries only a type, which lets each record have its own overload without building
// an instance.
constexpr auto record_table(std::type_identity<Inner>) {
  return r::table<Inner>("Inner", r::required("zeta", &Inner::zeta),
                         r::required("alpha", &Inner::alpha));
}

// Keys declared out of order, one a prefix of another, one in upper case
// (before every lower-case key in byte order), and each write rule of an
// absent optional.
struct Shapes {
  std::string ab;
  std::string a;
  std::string B;
  std::optional<std::string> present;
  std::optional<std::string> null_in_text;
  std::optional<std::string> always;
  std::vector<std::string> not_empty;
  std::vector<Inner> inner;
  bool on = false;
};

constexpr auto record_table(std::type_identity<Shapes>) {
  using R = Shapes;
  // The table keeps the declared order, so a writer that simply followed it would fail. Byte order
  // is B, a, ab, always, inner, not_empty, null_in_text, on, present: "B" is 0x42 and "a" is 0x61,
  // and "a" comes before "ab" as its prefix.
  return r::table<R>(
      "Shapes", r::required("ab", &R::ab), r::required("a", &R::a), r::required("B", &R::B),
      r::optional("present", &R::present),
      r::optional("null_in_text", &R::null_in_text).write(r::Write::null_in_text),
      r::optional("always", &R::always).write(r::Write::always),
      r::defaulted("not_empty", &R::not_empty).write(r::Write::when_not_empty),
      r::required("inner", &R::inner), r::required("on", &R::on));
}

// Emits the record directly, without building a value in between; the finished text is moved out
// of the emitter, which is not used again.
template <class T>
std::string straight(const T& v) {
  quarn_core::json::Emitter e(quarn_core::json::Style::compact);
  halvane::agent_api::write_sorted(e, v);
  return std::move(e).take();
}

// The reference side: the record is first turned into a value, then printed compactly.
template <class T>
std::string through_value(const T& v) {
  return r::to_compact(r::to_value(v));
}

TEST(AgentSortedJson, PlainShapesMatchTheValueForm) {
  // The bare row leaves every optional and list empty and the full row fills them all, so each
  // write rule is taken both ways. The second inner entry adds an empty string and a negative
  // number.
  const Shapes bare;
  Shapes full{"x", "y", "z", "p", "n", "w", {"l1", "l2"}, {{"q", 3}, {"", -1}}, true};
  const std::vector<Shapes> rows = {bare, full};
  for (const auto& row : rows) EXPECT_EQ(straight(row), through_value(row)) << through_value(row);
}

TEST(AgentSortedJson, SessionsMatchTheValueForm) {
  // The two cards mirror each other: whichever lists and optionals one leaves empty, the other
  // fills.
  store::PlanCardRecord pending{"plan-1", "save_screen", "保存画面", {"新增单元"}, {},
                                false, std::nullopt, "pending", "", std::nullopt};
  store::PlanCardRecord blocked{"plan-2", "delete_tag", "删除点位", {}, {"被引用"},
                                true, "仍被画面使用", "expired", "已过期", "line1"};
  // The quotes and the newline make both writers escape text, and the three empty lists test what
  // is left out.
  store::ChatMessageRecord plain{1, "user", "hi \"there\"\n", {}, {}, {}, "2026-01-02 03:04:05"};
  store::ChatMessageRecord full{2,
                                "assistant",
                                "好",
                                {{"c1", "quarn_list_tags", "列点", true, "3 个"}},
                                {pending, blocked},
                                {{"w-1", "趋势"}},
                                "2026-01-02 03:04:06"};
  // A session without messages, for the case of an empty outer list.
  const store::SessionDetail empty{"s-1", "新对话", "2026-01-02 03:04:00", "2026-01-02 03:04:00",
                                   {}};
  const store::SessionDetail both{"s-2", "t", "2026-01-02 03:04:00", "2026-01-02 03:04:06",
                                  {plain, full}};
  for (const auto& row : {empty, both})
    EXPECT_EQ(straight(row), through_value(row)) << through_value(row);
  const store::SessionSummary summary{"s-3", "a", 4, "2026-01-02 03:04:00", "2026-01-02 03:04:09"};
  EXPECT_EQ(straight(summary), through_value(summary));
}

}  // namespace
