/*
 * Checks reading a batch rename request from JSON text: names must be given, and the four text
 * members default to empty. Each outcome is turned into one string, so successes and errors share
 * a table.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/record/record.hpp"
#include "core/tag_table/batch_rename.hpp"

namespace {

namespace record = quarn_core::record;
using quarn_core::tag_table::BatchRenameRequest;

// Gives "ok " and the compact written form on success, otherwise the error with its position and
// no kind letter.
std::string rename_from_text(std::string_view in) {
  auto r = record::from_text<BatchRenameRequest>(in);
  if (r) return "ok " + record::to_compact(*r);
  return r.error().text();
}

TEST(BatchRenameRecord, NamesRequiredTheRestEmptyByDefault) {
  // The array form fills members in written order, so the second element, L1_, becomes the prefix.
  // Null does not stand for an absent key: it is refused even where a default exists.
  const struct {
    std::string in, want;
  } rows[] = {
      {R"({"names":[]})", R"(ok {"names":[],"prefix":"","suffix":"","find":"","replace":""})"},
      {R"({"replace":"B","names":["T1","T2"],"find":"A","x":0})",
       R"(ok {"names":["T1","T2"],"prefix":"","suffix":"","find":"A","replace":"B"})"},
      {R"([["T1"],"L1_"])",
       R"(ok {"names":["T1"],"prefix":"L1_","suffix":"","find":"","replace":""})"},
      {"{}", "missing field `names` at line 1 column 2"},
      {"[]",
       "invalid length 0, expected struct BatchRenameRequest with 5 elements at line 1 column 2"},
      {R"({"names":"T1"})",
       R"(invalid type: string "T1", expected a sequence at line 1 column 13)"},
      {R"({"names":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"names":["T1",2]})", "invalid type: integer `2`, expected a string at line 1 column 16"},
      {R"({"names":[],"find":null})", "invalid type: null, expected a string at line 1 column 23"},
      {R"("T1")",
       R"(invalid type: string "T1", expected struct BatchRenameRequest at line 1 column 4)"},
  };
  for (const auto& r : rows) EXPECT_EQ(rename_from_text(r.in), r.want) << r.in;
}

}  // namespace
