// Query-string extraction: splitting, percent-decoding, and values parsed as
// their keys' types with the failing key named in the answer.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/channel/words.hpp"
#include "core/record/record.hpp"
#include "server/http/extract/query.hpp"

namespace {

namespace record = quarn_core::record;
using quarn_core::channel::DatasourceMode;

// A history-like query with one key of each kind a query can carry.
struct Query {
  std::string tags;
  std::optional<std::int64_t> start_ms;
  // This zero is not what an absent key yields; the table below supplies 600.
  std::uint64_t max_points = 0;
  bool raw = false;
  DatasourceMode mode{};
  std::optional<std::uint8_t> level;
  std::optional<double> ratio;
  std::optional<std::string> note;
};
constexpr auto record_table(std::type_identity<Query>) {
  using R = Query;
  namespace r = record;
  // Keys are written out in this order, so the expected strings depend on it: `start_ms` comes
  // between `tags` and `max_points`. No key is required, which is why an empty query succeeds.
  // Absent optional keys are omitted from the output.
  return r::table<R>("Query", r::defaulted("tags", &R::tags), r::optional("start_ms", &R::start_ms),
                     r::defaulted("max_points", &R::max_points, std::uint64_t{600}),
                     r::defaulted("raw", &R::raw, false), r::defaulted("mode", &R::mode),
                     r::optional("level", &R::level), r::optional("ratio", &R::ratio),
                     r::optional("note", &R::note));
}

// Query has no required key, so this small record covers the missing-field answer.
struct Needs {
  std::string id;
};
constexpr auto record_table(std::type_identity<Needs>) {
  return record::table<Needs>("Needs", record::required("id", &Needs::id));
}

template <class T>
std::string outcome(std::optional<std::string_view> query) {
  // The view refers to the caller's string, which has to live through this call. An empty optional
  // means that there was no query at all, as opposed to an empty one.
  auto r = halvane::http::extract_query<T>(query);
  if (r) return "ok " + record::to_compact(*r);
  EXPECT_EQ(r.error().headers().first("Content-Type"), "text/plain; charset=utf-8");
  return std::to_string(r.error().status()) + " " + std::string(r.error().body_text());
}

const std::string kDefaults = R"({"tags":"","max_points":600,"raw":false,"mode":"sim"})";
const std::string kFail = "400 Failed to deserialize query string: ";

// The text is inserted without JSON escaping, so it suits only values that need none; a quote or
// backslash would break the expected string.
std::string with_tags(std::string_view tags) {
  return R"(ok {"tags":")" + std::string(tags) + R"(","max_points":600,"raw":false,"mode":"sim"})";
}

TEST(ExtractQuery, KeysAndValues) {
  struct Row {
    std::optional<std::string> query;
    std::string expected;
  };
  // Unknown keys and empty pieces between `&` have no effect, and a pair splits at its first `=`,
  // so `tags=a=b` gives `a=b`. Numbers are judged from left to right and the first problem wins:
  // twenty nines followed by `x` are too large before the `x` is reached, while `1x` followed by
  // the nines is a bad digit. 18446744073709551616 is 2^64, one past the largest value of
  // `max_points`. `1e999` is refused rather than becoming infinity.
  const Row rows[] = {
      {std::nullopt, "ok " + kDefaults},
      {"", "ok " + kDefaults},
      {"tags=a,b&max_points=50", R"(ok {"tags":"a,b","max_points":50,"raw":false,"mode":"sim"})"},
      {"from=1&tags=x", with_tags("x")},
      {"&&tags=x&", with_tags("x")},
      {"tags", with_tags("")},
      {"tags=a=b", with_tags("a=b")},
      {"tags=a&tags=b", kFail + "duplicate field `tags`"},
      {"tags=a&tags=a", kFail + "duplicate field `tags`"},
      {"note=", R"(ok {"tags":"","max_points":600,"raw":false,"mode":"sim","note":""})"},
      // Numbers: a leading "+" is taken, "-" only by signed keys.
      {"max_points=%2B7", R"(ok {"tags":"","max_points":7,"raw":false,"mode":"sim"})"},
      {"max_points=+7", kFail + "max_points: invalid digit found in string"},  // "+" is a space
      {"max_points=-1", kFail + "max_points: invalid digit found in string"},
      {"max_points=18446744073709551616",
       kFail + "max_points: number too large to fit in target type"},
      {"max_points=99999999999999999999x",
       kFail + "max_points: number too large to fit in target type"},
      {"max_points=1x99999999999999999999", kFail + "max_points: invalid digit found in string"},
      {"max_points= 5", kFail + "max_points: invalid digit found in string"},
      {"start_ms=", kFail + "start_ms: cannot parse integer from empty string"},
      {"start_ms=-", kFail + "start_ms: invalid digit found in string"},
      {"start_ms=+", kFail + "start_ms: invalid digit found in string"},
      {"start_ms=-9223372036854775808",
       R"(ok {"tags":"","start_ms":-9223372036854775808,"max_points":600,"raw":false,"mode":"sim"})"},
      {"start_ms=-9223372036854775809", kFail + "start_ms: number too small to fit in target type"},
      {"start_ms=9223372036854775808", kFail + "start_ms: number too large to fit in target type"},
      {"level=255", R"(ok {"tags":"","max_points":600,"raw":false,"mode":"sim","level":255})"},
      {"level=256", kFail + "level: number too large to fit in target type"},
      {"ratio=-1.5e3",
       R"(ok {"tags":"","max_points":600,"raw":false,"mode":"sim","ratio":-1500.0})"},
      {"ratio=.5", R"(ok {"tags":"","max_points":600,"raw":false,"mode":"sim","ratio":0.5})"},
      {"ratio=abc", kFail + "ratio: invalid float literal"},
      {"ratio=1e", kFail + "ratio: invalid float literal"},
      {"ratio=", kFail + "ratio: invalid float literal"},
      {"ratio=1e999", kFail + "ratio: invalid float literal"},
      // Booleans and words.
      {"raw=true", R"(ok {"tags":"","max_points":600,"raw":true,"mode":"sim"})"},
      {"raw=yes", kFail + "raw: provided string was not `true` or `false`"},
      {"raw=True", kFail + "raw: provided string was not `true` or `false`"},
      {"mode=ulto", R"(ok {"tags":"","max_points":600,"raw":false,"mode":"ulto"})"},
      {"mode=sims", kFail + "mode: unknown variant `sims`, expected `sim` or `ulto`"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(outcome<Query>(r.query), r.expected) << r.query.value_or("(none)");
  }
  // Missing and duplicate keys are reported without the `key: ` prefix that value errors carry,
  // since the message already names the field.
  EXPECT_EQ(outcome<Needs>(std::nullopt), kFail + "missing field `id`");
  EXPECT_EQ(outcome<Needs>("id=a&id=b"), kFail + "duplicate field `id`");
  EXPECT_EQ(outcome<Needs>("id=a"), R"(ok {"id":"a"})");
}

// Encoding alone never fails a query.
TEST(ExtractQuery, PercentDecoding) {
  struct Row {
    std::string query, tags;
  };
  // A malformed escape stays as literal text and scanning resumes right after its `%`: in `%4%41`
  // the first `%4` is kept and `%41` becomes `A`. Bytes that are not valid UTF-8, including a
  // character cut short, turn into U+FFFD, written here as EF BF BD. Keys are decoded too, so
  // `ta%67s` is `tags`, while `t+a` becomes an unknown key with a space.
  const Row rows[] = {
      {"tags=%E4%B8%AD", "中"},
      {"tags=%e4%b8%ad", "中"},
      {"tags=a+b", "a b"},
      {"tags=a%2Bb", "a+b"},
      {"tags=%26x%3D1", "&x=1"},
      {"tags=100%", "100%"},
      {"tags=%zz%4", "%zz%4"},
      {"tags=%4%41", "%4A"},
      {"tags=%FF", "\xEF\xBF\xBD"},
      {"tags=\xE4\xB8", "\xEF\xBF\xBD"},
      {"ta%67s=k", "k"},
      {"t+a=1&tags=k", "k"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(outcome<Query>(r.query), with_tags(r.tags)) << r.query;
  }
  // Splitting comes before decoding, so an encoded `=` or `&` ends up inside a key or value
  // instead of separating pairs.
  const auto pairs = halvane::http::query_pairs("a+b%3D=c%26d&=e&f");
  // An ASSERT, because the lines below index the three pairs and must not run on a shorter list.
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].key, "a b=");
  EXPECT_EQ(pairs[0].value, "c&d");
  // A pair with an empty key is still returned; it is not dropped at this level.
  EXPECT_EQ(pairs[1].key, "");
  EXPECT_EQ(pairs[1].value, "e");
  EXPECT_EQ(pairs[2].key, "f");
  EXPECT_EQ(pairs[2].value, "");
}

}  // namespace
