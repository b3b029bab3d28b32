#include <gtest/gtest.h>

#include <string>

#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "core/record/record.hpp"
#include "core/screen/link.hpp"
#include "core/screen/unit.hpp"
#include "screen_readers.hpp"

namespace {

namespace json = quarn_core::json;
namespace record = quarn_core::record;
using namespace quarn_core::screen;
using screen_readers::Row;

// Undeclared keys on a record that keeps them: `base` is the smallest valid
// object's inside, `written` its compact form without the closing brace.
template <class T>
void expect_kept_keys(const std::string& base, const std::string& written) {
  struct Case {
    std::string extra, tail;
  };
  const Case cases[] = {
      {R"(,"zz":1,"aa":"x")", R"(,"aa":"x","zz":1)"},
      {R"(,"n":null)", R"(,"n":null)"},
      {R"(,"x":1,"x":[2])", R"(,"x":[2])"},
      {R"(,"o":{"b":1,"a":{"d":2.5,"c":-1}})", R"(,"o":{"a":{"c":-1,"d":2.5},"b":1})"},
      // No folding of case: a capitalised declared key is kept.
      {R"(,"Kind":"k")", R"(,"Kind":"k")"},
  };
  for (const auto& c : cases) {
    const Row row{"{" + base + c.extra + "}", "ok " + written + c.tail + "}"};
    screen_readers::expect_rows<T>({&row, 1});

    // The value form holds every key, declared or kept, in byte order.
    auto rec = record::from_text<T>(row.in);
    ASSERT_TRUE(rec) << rec.error().text();
    auto sorted = json::parse(record::to_compact(*rec));
    ASSERT_TRUE(sorted);
    EXPECT_EQ(record::to_value(*rec), *sorted) << row.in;
  }
}

TEST(KeptKeys, EveryKeepingRecord) {
  expect_kept_keys<PointDef>(
      R"("id":"p","label":"L")",
      R"({"id":"p","label":"L","value":null,"unit":"","kind":"analog","access":"read_only")");
  expect_kept_keys<Unit>(R"("id":"u","name":"N")",
                         R"({"id":"u","name":"N","kind":"generic","status":"run","points":[])");
  expect_kept_keys<Link>(
      R"("from":"a","to":"b")",
      R"({"from":"a","to":"b","medium":"material","kind":"flow","label":"","points":[])");
  expect_kept_keys<Group>(R"("id":"g","kind":"cell")", R"({"id":"g","kind":"cell","members":[])");
}

TEST(KeptKeys, ValueFormSortsThemAmongDeclaredKeys) {
  auto p = record::from_text<PointDef>(R"({"zz":1,"id":"p","label":"L","b":true})");
  ASSERT_TRUE(p);
  EXPECT_EQ(json::to_compact(record::to_value(*p)),
            R"({"access":"read_only","b":true,"id":"p","kind":"analog","label":"L","unit":"",)"
            R"("value":null,"zz":1})");
}

}  // namespace
