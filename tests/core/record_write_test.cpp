/*
 * Checks what records look like when written, as compact text, as indented text and as a Value,
 * and that the output can be read back. Text keeps the declared key order, while the Value form
 * sorts keys in nested objects too, so the same record has two expected spellings. The last test
 * covers floats that JSON cannot express: they go out as null, and the finite check has to find
 * those whose null the reader would refuse. Its record types are nested so that the reported path
 * passes through members, list elements and map keys.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "record_fixtures.hpp"

namespace {

using namespace record_fixtures;

// One key per write rule.
struct Rules {
  std::string name{};                   // always
  std::optional<double> lo{};           // only when present
  std::optional<std::string> dev{};     // null when absent
  std::vector<std::string> tags{};      // only when not empty
  json::Value params{};                 // as held
  std::optional<std::int32_t> order{};  // always: an absent value goes out as null
  quarn_core::alarm::AlarmCondition cond{};
  std::map<std::string, std::uint32_t> counts{};  // always
};
constexpr auto record_table(std::type_identity<Rules>) {
  using R = Rules;
  namespace r = record;
  // `lo` and `dev` are both optional and differ only in the write rule: an absent `lo` leaves no
  // key, while an absent `dev` goes out as null.
  return r::table<R>("Rules", r::required("name", &R::name), r::optional("lo", &R::lo),
                     r::optional("dev", &R::dev).write(r::Write::null_when_absent),
                     r::defaulted("tags", &R::tags).write(r::Write::when_not_empty),
                     r::defaulted("params", &R::params).write(r::Write::as_held),
                     r::optional("order", &R::order).write(r::Write::always),
                     r::defaulted("cond", &R::cond), r::defaulted("counts", &R::counts));
}

TEST(RecordWrite, RulesInEveryForm) {
  // Only the name is set, so the expected text shows each rule's empty case: `lo` and `tags`
  // vanish, `dev`, `params` and `order` become null, and `counts` stays as `{}`.
  Rules empty{.name = "a"};
  EXPECT_EQ(record::to_compact(empty),
            R"({"name":"a","dev":null,"params":null,"order":null,"cond":"high","counts":{}})");
  EXPECT_EQ(record::to_pretty(empty),
            "{\n  \"name\": \"a\",\n  \"dev\": null,\n  \"params\": null,\n  \"order\": null,\n"
            "  \"cond\": \"high\",\n  \"counts\": {}\n}");
  EXPECT_EQ(json::to_compact(record::to_value(empty)),
            R"({"cond":"high","counts":{},"dev":null,"name":"a","order":null,"params":null})");

  // The keys of `params` and `counts` are given out of order on purpose; both come out sorted even
  // in the text form. The tab in the name must be escaped while the non-ASCII character stays as
  // it is, and 0.00001 must not turn into exponent form.
  Rules full{.name = "泵\t1",
             .lo = 0.00001,
             .dev = "d",
             .tags = {"x"},
             .params = json::Value(json::Object{{"z", 1}, {"b", json::Array{}}}),
             .order = -2,
             .cond = quarn_core::alarm::AlarmCondition::not_equal,
             .counts = {{"b", 2}, {"a", 1}}};
  EXPECT_EQ(record::to_compact(full),
            R"({"name":"泵\t1","lo":0.00001,"dev":"d","tags":["x"],"params":{"b":[],"z":1},)"
            R"("order":-2,"cond":"not_equal","counts":{"a":1,"b":2}})");
  EXPECT_EQ(record::to_pretty(full),
            "{\n  \"name\": \"泵\\t1\",\n  \"lo\": 0.00001,\n  \"dev\": \"d\",\n  \"tags\": [\n"
            "    \"x\"\n  ],\n  \"params\": {\n    \"b\": [],\n    \"z\": 1\n  },\n"
            "  \"order\": -2,\n  \"cond\": \"not_equal\",\n  \"counts\": {\n    \"a\": 1,\n"
            "    \"b\": 2\n  }\n}");
  EXPECT_EQ(json::to_compact(record::to_value(full)),
            R"({"cond":"not_equal","counts":{"a":1,"b":2},"dev":"d","lo":0.00001,"name":"泵\t1",)"
            R"("order":-2,"params":{"b":[],"z":1},"tags":["x"]})");

  // What a writer emits, the reader takes back.
  auto back = record::from_text<Rules>(record::to_compact(full));
  ASSERT_TRUE(back) << back.error().text();
  // The comparison is made on the written text, so it covers the keys that are written without
  // needing an equality operator on Rules.
  EXPECT_EQ(record::to_compact(*back), record::to_compact(full));
  auto back_value = record::from_value<Rules>(record::to_value(full));
  ASSERT_TRUE(back_value) << back_value.error().text();
  EXPECT_EQ(record::to_compact(*back_value), record::to_compact(full));
}

TEST(RecordWrite, KeptKeysFollowDeclaredKeysSorted) {
  auto k = record::from_text<Keeper>(R"({"zeta":1,"id":"a","Beta":{"y":1,"x":[2]},"alpha":null})");
  ASSERT_TRUE(k) << k.error().text();
  // Undeclared keys survive the read and follow `id` in byte order, where capitals sort before
  // small letters: `Beta`, `alpha`, `zeta`. Nested objects are sorted as well, so `y`, `x` becomes
  // `x`, `y`.
  EXPECT_EQ(record::to_compact(*k), R"({"id":"a","Beta":{"x":[2],"y":1},"alpha":null,"zeta":1})");
  // Here declared and kept keys are sorted together, which moves `id` between `alpha` and `zeta`.
  EXPECT_EQ(json::to_compact(record::to_value(*k)),
            R"({"Beta":{"x":[2],"y":1},"alpha":null,"id":"a","zeta":1})");
}

TEST(RecordWrite, ValueFormSortsEveryObject) {
  const std::vector<Five> list{{"n", "d", "g", "u", "a"}};
  EXPECT_EQ(record::to_compact(list),
            R"([{"name":"n","desc":"d","group":"g","unit":"u","address":"a"}])");
  EXPECT_EQ(json::to_compact(record::to_value(list)),
            R"([{"address":"a","desc":"d","group":"g","name":"n","unit":"u"}])");
}

// A file is never written that its own reader refuses: the check names the
// first non-finite float that would go out as a refused null.
struct Leaf {
  std::vector<double> c;
  std::optional<record::Pair> span;
  std::map<std::string, double> weights;
};
constexpr auto record_table(std::type_identity<Leaf>) {
  using R = Leaf;
  return record::table<R>("Leaf", record::defaulted("c", &R::c), record::optional("span", &R::span),
                          record::defaulted("weights", &R::weights));
}
struct Tree {
  double a = 0;
  Leaf b;
  std::optional<double> opt;
  // The elements are optional, so a null inside the list is readable; in the plain doubles of Leaf
  // it is not.
  std::vector<std::optional<double>> gaps;
};
constexpr auto record_table(std::type_identity<Tree>) {
  using R = Tree;
  return record::table<R>("Tree", record::defaulted("a", &R::a), record::defaulted("b", &R::b),
                          record::optional("opt", &R::opt).write(record::Write::null_when_absent),
                          record::defaulted("gaps", &R::gaps));
}

TEST(RecordWrite, NonFiniteCheckNamesThePath) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    std::function<void(Tree&)> set;
    std::string want;  // empty: passes
  };
  // A non-finite value passes where the field or element is optional, as in `opt` and `gaps`.
  // Otherwise the message gives its path: element 1 of `c` inside `b` is `b.c[1]`, and a map entry
  // adds its key after a dot. In the last row both `a` and `b.c[0]` are bad, and `a` is named
  // because it is declared first.
  const Row rows[] = {
      {[](Tree&) {}, ""},
      {[&](Tree& t) { t.opt = inf; }, ""},
      {[&](Tree& t) {
         t.gaps = {1.0, nan};
       },
       ""},
      {[&](Tree& t) { t.a = -inf; }, "a is not a finite number"},
      {[&](Tree& t) {
         t.b.c = {1.0, nan};
       },
       "b.c[1] is not a finite number"},
      {[&](Tree& t) {
         t.b.span = record::Pair{0.0, inf};
       },
       "b.span[1] is not a finite number"},
      {[&](Tree& t) {
         t.b.weights = {{"k", nan}};
       },
       "b.weights.k is not a finite number"},
      {[&](Tree& t) {
         t.a = nan;
         t.b.c = {nan};
       },
       "a is not a finite number"},
  };
  for (const auto& r : rows) {
    // A fresh Tree for each row, so that one row's bad value cannot leak into the next.
    Tree t;
    r.set(t);
    auto st = record::check_finite(t);
    if (r.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st) << r.want;
      EXPECT_EQ(st.error().message(), r.want);
    }
  }
  std::vector<Tree> list(2);
  list[1].b.c = {0.0, 0.0, inf};
  // This call gives the bare path without the sentence. A list at the top has no member name, so
  // the path starts with the index.
  EXPECT_EQ(record::non_finite_path(list), "[1].b.c[2]");

  // Why: the written null reads back as absent for an optional float, and is
  // refused for a plain one.
  Tree t;
  t.opt = nan;
  auto back = record::from_text<Tree>(record::to_compact(t));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_FALSE(back->opt);
  // `opt` still holds NaN, but its null is acceptable, so the error can only come from `a`.
  t.a = nan;
  EXPECT_EQ(record::from_text<Tree>(record::to_compact(t)).error().message(),
            "invalid type: null, expected f64");
}

}  // namespace
