/*
 * Reads the panels of a screen, first as records of their own and then inside a screen, and
 * compares the compact form written back or the exact error. The panels and the records within
 * them follow different rules: the panels must be an object and keep undeclared keys, while the
 * inner records also accept an array of their fields in declared order. Much of the first table is
 * about what is written for something empty, null or absent, since those three do not always come
 * out the same.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/screen/screen.hpp"
#include "screen_readers.hpp"

namespace {

using quarn_core::screen::Panels;
using quarn_core::screen::Screen;
using screen_readers::Row;

// An array fills the fields from the left: ["C2","L","<5",null,false] gives code, label, limit, a
// null ref that is then left out, and ok set to false. Fields past the end of a shorter array take
// their defaults, so ["mix"] becomes a step with status "pending", and an empty array becomes a
// KPI with empty label and unit. A check that does not mention ok gets true, but null or the
// string "true" is refused there.
TEST(PanelsRead, KeysInnerRecordsAndOmissions) {
  // Rows for arrays that are too long carry three outcomes, since the same mistake is worded in
  // three ways. In the KPI row four fields are allowed, and the first message points at column 25,
  // where the fifth element begins. A repeated "kpis" shows the other split: an error in the first
  // outcome, the later list winning in the second.
  const Row rows[] = {
      {"{}", R"(ok {"kpis":[]})"},
      // Every declared key, shuffled, written back in declared order.
      {R"({"ccp_checks":[{"ok":false,"ref":"t1","limit":"≥72℃","label":"杀菌","code":"CCP1"}],)"
       R"("batch_steps":[{"duration":"5 min","status":"done","name":"投料"}],)"
       R"("table":{"rows":[["a","b"],[]],"columns":["c"],"title":"记录"},)"
       R"("trend":{"series":["t1","t2"],"title":"温度"},"kpis":[{"unit":"t","value":3,"ref":"p",)"
       R"("label":"产量"}],"default_selected_unit":"u1"})",
       R"(ok {"default_selected_unit":"u1","kpis":[{"label":"产量","ref":"p","value":3,"unit":"t"}],)"
       R"("trend":{"title":"温度","series":["t1","t2"]},"table":{"title":"记录","columns":["c"],)"
       R"("rows":[["a","b"],[]]},"batch_steps":[{"name":"投料","status":"done","duration":"5 min"}],)"
       R"("ccp_checks":[{"code":"CCP1","label":"杀菌","limit":"≥72℃","ref":"t1","ok":false}]})"},
      // No array form for the panels themselves.
      {"null", "D: invalid type: null, expected struct Panels at line 1 column 4"},
      {"[]", "D: invalid type: sequence, expected struct Panels at line 1 column 0"},
      {R"("p")", R"(D: invalid type: string "p", expected struct Panels at line 1 column 3)"},
      // Optional records: null is absent, {} is a record of defaults.
      {R"({"trend":null,"table":null,"default_selected_unit":null})", R"(ok {"kpis":[]})"},
      {R"({"trend":{},"table":{}})",
       R"(ok {"kpis":[],"trend":{"title":"","series":[]},"table":{"title":"","columns":[],"rows":[]}})"},
      {R"({"table":{"rows":[["a",1]]}})",
       "D: invalid type: integer `1`, expected a string at line 1 column 24"},
      {R"({"trend":{"series":null}})",
       "D: invalid type: null, expected a sequence at line 1 column 23"},
      // Lists: empty batch steps and checks are left out, kpis never; null fails.
      {R"({"kpis":[],"batch_steps":[],"ccp_checks":[]})", R"(ok {"kpis":[]})"},
      {R"({"kpis":null})", "D: invalid type: null, expected a sequence at line 1 column 12"},
      {R"({"batch_steps":null})", "D: invalid type: null, expected a sequence at line 1 column 19"},
      {R"({"ccp_checks":null})", "D: invalid type: null, expected a sequence at line 1 column 18"},
      {R"({"kpis":[null]})", "D: invalid type: null, expected struct KpiItem at line 1 column 13"},
      // Repeats and case.
      {R"({"kpis":[],"kpis":[{}]})", "D: duplicate field `kpis` at line 1 column 17",
       R"(ok {"kpis":[{"label":"","unit":""}]})"},
      {R"({"KPIS":[1],"kpis":[]})", R"(ok {"kpis":[],"KPIS":[1]})"},
      {R"({"controls":[{"id":"b"}],"zz":1,"aa":2,"zz":3})",
       R"(ok {"kpis":[],"aa":2,"controls":[{"id":"b"}],"zz":3})"},
      // KPI items: the value held as read, null dropped, undeclared keys lost.
      {R"({"kpis":[{"label":"L","value":{"b":1,"a":[2.5]},"x":1}]})",
       R"(ok {"kpis":[{"label":"L","value":{"a":[2.5],"b":1},"unit":""}]})"},
      {R"({"kpis":[{"label":"L","value":null}]})", R"(ok {"kpis":[{"label":"L","unit":""}]})"},
      {R"({"kpis":[{"label":null}]})",
       "D: invalid type: null, expected a string at line 1 column 22"},
      // The array form of the inner records: declared order, trailing defaults.
      {R"({"kpis":[["L","p",42,"t"],[]]})",
       R"(ok {"kpis":[{"label":"L","ref":"p","value":42,"unit":"t"},{"label":"","unit":""}]})"},
      {R"({"kpis":[["L","p",1,"u","x"]]})", "S: trailing characters at line 1 column 25",
       "D: invalid length 5, expected fewer elements in array",
       "D: invalid length 5, expected 4 elements in sequence"},
      {R"({"trend":["T",["a"]],"table":["T",["c"],[["x"]]]})",
       R"(ok {"kpis":[],"trend":{"title":"T","series":["a"]},)"
       R"("table":{"title":"T","columns":["c"],"rows":[["x"]]}})"},
      {R"({"trend":["T",[],0]})", "S: trailing characters at line 1 column 18",
       "D: invalid length 3, expected fewer elements in array",
       "D: invalid length 3, expected 2 elements in sequence"},
      // Batch steps and checks.
      {R"({"batch_steps":[["mix"]]})",
       R"(ok {"kpis":[],"batch_steps":[{"name":"mix","status":"pending"}]})"},
      {R"({"batch_steps":[{"name":"mix","duration":5}]})",
       "D: invalid type: integer `5`, expected a string at line 1 column 42"},
      {R"({"batch_steps":[{"name":"mix","duration":null,"status":""}]})",
       R"(ok {"kpis":[],"batch_steps":[{"name":"mix","status":""}]})"},
      {R"({"ccp_checks":[{"code":"C1"},["C2","L","<5",null,false]]})",
       R"(ok {"kpis":[],"ccp_checks":[{"code":"C1","label":"","limit":"","ok":true},)"
       R"({"code":"C2","label":"L","limit":"<5","ok":false}]})"},
      {R"({"ccp_checks":[{"ok":null}]})",
       "D: invalid type: null, expected a boolean at line 1 column 25"},
      {R"({"ccp_checks":[{"ok":"true"}]})",
       R"(D: invalid type: string "true", expected a boolean at line 1 column 27)"},
      {R"({"ccp_checks":[1]})",
       "D: invalid type: integer `1`, expected struct CcpCheck at line 1 column 16"},
  };
  // The array is passed whole, so rows can be added or removed without keeping a count.
  screen_readers::expect_rows<Panels>(rows);
}

// Inside a screen: absent panels are the empty panels; present ones must be objects.
TEST(PanelsRead, WithinAScreen) {
  // The head is 43 characters long and ,"panels": adds 10, so a value placed there starts after
  // column 53. That explains the columns below: 53 for the array, 57 for the last letter of null
  // and 59 for the closing quote of "none".
  const std::string head = R"({"id":"s","title":"T","archetype":"process")";
  // Folds both outcomes into one string, the panels in compact form or the error text, so that a
  // screen which unexpectedly reads or fails shows up in the comparison instead of ending the
  // test. The error text has no letter in front here, unlike in the table above.
  auto panels_of = [&](const std::string& extra) {
    auto s = quarn_core::record::from_text<Screen>(head + extra + "}");
    return s ? quarn_core::record::to_compact(s->panels) : s.error().text();
  };
  // Leaving the key out and giving it as null are not the same: the first yields the empty panels,
  // the second is refused.
  EXPECT_EQ(panels_of(""), R"({"kpis":[]})");
  EXPECT_EQ(panels_of(R"(,"panels":null)"),
            "invalid type: null, expected struct Panels at line 1 column 57");
  EXPECT_EQ(panels_of(R"(,"panels":[])"),
            "invalid type: sequence, expected struct Panels at line 1 column 53");
  EXPECT_EQ(panels_of(R"(,"panels":"none")"),
            R"(invalid type: string "none", expected struct Panels at line 1 column 59)");
  // This screen has no units at all, yet the selected unit is accepted and kept. Reading does not
  // check that the id refers to an existing unit, so code using it must allow for one that is not
  // there.
  EXPECT_EQ(panels_of(R"(,"panels":{"default_selected_unit":"missing"})"),
            R"({"default_selected_unit":"missing","kpis":[]})");
}

}  // namespace
