/*
 * Checks that a status is rendered as its number followed by the standard phrase, or as the number
 * alone when no phrase is known; a phrase asked for by itself then comes back empty, as for 299.
 */
#include "core/http/reason_phrase.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ReasonPhrase, StatusTextsNameTheStandardPhraseOrTheNumberAlone) {
  struct Case {
    unsigned status;
    const char* want;
  };
  const Case cases[] = {
      {100, "100 Continue"},  // the first row
      {302, "302 Found"},
      {404, "404 Not Found"},
      {422, "422 Unprocessable Entity"},
      {425, "425 Too Early"},
      {511, "511 Network Authentication Required"},  // the last row
      {418, "418"},                                  // between rows
      {599, "599"},
      {0, "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(quarn_core::http::status_with_reason(c.status), c.want);
  EXPECT_EQ(quarn_core::http::reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(quarn_core::http::reason_phrase(299), "");
}

}  // namespace
