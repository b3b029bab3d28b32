/*
 * Checks the JSON form of a Unit in both directions and the guard against numbers that JSON cannot
 * hold. The first test drives a table of inputs and outcomes; the second wraps units in a list to
 * see where errors are placed away from the start of the text. The last builds records in memory,
 * writes them and reads them back, and compares this with what the finite check reports, since
 * writing turns NaN or infinity into null without failing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "core/record/record.hpp"
#include "core/screen/unit.hpp"
#include "screen_readers.hpp"

namespace {

namespace record = quarn_core::record;
using quarn_core::screen::PointDef;
using quarn_core::screen::Unit;
using screen_readers::Row;

// Written form of a unit given only id and name. Empty points are still written as [], whereas an
// empty status_map and unset optional keys leave nothing behind.
const std::string bare_unit = R"({"id":"u","name":"N","kind":"generic","status":"run","points":[]})";

// `bare_unit` with `mid` written between status and points.
std::string with(const std::string& mid) {
  // Fits only keys declared after status and before points. Both commas are added here, so mid
  // must bring none of its own at either end. Rows that set kind, code, order or status spell out
  // the whole text instead.
  return R"(ok {"id":"u","name":"N","kind":"generic","status":"run",)" + mid + R"(,"points":[]})";
}

// A repeated declared key is an error in text, but a repeated key inside status_map replaces the
// earlier entry: "1" mapped to run and then to stop keeps stop. Null leaves order, role and anchor
// absent, yet is refused for kind, status, status_map and points, which have a default but no
// absent state.
TEST(UnitRead, KeysDefaultsAndWrittenForm) {
  // The text before the order value is 29 characters long, so the ten digits of 2147483648, one
  // above the i32 maximum, end at column 39. With anchor [1,2,3] the text reader stops at the
  // third element, column 36, while the other two outcomes count three elements and give no
  // position.
  const Row rows[] = {
      {R"({"id":"u","name":"N"})", "ok " + bare_unit},
      // Every declared key, shuffled: written back in declared order.
      {R"({"points":[{"id":"p","label":"L"}],"callout":[1,2],"anchor":[3,4],"voltage_kv":0.4,)"
       R"("target_screen_id":"t","image":"symbol:pump","verdict":"ok","phase":"保温",)"
       R"("status_map":{"0":"stop"},"status_tag":"T1","status":"stop","order":-1,"lane":"l",)"
       R"("zone":"z","role":"merge","code":"P-101","kind":"pump","name":"N","id":"u"})",
       R"(ok {"id":"u","name":"N","kind":"pump","code":"P-101","role":"merge","zone":"z",)"
       R"("lane":"l","order":-1,"status":"stop","status_tag":"T1","status_map":{"0":"stop"},)"
       R"("phase":"保温","verdict":"ok","image":"symbol:pump","target_screen_id":"t",)"
       R"("voltage_kv":0.4,"anchor":[3.0,4.0],"callout":[1.0,2.0],"points":[{"id":"p",)"
       R"("label":"L","value":null,"unit":"","kind":"analog","access":"read_only"}]})"},
      // order: an i32 from integer literals only.
      {R"({"id":"u","name":"N","order":3})",
       R"(ok {"id":"u","name":"N","kind":"generic","order":3,"status":"run","points":[]})"},
      {R"({"id":"u","name":"N","order":-2147483648})",
       R"(ok {"id":"u","name":"N","kind":"generic","order":-2147483648,"status":"run","points":[]})"},
      {R"({"id":"u","name":"N","order":2147483648})",
       "D: invalid value: integer `2147483648`, expected i32 at line 1 column 39"},
      {R"({"id":"u","name":"N","order":3.0})",
       "D: invalid type: floating point `3.0`, expected i32 at line 1 column 32"},
      {R"({"id":"u","name":"N","order":null})", "ok " + bare_unit},
      // voltage_kv: any number, as a double.
      {R"({"id":"u","name":"N","voltage_kv":10})", with(R"("voltage_kv":10.0)")},
      {R"({"id":"u","name":"N","voltage_kv":"10"})",
       R"(D: invalid type: string "10", expected f64 at line 1 column 38)"},
      // anchor and callout: exactly two numbers.
      {R"({"id":"u","name":"N","anchor":[120,80]})", with(R"("anchor":[120.0,80.0])")},
      {R"({"id":"u","name":"N","callout":[0.5,-1]})", with(R"("callout":[0.5,-1.0])")},
      {R"({"id":"u","name":"N","anchor":null})", "ok " + bare_unit},
      {R"({"id":"u","name":"N","anchor":[1]})",
       "D: invalid length 1, expected an array of length 2 at line 1 column 33"},
      {R"({"id":"u","name":"N","anchor":[1,2,3]})", "S: trailing characters at line 1 column 36",
       "D: invalid length 3, expected fewer elements in array",
       "D: invalid length 3, expected 2 elements in sequence"},
      {R"({"id":"u","name":"N","anchor":"x"})",
       R"(D: invalid type: string "x", expected an array of length 2 at line 1 column 33)"},
      {R"({"id":"u","name":"N","anchor":{}})",
       "D: invalid type: map, expected an array of length 2 at line 1 column 30"},
      {R"({"id":"u","name":"N","anchor":[1,"2"]})",
       R"(D: invalid type: string "2", expected f64 at line 1 column 36)"},
      // status_map: text values only, written in byte order, left out when empty.
      {R"({"id":"u","name":"N","status_map":{"1":"run","0":"stop","2":"fault"}})",
       with(R"("status_map":{"0":"stop","1":"run","2":"fault"})")},
      {R"({"id":"u","name":"N","status_map":{"1":"run","1":"stop"}})",
       with(R"("status_map":{"1":"stop"})")},
      {R"({"id":"u","name":"N","status_map":{}})", "ok " + bare_unit},
      {R"({"id":"u","name":"N","status_map":{"1":1}})",
       "D: invalid type: integer `1`, expected a string at line 1 column 40"},
      {R"({"id":"u","name":"N","status_map":null})",
       "D: invalid type: null, expected a map at line 1 column 38"},
      // Texts with a default keep "" and refuse null; optional texts keep "".
      {R"({"id":"u","name":"N","kind":"","status":""})",
       R"(ok {"id":"u","name":"N","kind":"","status":"","points":[]})"},
      {R"({"id":"u","name":"N","kind":null})",
       "D: invalid type: null, expected a string at line 1 column 32"},
      {R"({"id":"u","name":"N","status":null})",
       "D: invalid type: null, expected a string at line 1 column 34"},
      {R"({"id":"u","name":"N","code":"","role":null})",
       R"(ok {"id":"u","name":"N","kind":"generic","code":"","status":"run","points":[]})"},
      // points: a list of point objects.
      {R"({"id":"u","name":"N","points":null})",
       "D: invalid type: null, expected a sequence at line 1 column 34"},
      {R"({"id":"u","name":"N","points":[{"id":"p"}]})",
       "D: missing field `label` at line 1 column 41"},
      {R"({"id":"u","name":"N","points":[[]]})",
       "D: invalid type: sequence, expected struct PointDef at line 1 column 31"},
      // Missing and repeated keys; a bad value comes before a missing key.
      {R"({"ID":"u","name":"N"})", "D: missing field `id` at line 1 column 21"},
      {R"({})", "D: missing field `id` at line 1 column 2"},
      {R"({"id":"u"})", "D: missing field `name` at line 1 column 10"},
      {R"({"order":"3"})", R"(D: invalid type: string "3", expected i32 at line 1 column 12)"},
      {R"({"name":"N","name":"M","id":"u"})", "D: duplicate field `name` at line 1 column 18",
       R"(ok {"id":"u","name":"M","kind":"generic","status":"run","points":[]})"},
      {R"([])", "D: invalid type: sequence, expected struct Unit at line 1 column 0"},
  };
  screen_readers::expect_rows<Unit>(rows);
}

// A record holding a list, so that a wrong element lies past the start of the text and a path gets
// an index such as units[1].
struct Units {
  std::vector<Unit> units;
};
// The empty std::type_identity tag selects the overload for Units without needing an object, and
// makes the namespace of Units part of argument-dependent lookup, so keep the function beside the
// struct. The key given here also begins the paths expected below.
constexpr auto record_table(std::type_identity<Units>) {
  return record::table<Units>("Units", record::defaulted("units", &Units::units));
}

// A list or object of the wrong kind is placed just before its bracket.
TEST(UnitRead, WrongKindPlacedBeforeTheBracket) {
  // The outer list opens at column 10 and the offending one at column 11, so the error names
  // column 10.
  EXPECT_EQ(record_fixtures::text_outcome<Units>(R"({"units":[[1]]})"),
            "D: invalid type: sequence, expected struct Unit at line 1 column 10");
  EXPECT_EQ(record_fixtures::text_outcome<Units>("{\"units\": [\n[1]]}"),
            "D: invalid type: sequence, expected struct Unit at line 2 column 0");
  // A string is placed at its end instead: the second element fills columns 33 to 35.
  EXPECT_EQ(record_fixtures::text_outcome<Units>(R"({"units":[{"id":"u","name":"N"},"u"]})"),
            R"(D: invalid type: string "u", expected struct Unit at line 1 column 35)");
}

// A pair element that is not finite would be written as null, which the pair
// reader refuses; optional doubles and point values read their null back as
// absent and pass.
TEST(UnitWrite, NonFinitePairElementIsNamedBeforeSaving) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Units doc;
  // Two units, so that a path can show index 1 while unit 0 keeps its tolerated NaNs and
  // infinities throughout.
  doc.units.resize(2);
  doc.units[0].id = "a";
  doc.units[0].voltage_kv = inf;
  // The reference points into the vector and stays valid only while no further point is appended.
  PointDef& p = doc.units[0].points.emplace_back();
  p.id = "p";
  p.label = "L";
  p.value = nan;
  p.sp = nan;
  p.hi = -inf;
  EXPECT_EQ(record::non_finite_path(doc), std::nullopt);
  // An optional that holds NaN or infinity is present, so its key is written with null; lo was
  // never set and has no key.
  EXPECT_EQ(record::to_compact(doc.units[0]),
            R"({"id":"a","name":"","kind":"generic","status":"run","voltage_kv":null,)"
            R"("points":[{"id":"p","label":"L","value":null,"unit":"","sp":null,"hi":null,)"
            R"("kind":"analog","access":"read_only"}]})");
  auto back = record::from_text<Unit>(record::to_compact(doc.units[0]));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_FALSE(back->voltage_kv);
  EXPECT_FALSE(back->points[0].value);
  EXPECT_FALSE(back->points[0].sp);

  doc.units[1].callout = record::Pair{1, 2};
  doc.units[1].anchor = record::Pair{0, inf};
  // Paths start at the record passed in: anchor[1] for the unit alone, units[1].anchor[1] for the
  // whole document.
  EXPECT_EQ(record::non_finite_path(doc.units[1]), "anchor[1]");
  auto st = record::check_finite(doc);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "units[1].anchor[1] is not a finite number");
  doc.units[1].anchor = record::Pair{0, 0};
  // The bad number moves to the first callout element. In the written unit its null ends at column
  // 85, where reading back then fails.
  doc.units[1].callout = record::Pair{nan, 0};
  EXPECT_EQ(record::non_finite_path(doc), "units[1].callout[0]");
  // The writer itself does not refuse: the check is the saving caller's.
  EXPECT_EQ(record::from_text<Unit>(record::to_compact(doc.units[1])).error().text(),
            "invalid type: null, expected f64 at line 1 column 85");
}

}  // namespace
