/*
 * Pins the JSON text of the auto-bind report and its item records, in both directions. The two
 * table tests push JSON through read_back, which buffers it, builds the record and writes it out
 * again, so one string per row shows either what survived or the exact error. The last test starts
 * from a record built in code, compares its two written forms, and reads the compact one back to
 * an equal record.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "core/record/record.hpp"
#include "design/autobind/records.hpp"

namespace {

namespace ab = quarn_design::autobind;
namespace record = quarn_core::record;

// The text buffered whole, then read by the buffered reader: "ok " and the
// compact text written back, or "error " with the failing value's path.
template <class T>
std::string read_back(std::string_view text) {
  // Buffering failures get a text of their own, so malformed JSON in a row cannot pass for an
  // error of the record reader.
  quarn_core::json::Reader reader(text);
  auto c = record::read_content(reader);
  if (!c) return "buffering failed: " + c.error().text();
  // The buffered content is moved from here, so c must not be read after this call.
  auto r = record::from_content<T>(std::move(*c));
  if (r) return "ok " + record::to_compact(*r);
  // The path is empty when the failing value is the record itself, as with a missing field or a
  // wrong array length; the colon is then left out. A bad count gives "error total_points: ..."
  // instead.
  const std::string path = record::path_text(r.error().path());
  return "error " + (path.empty() ? "" : path + ": ") + r.error().message();
}

// A fragment without braces or outer commas, to be spliced in by report_with. The lists stand in
// the order in which the writer emits them.
constexpr std::string_view kEmptyLists =
    R"("matched":[],"ambiguous":[],"unmatched":[],"status_bindings":[])";

// Supplies the braces, the screen_id and the commas between the parts, so neither argument may
// begin or end with a comma.
std::string report_with(std::string_view counts, std::string_view lists = kEmptyLists) {
  return "{\"screen_id\":\"s1\"," + std::string(counts) + "," + std::string(lists) + "}";
}

TEST(AutobindRecords, ContentReaderTable) {
  const std::string counts = R"("total_points":3,"already_bound":1,"candidate_count":10)";
  // The input is already compact and in declared order, so the same text serves as the expected
  // output.
  const std::string empty_report = "ok " + report_with(counts);
  // Has no existing_tag: the key may be missing on input and is then left out on output, so this
  // object returns unchanged in the last row.
  const std::string suggestion =
      R"({"point_id":"p1","owner_id":"u1","owner_name":"泵","label":"压力","unit":"MPa",)"
      R"("recommended_tag":"PT1","score":90,"reasons":["r"]})";
  struct Row {
    std::string what, in, out;
  };
  // A key the record does not declare is dropped, but a missing or null list is an error and does
  // not read as empty. A negative integer is an invalid value, while a fraction is an invalid
  // type. The array form takes the fields by position: one string, three counts and four lists
  // make 8, and 7 or 9 elements fail with different messages.
  const Row rows[] = {
      {"all lists empty", report_with(counts), empty_report},
      {"undeclared key dropped",
       report_with(counts, std::string(kEmptyLists) + R"(,"applied":false)"), empty_report},
      {"missing list",
       "{\"screen_id\":\"s1\"," + counts + R"(,"matched":[],"ambiguous":[],"unmatched":[]})",
       "error missing field `status_bindings`"},
      {"negative count", report_with(R"("total_points":-1,"already_bound":1,"candidate_count":10)"),
       "error total_points: invalid value: integer `-1`, expected usize"},
      {"fractional count",
       report_with(R"("total_points":3,"already_bound":1.5,"candidate_count":10)"),
       "error already_bound: invalid type: floating point `1.5`, expected usize"},
      {"matched null",
       report_with(counts, R"("matched":null,"ambiguous":[],"unmatched":[],"status_bindings":[])"),
       "error matched: invalid type: null, expected a sequence"},
      {"array form", R"(["s1",3,1,10,[],[],[],[]])", empty_report},
      {"array form one short", R"(["s1",3,1,10,[],[],[]])",
       "error invalid length 7, expected struct AutoBindReport with 8 elements"},
      {"array form one long", R"(["s1",3,1,10,[],[],[],[],1])",
       "error invalid length 9, expected 8 elements in sequence"},
      {"not an object", "\"s1\"",
       "error invalid type: string \"s1\", expected struct AutoBindReport"},
      {"no existing tag",
       report_with(counts, "\"matched\":[" + suggestion +
                               R"(],"ambiguous":[],"unmatched":[],"status_bindings":[])"),
       "ok " + report_with(counts, "\"matched\":[" + suggestion +
                                       R"(],"ambiguous":[],"unmatched":[],"status_bindings":[])")},
  };
  for (const Row& r : rows) EXPECT_EQ(read_back<ab::AutoBindReport>(r.in), r.out) << r.what;
}

TEST(AutobindRecords, ItemReaderTable) {
  struct Row {
    std::string what, in, out;
  };
  // The five leading fields that the object rows share, without braces so that each row can append
  // its own rest.
  const std::string point_head =
      R"("point_id":"p1","owner_id":"u1","owner_name":"泵","label":"压力","unit":"MPa")";
  // For existing_tag, null reads as absent and the key disappears on output, while " X " keeps its
  // spaces because reading does no trimming. The score limit is 4294967295, so 4294967296 is one
  // too many. In the array form an absent tag still needs its null in sixth place: without a place
  // for each of the nine fields the length check fails.
  const Row points[] = {
      {"null existing tag is absent",
       "{" + point_head +
           R"(,"existing_tag":null,"recommended_tag":"PT1","score":90,"reasons":[]})",
       "ok {" + point_head + R"(,"recommended_tag":"PT1","score":90,"reasons":[]})"},
      {"existing tag kept untrimmed",
       "{" + point_head +
           R"(,"existing_tag":" X ","recommended_tag":"PT1","score":90,"reasons":[]})",
       "ok {" + point_head +
           R"(,"existing_tag":" X ","recommended_tag":"PT1","score":90,"reasons":[]})"},
      {"score past u32",
       "{" + point_head + R"(,"recommended_tag":"PT1","score":4294967296,"reasons":[]})",
       "error score: invalid value: integer `4294967296`, expected u32"},
      {"fractional score",
       "{" + point_head + R"(,"recommended_tag":"PT1","score":87.5,"reasons":[]})",
       "error score: invalid type: floating point `87.5`, expected u32"},
      {"array form with null", R"(["p1","u1","泵","压力","MPa",null,"PT1",90,["r"]])",
       "ok {" + point_head + R"(,"recommended_tag":"PT1","score":90,"reasons":["r"]})"},
      {"array form one short", R"(["p1","u1","泵","压力","MPa",null,"PT1",90])",
       "error invalid length 8, expected struct PointBindSuggestion with 9 elements"},
  };
  for (const Row& r : points) EXPECT_EQ(read_back<ab::PointBindSuggestion>(r.in), r.out) << r.what;

  const std::string amb_head =
      R"("point_id":"p1","owner_id":"u1","owner_name":"泵","label":"压力","unit":"MPa","question":"?")";
  // The error path goes into the list and names the index of the bad element, not just the field.
  EXPECT_EQ(read_back<ab::AmbiguousBindItem>("{" + amb_head + R"(,"candidates":["PT1"]})"),
            "error candidates[0]: invalid type: string \"PT1\", expected struct CandidateScore");
  EXPECT_EQ(
      read_back<ab::StatusBindSuggestion>(
          R"({"unit_id":"u1","unit_name":"泵","existing_status_tag":null,"recommended_tag":"RUN","score":70,"reasons":[]})"),
      R"(ok {"unit_id":"u1","unit_name":"泵","recommended_tag":"RUN","score":70,"reasons":[]})");
  // Five values for a struct of six: a short array is refused here too, not filled up with a
  // default.
  EXPECT_EQ(read_back<ab::UnmatchedBindItem>(R"(["p1","u1","泵","压力","MPa"])"),
            "error invalid length 5, expected struct UnmatchedBindItem with 6 elements");
}

TEST(AutobindRecords, ValueFormSortsKeysCompactKeepsDeclaredOrder) {
  // The first matched entry has no existing tag and the second has "T0", so both written forms
  // must show the key being left out and being present.
  ab::AutoBindReport r;
  r.screen_id = "s1";
  r.total_points = 2;
  r.already_bound = 0;
  r.candidate_count = 5;
  // Brace initialisation goes by declaration order, as the array form does: reordering the
  // struct's fields would change the meaning of these lists.
  r.matched.push_back({"p1", "u1", "泵", "压力", "MPa", std::nullopt, "PT1", 90, {"a"}});
  r.matched.push_back({"p2", "u1", "泵", "温度", "℃", std::string("T0"), "TT1", 80, {}});
  r.status_bindings.push_back({"u1", "泵", std::nullopt, "RUN", 82, {"b"}});

  EXPECT_EQ(
      record::to_compact(r),
      R"({"screen_id":"s1","total_points":2,"already_bound":0,"candidate_count":5,"matched":[)"
      R"({"point_id":"p1","owner_id":"u1","owner_name":"泵","label":"压力","unit":"MPa","recommended_tag":"PT1","score":90,"reasons":["a"]},)"
      R"({"point_id":"p2","owner_id":"u1","owner_name":"泵","label":"温度","unit":"℃","existing_tag":"T0","recommended_tag":"TT1","score":80,"reasons":[]}],)"
      R"("ambiguous":[],"unmatched":[],"status_bindings":[)"
      R"({"unit_id":"u1","unit_name":"泵","recommended_tag":"RUN","score":82,"reasons":["b"]}]})");
  // Sorting reaches the nested objects too: existing_tag comes sixth in the compact form but first
  // here. Lists keep their order, with p1 before p2.
  EXPECT_EQ(
      quarn_core::json::to_compact(record::to_value(r)),
      R"({"already_bound":0,"ambiguous":[],"candidate_count":5,"matched":[)"
      R"({"label":"压力","owner_id":"u1","owner_name":"泵","point_id":"p1","reasons":["a"],"recommended_tag":"PT1","score":90,"unit":"MPa"},)"
      R"({"existing_tag":"T0","label":"温度","owner_id":"u1","owner_name":"泵","point_id":"p2","reasons":[],"recommended_tag":"TT1","score":80,"unit":"℃"}],)"
      R"("screen_id":"s1","status_bindings":[)"
      R"({"reasons":["b"],"recommended_tag":"RUN","score":82,"unit_id":"u1","unit_name":"泵"}],)"
      R"("total_points":2,"unmatched":[]})");
  // What is written reads back the same.
  const std::string text = record::to_compact(r);
  // The key left out for p1 has to come back as an absent tag, or the comparison at the end fails.
  quarn_core::json::Reader reader(text);
  auto c = record::read_content(reader);
  ASSERT_TRUE(c);
  auto back = record::from_content<ab::AutoBindReport>(std::move(*c));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, r);
}

}  // namespace
