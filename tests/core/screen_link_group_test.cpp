/*
 * Reads links and groups on their own, outside a screen, and compares the compact form written
 * back or the exact error. Rows shuffle the input keys to show that output order comes from the
 * record and not from the input. They also separate texts with a default, which refuse null, from
 * optional keys, where null means absent.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/screen/link.hpp"
#include "screen_readers.hpp"

namespace {

using quarn_core::screen::Group;
using quarn_core::screen::Link;
using screen_readers::Row;

// Shows what a link with only its two ends becomes: medium, kind, label and points are filled in
// and written, while voltage_kv and direction stay out until they are set.
const std::string bare_link =
    R"({"from":"a","to":"b","medium":"material","kind":"flow","label":"","points":[]})";

// An integer voltage is accepted and written as a double, so 10 comes back as 10.0, but the string
// "10" is refused. When both ends are missing, `from` is the one reported, and a capitalised
// "From" does not stand in for it.
TEST(LinkRead, KeysDefaultsAndWrittenForm) {
  const Row rows[] = {
      {R"({"from":"a","to":"b"})", "ok " + bare_link},
      {R"({"points":[],"direction":"bidirectional","voltage_kv":10,"label":"主管","kind":"return",)"
       R"("medium":"water","to":"b","from":"@in"})",
       R"(ok {"from":"@in","to":"b","medium":"water","kind":"return","label":"主管",)"
       R"("voltage_kv":10.0,"direction":"bidirectional","points":[]})"},
      // Texts with a default keep "" and refuse null.
      {R"({"from":"a","to":"b","medium":""})",
       R"(ok {"from":"a","to":"b","medium":"","kind":"flow","label":"","points":[]})"},
      {R"({"from":"a","to":"b","medium":null})",
       "D: invalid type: null, expected a string at line 1 column 34"},
      {R"({"from":"a","to":"b","label":null})",
       "D: invalid type: null, expected a string at line 1 column 33"},
      // Optional keys: null is absent, "" is present.
      {R"({"from":"a","to":"b","voltage_kv":null,"direction":null})", "ok " + bare_link},
      {R"({"from":"a","to":"b","direction":""})",
       R"(ok {"from":"a","to":"b","medium":"material","kind":"flow","label":"","direction":"",)"
       R"("points":[]})"},
      {R"({"from":"a","to":"b","voltage_kv":"10"})",
       R"(D: invalid type: string "10", expected f64 at line 1 column 38)"},
      {R"({"from":"a","to":"b","points":null})",
       "D: invalid type: null, expected a sequence at line 1 column 34"},
      {R"({"from":"a","to":"b","points":[{"label":"F"}]})",
       "D: missing field `id` at line 1 column 44"},
      // Missing keys: from before to; case matters.
      {R"({})", "D: missing field `from` at line 1 column 2"},
      {R"({"to":"b"})", "D: missing field `from` at line 1 column 10"},
      {R"({"from":"a"})", "D: missing field `to` at line 1 column 12"},
      {R"({"From":"a","to":"b"})", "D: missing field `from` at line 1 column 21"},
      {R"(["a","b"])", "D: invalid type: sequence, expected struct Link at line 1 column 0"},
  };
  screen_readers::expect_rows<Link>(rows);
}

// The kind is free text kept in its own case, so "Parallel" and "parallel" stay different. A null
// note is dropped, while a present one is written after the members. The duplicate error points at
// the end of the repeated key, column 27, before its value is read.
TEST(GroupRead, KeysDefaultsAndWrittenForm) {
  const Row rows[] = {
      {R"({"id":"g","kind":"parallel"})", R"(ok {"id":"g","kind":"parallel","members":[]})"},
      {R"({"note":"","members":["p1","p2"],"kind":"Parallel","id":"g"})",
       R"(ok {"id":"g","kind":"Parallel","members":["p1","p2"],"note":""})"},
      {R"({"id":"g","kind":"train","note":null})", R"(ok {"id":"g","kind":"train","members":[]})"},
      {R"({"id":"g","kind":"cell","members":[1]})",
       "D: invalid type: integer `1`, expected a string at line 1 column 36"},
      {R"({"id":"g","kind":"cell","members":null})",
       "D: invalid type: null, expected a sequence at line 1 column 38"},
      {R"({"id":"g","kind":"cell","note":5})",
       "D: invalid type: integer `5`, expected a string at line 1 column 32"},
      {R"({"id":"g"})", "D: missing field `kind` at line 1 column 10"},
      {R"({"kind":"cell"})", "D: missing field `id` at line 1 column 15"},
      {R"({"id":"g","kind":"a","kind":"b"})", "D: duplicate field `kind` at line 1 column 27",
       R"(ok {"id":"g","kind":"b","members":[]})"},
      {R"("g")", R"(D: invalid type: string "g", expected struct Group at line 1 column 3)"},
  };
  screen_readers::expect_rows<Group>(rows);
}

}  // namespace
