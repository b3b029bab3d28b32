// JSON body extraction over requests parsed in-process by Beast: the media
// type on the header alone, the body limit for both framings, then decoding
// with the failing key's path in the answer.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "server/support/beast_request.hpp"
#include "core/record/record.hpp"
#include "core/tag_table/words.hpp"
#include "server/http/extract/json_body.hpp"
#include "support/run_awaitable.hpp"
#include "server/support/body_refusals.hpp"

namespace {

namespace record = quarn_core::record;
using halvane_test::BeastRequest;
using halvane_test::raw_chunked;
using halvane_test::raw_request;
using quarn_core::tag_table::TagKind;

struct Item {
  std::string name;
  // An absent kind keeps this value-initialised value, which the expected outputs below print as
  // `io`.
  TagKind kind{};
};
// The tag argument carries the type without needing an object, so each record type can have its
// own overload. A required key that is absent fails the decoding; a defaulted one does not.
constexpr auto record_table(std::type_identity<Item>) {
  return record::table<Item>("Item", record::required("name", &Item::name),
                             record::defaulted("kind", &Item::kind));
}

// A small tag-like body.
struct TagBody {
  std::string name;
  TagKind kind{};
  std::vector<Item> items;
  // Left out of the compact output when absent, whereas an empty `items` is still printed as `[]`.
  // The expected strings rely on this difference.
  std::optional<quarn_core::json::Value> value;
};
// The name and the number of keys show up in error texts, as in "struct TagBody with 4 elements".
// Adding a key here means changing that row too.
constexpr auto record_table(std::type_identity<TagBody>) {
  using R = TagBody;
  return record::table<R>(
      "TagBody", record::required("name", &R::name), record::defaulted("kind", &R::kind),
      record::defaulted("items", &R::items), record::optional("value", &R::value));
}

using halvane_test::kJsonHeader;
using halvane_test::k400;
using halvane_test::k415;
using halvane_test::k422;
// 2 MiB, counted over the body alone. A body of exactly this size is accepted and one byte more is
// refused.
constexpr std::size_t kLimit = 2'097'152;
const std::string kKinds = "one of `io`, `internal`, `calc`, `system`";
const std::string k413 = "413 Failed to buffer the request body: length limit exceeded";

// "ok {compact record}", "no body", or "{status} {body}" of the answer, whose
// content type must be plain text.
template <class T>
std::string outcome(const halvane::http::Extracted<T>& r) {
  if (r) {
    // The optional extractor can succeed without a value, so its result has one more layer to
    // unwrap. The branch is chosen at compile time because `**r` would not fit a plain TagBody.
    if constexpr (std::is_same_v<T, std::optional<TagBody>>) {
      return *r ? "ok " + record::to_compact(**r) : "no body";
    } else {
      return "ok " + record::to_compact(*r);
    }
  }
  EXPECT_EQ(r.error().headers().first("Content-Type"), "text/plain; charset=utf-8");
  return std::to_string(r.error().status()) + " " + std::string(r.error().body_text());
}

// The answer together with how often the body was read, so that a test can tell a refusal made on
// the header from one made after reading.
struct Run {
  std::string outcome;
  int body_reads = 0;
};

// Parses `raw` into a new request for each call, so read counts do not add up between calls. The
// count is taken after the coroutine has finished.
Run extract(const std::string& raw, bool optional = false) {
  boost::asio::io_context ioc;
  BeastRequest req(ioc, raw);
  Run run;
  if (optional) {
    run.outcome = outcome(
        halvane_test::run_awaitable(ioc, halvane::http::extract_optional_json<TagBody>(req.request())));
  } else {
    run.outcome =
        outcome(halvane_test::run_awaitable(ioc, halvane::http::extract_json<TagBody>(req.request())));
  }
  run.body_reads = req.body_reads();
  return run;
}

// The arrays sit inside the outer object, so the real depth is `levels` + 1. 126 arrays decode and
// 127 exceed the recursion limit. The text before the first bracket is 20 bytes long, hence column
// 147 = 20 + 127 in the error.
std::string nested(std::size_t levels) {
  return R"({"name":"a","value":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// A body of exactly `size` bytes that decodes.
std::string padded(std::size_t size) {
  // The head is 19 bytes and the tail 2, so `size` must be at least 21 or the unsigned subtraction
  // wraps. `pad` is not a key of TagBody and is skipped, which leaves the decoded record the same
  // for every size.
  const std::string head = R"({"name":"a","pad":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

TEST(ExtractJson, DecodingAnswersWithPathAndPosition) {
  struct Row {
    std::string body, expected;
  };
  // Columns count from 1 and point at the last byte consumed. For the kind `ioo`, 19 bytes come
  // before the value and the quoted word takes 5, giving column 24. An unknown word is a 422, but
  // a number in its place is a 400. Records may also be written as arrays: `["y","io"]` passes as
  // an item, and `[]` fails on its length rather than its type.
  const Row rows[] = {
      {"{}", k422 + "missing field `name` at line 1 column 2"},
      {R"({"name":"a","kind":"ioo"})",
       k422 + "kind: unknown variant `ioo`, expected " + kKinds + " at line 1 column 24"},
      {R"({"name":"a","kind":5})", k400 + "kind: expected value at line 1 column 20"},
      {R"({"name":"a"} x)", k400 + "trailing characters at line 1 column 14"},
      {R"({"name":"a","kind":{"calc":1}})",
       k422 + "kind.calc: invalid type: integer `1`, expected unit at line 1 column 28"},
      {R"({"name":"a","items":[{"name":"x"},["y","io"],{"name":"z","kind":"ioo"}]})",
       k422 + "items[2].kind: unknown variant `ioo`, expected " + kKinds + " at line 1 column 69"},
      {R"({"name":"a","items":[{"kind":"io"}]})",
       k422 + "items[0]: missing field `name` at line 1 column 34"},
      {R"({"name":"a","name":"a"})", k422 + "duplicate field `name` at line 1 column 18"},
      {"[]", k422 + "invalid length 0, expected struct TagBody with 4 elements at line 1 column 2"},
      {"5", k422 + "invalid type: integer `5`, expected struct TagBody at line 1 column 1"},
      {"", k400 + "EOF while parsing a value at line 1 column 0"},
      {R"({"name":"a")", k400 + "EOF while parsing an object at line 1 column 11"},
      {nested(127), k400 + "value: recursion limit exceeded at line 1 column 147"},
      {R"({"name":"a","kind":"calc"})", R"(ok {"name":"a","kind":"calc","items":[]})"},
      {nested(126), "ok " + nested(126).substr(0, 11) + R"(,"kind":"io","items":[],"value":)" +
                        std::string(126, '[') + std::string(126, ']') + "}"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(extract(raw_request(kJsonHeader, r.body)).outcome, r.expected) << r.body.substr(0, 80);
  }
}

// Skipping an unknown key has no depth limit and no recursion to overflow.
TEST(ExtractJson, DeepUnknownValueJustUnderTheLimit) {
  const std::string head = R"({"name":"a","junk":)";
  // Two brackets per level, after setting aside the head and the closing brace: (2,097,152 - 19 -
  // 1) / 2 = 1,048,566. Rounding down can lose one byte at most, which is the slack the two
  // assertions below allow.
  const std::size_t levels = (kLimit - head.size() - 1) / 2;
  const std::string body = head + std::string(levels, '[') + std::string(levels, ']') + "}";
  ASSERT_LE(body.size(), kLimit);
  ASSERT_GT(body.size(), kLimit - 2);
  // The same nesting under `value` would be refused at 127 arrays. Here the key is unknown, so its
  // value is passed over and leaves no trace in the output.
  EXPECT_EQ(extract(raw_request(kJsonHeader, body)).outcome, R"(ok {"name":"a","kind":"io","items":[]})");
}

// The media type is judged on the header: a refused request's body is never read.
TEST(ExtractJson, MediaTypeBeforeAnyBodyByte) {
  struct Row {
    std::string header;
    std::string body;
    std::string strict, optional;  // extract_json, extract_optional_json
  };
  const std::string ok = R"(ok {"name":"a","kind":"io","items":[]})";
  const std::string doc = R"({"name":"a"})";
  // 3 MiB, past the 2 MiB limit, so an extractor that looked at the length first would answer 413.
  const std::string big(3 * 1024 * 1024, ' ');
  // A missing header and an unsuitable one differ for the optional extractor: without the header
  // it reports no body, even if bytes follow, while an empty or foreign type is a 415 for both.
  // With a JSON type, an empty body is a decoding error in both.
  const Row rows[] = {
      {std::string(kJsonHeader), doc, ok, ok},
      {"Content-Type: application/vnd.example+json; charset=utf-8\r\n", doc, ok, ok},
      {"Content-Type: Application/JSON\r\n", doc, ok, ok},
      {"Content-Type: application/json;charset=\"utf-8\"\r\n", doc, ok, ok},
      {"Content-Type: text/plain\r\n", doc, k415, k415},
      {"Content-Type: application/jsonx\r\n", doc, k415, k415},
      {"Content-Type: text/json\r\n", doc, k415, k415},                // the type is pinned
      {"Content-Type: text/vnd.example+json\r\n", doc, k415, k415},
      {"Content-Type: application/geojson\r\n", doc, k415, k415},      // and the "+" of the suffix
      {"Content-Type: application/vnd.example+JSON\r\n", doc, ok, ok},
      {"Content-Type: json\r\n", doc, k415, k415},
      {"Content-Type: \r\n", doc, k415, k415},
      {"", doc, k415, "no body"},
      {"", "", k415, "no body"},
      {"Content-Type: text/plain\r\n", big, k415, k415},  // not 413: the type comes first
      {"", big, k415, "no body"},
      {std::string(kJsonHeader), "", k400 + "EOF while parsing a value at line 1 column 0",
       k400 + "EOF while parsing a value at line 1 column 0"},
      {std::string(kJsonHeader), "  ", k400 + "EOF while parsing a value at line 1 column 2",
       k400 + "EOF while parsing a value at line 1 column 2"},
  };
  for (const auto& r : rows) {
    const auto raw = raw_request(r.header, r.body);
    const auto strict = extract(raw);
    EXPECT_EQ(strict.outcome, r.strict) << r.header << r.body.substr(0, 20);
    const auto optional = extract(raw, true);
    EXPECT_EQ(optional.outcome, r.optional) << r.header << r.body.substr(0, 20);
    // Read counts are checked just for the outcomes that the header decides; the other rows have
    // to read the body.
    if (r.strict == k415) {
      EXPECT_EQ(strict.body_reads, 0) << r.header;
    }
    if (r.optional == k415 || r.optional == "no body") {
      EXPECT_EQ(optional.body_reads, 0) << r.header;
    }
  }
}

TEST(ExtractJson, BodyLimitForBothFramings) {
  const std::string ok = R"(ok {"name":"a","kind":"io","items":[]})";
  const std::string at_limit = padded(kLimit);
  const std::string over = padded(kLimit + 1);
  ASSERT_EQ(at_limit.size(), kLimit);

  EXPECT_EQ(extract(raw_request(kJsonHeader, at_limit)).outcome, ok);
  // The limit applies to the decoded payload, since the chunk framing makes these requests longer
  // on the wire. A size of 65536 divides the body evenly into 32 chunks, while 1000 leaves a last
  // chunk of 152 bytes.
  EXPECT_EQ(extract(raw_chunked(kJsonHeader, at_limit, 65536)).outcome, ok);
  EXPECT_EQ(extract(raw_chunked(kJsonHeader, at_limit, 1000)).outcome, ok);

  // A declared length over the limit is refused before any byte is read.
  const auto declared = extract(raw_request(kJsonHeader, over));
  EXPECT_EQ(declared.outcome, k413);
  EXPECT_EQ(declared.body_reads, 0);
  // Chunked framing announces no total, so the excess shows up only as chunks arrive. The last
  // size, `kLimit + 1`, puts the whole body into a single chunk that is too large by itself.
  EXPECT_EQ(extract(raw_chunked(kJsonHeader, over, 65536)).outcome, k413);
  EXPECT_EQ(extract(raw_chunked(kJsonHeader, over, 1000)).outcome, k413);
  EXPECT_EQ(extract(raw_chunked(kJsonHeader, over, kLimit + 1)).outcome, k413);
  EXPECT_EQ(extract(raw_request(kJsonHeader, over), true).outcome, k413);
}

// The sender goes away in the middle of the body.
TEST(ExtractJson, UnreadableBodyNamesTheTransportError) {
  std::string raw = raw_request(kJsonHeader, R"({"name":"a"})");
  // Cut after the request was built, so the header still promises the full 12 bytes while 8
  // arrive. Shortening the document before `raw_request` would give a complete request with bad
  // JSON instead.
  raw.resize(raw.size() - 4);
  EXPECT_EQ(extract(raw).outcome, "400 Failed to buffer the request body: partial message");
  EXPECT_EQ(extract(raw, true).outcome, "400 Failed to buffer the request body: partial message");
}

}  // namespace
