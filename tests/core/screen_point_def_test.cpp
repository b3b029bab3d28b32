/*
 * Pins how a PointDef is read from JSON and written back, down to the wording and column of an
 * error. Each row holds an input and its outcome: "ok" with the record as written back, or an
 * error text. Rows where the readers disagree list further outcomes, the first being the one that
 * carries a line and column.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/screen/point_def.hpp"
#include "screen_readers.hpp"

namespace {

using quarn_core::screen::PointDef;
using screen_readers::Row;

// Written form of a point given only an id and a label. An absent value is still written, as null,
// while absent sp, lo, hi and tag leave no key, so several inputs compare equal to this text.
const std::string bare =
    R"({"id":"p","label":"L","value":null,"unit":"","kind":"analog","access":"read_only"})";
// Refusal for a value that is a list or an object. Rows append the position of the value's last
// character: in the [1] row the value fills columns 31 to 33, hence column 33.
const std::string miss = "D: data did not match any variant of untagged enum PointValue";

// Input key order has no effect on the output, which follows the declared order. In text a
// repeated key is refused before its value is read: the second "value" key ends at column 42. A
// wrongly typed sp is reported ahead of the missing id.
TEST(PointDefRead, KeysDefaultsAndWrittenForm) {
  // Access may be a bare word or a map whose single key is that word. A second map entry is
  // refused in text at the comma before it, column 49.
  const Row rows[] = {
      {R"({"id":"p","label":"L"})", "ok " + bare},
      {R"({"label":"L","id":"p","value":null})", "ok " + bare},
      // Numbers become doubles, texts stay texts.
      {R"({"id":"p","label":"L","value":5})",
       R"(ok {"id":"p","label":"L","value":5.0,"unit":"","kind":"analog","access":"read_only"})"},
      {R"({"id":"p","label":"L","value":"5"})",
       R"(ok {"id":"p","label":"L","value":"5","unit":"","kind":"analog","access":"read_only"})"},
      {R"({"id":"p","label":"L","value":true})",
       R"(ok {"id":"p","label":"L","value":true,"unit":"","kind":"analog","access":"read_only"})"},
      {R"({"id":"p","label":"L","value":[1]})", miss + " at line 1 column 33"},
      {R"({"id":"p","label":"L","value":{}})", miss + " at line 1 column 32"},
      // Optional doubles: null is absent, only numbers are read.
      {R"({"id":"p","label":"L","sp":null,"lo":0,"hi":-2.5})",
       R"(ok {"id":"p","label":"L","value":null,"unit":"","lo":0.0,"hi":-2.5,"kind":"analog","access":"read_only"})"},
      {R"({"id":"p","label":"L","sp":"5"})",
       R"(D: invalid type: string "5", expected f64 at line 1 column 30)"},
      // The empty tag is present (the point is unbound); null drops it.
      {R"({"id":"p","label":"L","tag":""})",
       R"(ok {"id":"p","label":"L","value":null,"unit":"","kind":"analog","tag":"","access":"read_only"})"},
      {R"({"id":"p","label":"L","tag":null})", "ok " + bare},
      // Texts with a default: "" stays, null fails.
      {R"({"id":"p","label":"L","kind":"","unit":"℃"})",
       R"(ok {"id":"p","label":"L","value":null,"unit":"℃","kind":"","access":"read_only"})"},
      {R"({"id":"p","label":"L","unit":null})",
       "D: invalid type: null, expected a string at line 1 column 33"},
      {R"({"id":null,"label":"L"})",
       "D: invalid type: null, expected a string at line 1 column 10"},
      // Access words.
      {R"({"id":"p","label":"L","access":"read_write"})",
       R"(ok {"id":"p","label":"L","value":null,"unit":"","kind":"analog","access":"read_write"})"},
      {R"({"id":"p","label":"L","access":{"read_write":null}})",
       R"(ok {"id":"p","label":"L","value":null,"unit":"","kind":"analog","access":"read_write"})"},
      {R"({"id":"p","label":"L","access":"READ_ONLY"})",
       "D: unknown variant `READ_ONLY`, expected `read_only` or `read_write` at line 1 column 42"},
      {R"({"id":"p","label":"L","access":5})", "S: expected value at line 1 column 32",
       "D: invalid type: integer `5`, expected string or map",
       "D: invalid type: integer `5`, expected string or map"},
      {R"({"id":"p","label":"L","access":null})", "S: expected value at line 1 column 32",
       "D: invalid type: null, expected string or map",
       "D: invalid type: null, expected string or map"},
      {R"({"id":"p","label":"L","access":{"read_only":null,"read_write":null}})",
       "S: expected value at line 1 column 49",
       "D: invalid value: map, expected map with a single key",
       "D: invalid value: map, expected map with a single key"},
      // A declared key repeats even after a null; a value cannot repeat a key.
      {R"({"id":"p","label":"L","value":null,"value":1})",
       "D: duplicate field `value` at line 1 column 42",
       R"(ok {"id":"p","label":"L","value":1.0,"unit":"","kind":"analog","access":"read_only"})"},
      {R"({"id":"p","label":"L","tag":null,"tag":"t"})",
       "D: duplicate field `tag` at line 1 column 38",
       R"(ok {"id":"p","label":"L","value":null,"unit":"","kind":"analog","tag":"t","access":"read_only"})"},
      // Missing keys are settled in declared order, after every present value.
      {"{}", "D: missing field `id` at line 1 column 2"},
      {R"({"label":"L"})", "D: missing field `id` at line 1 column 13"},
      {R"({"id":"p"})", "D: missing field `label` at line 1 column 10"},
      {R"({"sp":"5"})", R"(D: invalid type: string "5", expected f64 at line 1 column 9)"},
      {R"(["p","L"])", "D: invalid type: sequence, expected struct PointDef at line 1 column 0"},
  };
  // The table holds only texts; the template argument decides which record type reads them.
  screen_readers::expect_rows<PointDef>(rows);
}

}  // namespace
