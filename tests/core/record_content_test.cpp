/*
 * Covers the buffered form of a JSON value and the untagged values read through it. Content keeps
 * what a json::Value loses, repeated keys and source order, and an untagged type supplies a
 * function that builds it from a Content or gives nullopt when no shape fits. Holder puts such a
 * value under a key, so that both readers, the error position and the nesting limit can be tested
 * around it.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "record_fixtures.hpp"

namespace {

using namespace record_fixtures;
using record::Content;

// A test-only untagged value: a boolean, a number or a text, tried in that order.
struct Loose {
  std::variant<bool, double, std::string> v;
  friend bool operator==(const Loose&, const Loose&) = default;
};
// Picks by the stored kind, so both integer kinds become doubles and 5 is later written as 5.0.
// Null, lists and objects give nullopt, which ends as the no-match message.
std::optional<Loose> loose_from(const Content& c) {
  switch (c.kind()) {
    case json::Kind::boolean:
      return Loose{c.as_bool()};
    case json::Kind::u64:
      return Loose{static_cast<double>(c.as_u64())};
    case json::Kind::i64:
      return Loose{static_cast<double>(c.as_i64())};
    case json::Kind::f64:
      return Loose{c.as_f64()};
    case json::Kind::string:
      return Loose{c.as_string()};
    default:
      return std::nullopt;
  }
}
json::Value loose_to(const Loose& l) {
  return std::visit([](const auto& x) { return json::Value(x); }, l.v);
}
constexpr record::UntaggedTable<Loose> untagged_table(std::type_identity<Loose>) {
  return {"Loose", &loose_from, &loose_to};
}

struct Holder {
  Loose loose;
  std::optional<Loose> maybe;
};
constexpr auto record_table(std::type_identity<Holder>) {
  using R = Holder;
  return record::table<R>("Holder", record::required("loose", &R::loose),
                          record::optional("maybe", &R::maybe));
}

TEST(RecordContent, KeepsSourceOrderRepeatsAndNumberKinds) {
  json::Reader reader(R"({"b":1,"a":[true,-2,1.5,null],"b":"x"})");
  auto c = record::read_content(reader);
  ASSERT_TRUE(c) << c.error().text();
  const auto& members = c->as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "b");
  EXPECT_EQ(members[1].first, "a");
  EXPECT_EQ(members[2].first, "b");
  EXPECT_EQ(members[0].second.kind(), json::Kind::u64);
  const auto& list = members[1].second.as_array();
  EXPECT_EQ(list[0].kind(), json::Kind::boolean);
  EXPECT_EQ(list[1].kind(), json::Kind::i64);
  EXPECT_EQ(list[2].kind(), json::Kind::f64);
  EXPECT_TRUE(list[3].is_null());
  // As a value: keys sorted, the last of a repeat kept.
  EXPECT_EQ(json::to_compact(c->to_value()), R"({"a":[true,-2,1.5,null],"b":"x"})");
  // A value turned into Content and back is unchanged; the repeated key was already lost in the
  // first to_value.
  EXPECT_EQ(json::to_compact(Content::from_value(c->to_value()).to_value()),
            R"({"a":[true,-2,1.5,null],"b":"x"})");
}

TEST(RecordContent, UntaggedValuesTriedShapeByShape) {
  struct Row {
    std::string in, text, value;
  };
  const std::string miss = "D: data did not match any variant of untagged enum Loose";
  const Row rows[] = {
      {R"({"loose":true})", R"(ok {"loose":true})", ""},
      {R"({"loose":5})", R"(ok {"loose":5.0})", ""},
      {R"({"loose":"s","maybe":null})", R"(ok {"loose":"s"})", ""},
      {R"({"loose":1,"maybe":"m"})", R"(ok {"loose":1.0,"maybe":"m"})", ""},
      {R"({"loose":null})", miss + " at line 1 column 13", miss},
      {R"({"loose":[1]})", miss + " at line 1 column 12", miss},
      {R"({"loose":{"a":[]} })", miss + " at line 1 column 17", miss},
      {R"({"maybe":true})", "D: missing field `loose` at line 1 column 14",
       "D: missing field `loose`"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(text_outcome<Holder>(r.in), r.text) << r.in;
    // An empty value means the same outcome as text; the failing rows need their own entry because
    // the value reader has no position to add.
    EXPECT_EQ(value_outcome<Holder>(r.in), r.value.empty() ? r.text : r.value) << r.in;
  }
}

// Buffering a value counts toward the nesting limit of the enclosing document.
TEST(RecordContent, BufferedValueCountsTowardTheLimit) {
  auto holder = [](std::size_t levels) {
    return R"({"loose":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // The object is level 1 and 126 lists bring it to 127, which still buffers. It then fails only
  // because no shape takes a list, at column 9 + 252 = 261.
  EXPECT_EQ(text_outcome<Holder>(holder(126)),
            "D: data did not match any variant of untagged enum Loose at line 1 column 261");
  // The 127th bracket is one level too deep, and reading stops there, at column 9 + 127 = 136.
  EXPECT_EQ(text_outcome<Holder>(holder(127)), "S: recursion limit exceeded at line 1 column 136");
}

}  // namespace
