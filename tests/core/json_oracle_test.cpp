// Round trip against an independent JSON library: documents generated as
// nlohmann trees, written by it, read by our parser and written back by our
// writers must read (with nlohmann) into the very same tree, number kinds and
// double bits included.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"

namespace {

using nlohmann::json;

// Builds random JSON trees. The draws come from one engine, so the seed fixes the run of documents
// within a build, and an added draw changes what follows it.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  json value(int depth) {
    // Picks 7 and 8, array and object, are possible while depth is above zero; at zero the range
    // shrinks to the scalars, which ends the recursion.
    const int pick = static_cast<int>(rng_() % (depth > 0 ? 9 : 7));
    switch (pick) {
      case 0:
        return nullptr;
      case 1:
        return (rng_() & 1) != 0;
      case 2:
        return unsigned_number();
      case 3:
        // The remainder is at most 2^62 - 1, so the result lies between -2^62 and -1. It has to be
        // negative: nlohmann reads a non-negative integer back as unsigned, and same_tree would
        // see another type.
        return -static_cast<std::int64_t>(rng_() % (std::uint64_t{1} << (rng_() % 63))) - 1;
      case 4:
        return finite_double();
      case 5:
      case 6:
        return text();
      case 7: {
        json a = json::array();
        const int n = static_cast<int>(rng_() % 6);
        for (int i = 0; i < n; ++i) a.push_back(value(depth - 1));
        return a;
      }
      default: {
        json o = json::object();
        const int n = static_cast<int>(rng_() % 6);
        for (int i = 0; i < n; ++i) o[text()] = value(depth - 1);  // unique keys
        return o;
      }
    }
  }

 private:
  std::uint64_t unsigned_number() {
    switch (rng_() % 3) {
      case 0:
        return rng_() % 1000;
      case 1:
        return rng_();
      default:
        // One of the top three values of the range, which neither a signed integer nor a double
        // could carry through unharmed in general.
        return std::numeric_limits<std::uint64_t>::max() - rng_() % 3;
    }
  }

  double finite_double() {
    // The whole numbers and zeros matter here, since losing their .0 would turn them into
    // integers.
    switch (rng_() % 4) {
      case 0:
        return static_cast<double>(rng_() % 100000) / 100.0;
      case 1:
        return -static_cast<double>(rng_() % 1000);
      case 2:
        return (rng_() & 1) ? 0.0 : -0.0;
      default:
        // Redraws until finite, as JSON has no number for NaN or infinity; about one pattern in
        // 2048 is rejected.
        for (;;) {
          const double d = std::bit_cast<double>(rng_());
          if (std::isfinite(d)) return d;
        }
    }
  }

  std::string text() {
    // Fragments are appended whole, so the UTF-8 stays valid, and they mix characters that must be
    // escaped with multi-byte ones.
    static const char* const fragments[] = {"a",    "Z",    "汉", "字",   "é",  "😀",
                                            "\"",   "\\",   "/",  "\t",   "\n", "\x01",
                                            "\x1f", "\x7f", " ",  "温度", "p1"};
    std::string s;
    const int n = static_cast<int>(rng_() % 8);
    for (int i = 0; i < n; ++i) s += fragments[rng_() % std::size(fragments)];
    return s;
  }

  std::mt19937_64 rng_;
};

// Equality that tells number kinds apart and compares doubles by bits.
bool same_tree(const json& a, const json& b) {
  // Checked first because nlohmann's own comparison takes 1 and 1.0 as equal.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::number_float:
      return std::bit_cast<std::uint64_t>(a.get<double>()) ==
             std::bit_cast<std::uint64_t>(b.get<double>());
    case json::value_t::array:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_tree(a[i], b[i])) return false;
      return true;
    case json::value_t::object:
      // Equal sizes, plus finding each key of a in b, mean that the key sets match.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        const auto other = b.find(it.key());
        if (other == b.end() || !same_tree(*it, *other)) return false;
      }
      return true;
    default:
      return a == b;
  }
}

TEST(JsonOracle, GeneratedDocumentsRoundTrip) {
  Generator gen(7);
  for (int i = 0; i < 2000; ++i) {
    const json original = gen.value(5);
    // An indent of -1 gives the compact form and 2 the indented one, so the parser meets both.
    const std::string source = original.dump(i % 2 == 0 ? -1 : 2);
    const auto ours = quarn_core::json::parse(source);
    ASSERT_TRUE(ours) << source << "\n" << ours.error().text();
    for (const std::string& written :
         {quarn_core::json::to_compact(*ours), quarn_core::json::to_pretty(*ours)}) {
      const json back = json::parse(written);
      ASSERT_TRUE(same_tree(original, back)) << source << "\n" << written;
    }
  }
}

}  // namespace
