// What a plugin sends back before anyone reads it: lines cut at their cap
// whatever the chunks they arrive in, tool texts cut to their budget, and the
// memory log's bounds.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "core/json/value.hpp"
#include "plugins/host/cap_output.hpp"
#include "plugins/host/line_reader.hpp"
#include "plugins/host/log_sink.hpp"

namespace {

namespace json = quarn_core::json;
using namespace quarn_plugins::host;

// Each read as text: "line:<bytes>", "long:<n>", "end".
std::vector<std::string> cut_lines(std::string_view input, std::size_t cap, std::size_t chunk) {
  // One CappedLine serves the whole input, so a line begun in one chunk is carried into the next,
  // and bytes past the cap are still counted.
  CappedLine line(cap);
  std::vector<std::string> reads;
  const auto word = [](const PipeRead& read) -> std::string {
    if (const auto* l = std::get_if<PipeLine>(&read)) return "line:" + l->bytes;
    if (const auto* t = std::get_if<PipeLineTooLong>(&read)) return "long:" + std::to_string(t->length);
    return "end";
  };
  // `chunk` must be at least 1, or `at` would never advance. The last piece may be shorter, since
  // substr stops at the end of the input.
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    std::string_view piece = input.substr(at, chunk);
    // A piece can hold several lines. take() reports how many bytes it used, and the rest is
    // offered again after a completed line has been collected with finish().
    while (!piece.empty()) {
      piece.remove_prefix(line.take(piece));
      if (line.complete()) reads.push_back(word(line.finish()));
    }
  }
  // The end of the stream.
  for (;;) {
    // With no bytes left, finish() first gives up an unterminated tail and then reports the end.
    // For "ab\nxy" this loop adds "line:xy" and then "end"; for an empty input it adds "end" at
    // once.
    reads.push_back(word(line.finish()));
    if (reads.back() == "end") return reads;
  }
}

TEST(CappedLine, CutsLinesAtTheCapWhateverTheChunks) {
  using Reads = std::vector<std::string>;
  struct Row {
    const char* name;
    std::string input;
    Reads reads;
  };
  const Row rows[] = {
      {"two lines", "ab\ncd\n", {"line:ab", "line:cd", "end"}},
      {"exactly the cap", "abcd\n", {"line:abcd", "end"}},
      {"one byte over", "abcde\nok\n", {"long:5", "line:ok", "end"}},
      {"far over, then a line", std::string(50, 'z') + "\nok\n", {"long:50", "line:ok", "end"}},
      {"a CR stays", "a\r\n", {"line:a\r", "end"}},
      {"empty lines count", "\n\n", {"line:", "line:", "end"}},
      {"an unterminated tail is a line", "ab\nxy", {"line:ab", "line:xy", "end"}},
      {"an unterminated tail over the cap", "abcdefgh", {"long:8", "end"}},
      {"nothing", "", {"end"}},
  };
  for (const auto& row : rows) {
    // With a cap of 4, "abcde\nok\n" arrives byte by byte, then as "abc", "de\n", "ok\n", then in
    // one piece. The reads must be the same each time, so the state kept between calls may not
    // depend on the chunk borders.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      SCOPED_TRACE(std::string(row.name) + ", chunks of " + std::to_string(chunk));
      EXPECT_EQ(cut_lines(row.input, 4, chunk), row.reads);
    }
  }
}

json::Value text_part(std::string text) {
  return json::Object{{"text", std::move(text)}, {"type", "text"}};
}

// Needs a result whose "content" is a list with an object at `i` that holds a string "text"; the
// lookups are not checked for absence.
std::string text_at(const json::Value& result, std::size_t i) {
  return result.as_object().find("content")->as_array()[i].as_object().find("text")->as_string();
}

TEST(CapOutput, CutsTextsToTheirBudget) {
  const std::string marker(kToolTextCutMarker);
  ASSERT_EQ(marker.size(), 51u);
  const std::string big(800'000, 'a');
  {
    SCOPED_TRACE("the second text is cut so that both fill the budget; a third is the marker");
    const json::Value capped = cap_output(json::Object{
        {"content", json::Array{text_part(big), text_part(big), text_part("more"), text_part("")}}});
    EXPECT_EQ(text_at(capped, 0), big);
    // The budget is shared by the texts in order: 1 048 576 - 800 000 leaves 248 576 bytes for the
    // second text. The marker comes on top of that, which is why the sum below subtracts it.
    EXPECT_EQ(text_at(capped, 1), std::string(kToolTextBudget - big.size(), 'a') + marker);
    EXPECT_EQ(text_at(capped, 0).size() + text_at(capped, 1).size() - marker.size(),
              kToolTextBudget);
    // Nothing is left for "more", so none of it survives. The empty text after it loses nothing
    // and therefore gets no marker.
    EXPECT_EQ(text_at(capped, 2), marker);
    EXPECT_EQ(text_at(capped, 3), "");
  }
  {
    SCOPED_TRACE("a cut inside a Chinese character falls before it");
    // 1 048 575 bytes of ASCII, then 中 (3 bytes): only its first byte would fit.
    const std::string text = std::string(kToolTextBudget - 1, 'a') + "中";
    const json::Value capped = cap_output(json::Object{{"content", json::Array{text_part(text)}}});
    // One byte of the budget stays unused here, because keeping it would leave a broken UTF-8
    // sequence in the result.
    EXPECT_EQ(text_at(capped, 0), std::string(kToolTextBudget - 1, 'a') + marker);
  }
  {
    SCOPED_TRACE("other parts stay as they are");
    const json::Value image = json::Object{{"data", std::string(2'000'000, 'i')}, {"type", "image"}};
    const json::Value odd_text = json::Object{{"text", 5}, {"type", "text"}};
    // The text is exactly as long as the budget and must come back uncut, so the 2 000 000 bytes
    // of image before it, and those of the structured content, do not count.
    const json::Value result = json::Object{
        {"content", json::Array{image, odd_text, "plain", text_part(std::string(kToolTextBudget, 'b')),
                                image}},
        {"isError", true},
        {"structuredContent", json::Object{{"big", std::string(2'000'000, 's')}}}};
    json::Value expected = result;
    EXPECT_EQ(cap_output(result), expected);
  }
  {
    SCOPED_TRACE("results without a content list");
    for (const json::Value& v : {json::Value(nullptr), json::Value("text"),
                                 json::Value(json::Object{{"content", "not a list"}})})
      EXPECT_EQ(cap_output(v), v);
  }
}

TEST(MemorySink, KeepsTheFirstLinesCutToTheirLength) {
  const LogSink sink = LogSink::memory();
  // The copy shares its lines with the original: the first line goes in through one and the others
  // through the other, and all are read back from `sink`.
  const LogSink copy = sink;
  std::string long_line;
  for (int i = 0; i < 2500; ++i) long_line += "字";
  copy.line(long_line);
  // The long line and these 399 fill the log to its 400 lines, so the next one is dropped and the
  // oldest are kept.
  for (int i = 1; i < 400; ++i) sink.line("line " + std::to_string(i));
  sink.line("line 400 is dropped");
  const auto lines = sink.memory_lines()->lines();
  ASSERT_EQ(lines.size(), kMemoryLogLines);
  // The length limit counts characters, not bytes: 2000 of the 2500 characters stay, at 3 bytes
  // each in UTF-8, or 6000 bytes.
  EXPECT_EQ(lines.front(), long_line.substr(0, 2000 * 3));
  EXPECT_EQ(lines.back(), "line 399");
}

}  // namespace
