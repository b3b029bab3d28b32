// halvane-smoke: parses a JSON document (a built-in sample, or the file named
// by the only argument) and prints it in the pretty form. A syntax fault goes
// to standard error with its position, and the exit status is 1.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"

namespace {

constexpr std::string_view kSample = R"({
  "project": "一号产线",
  "screens": [
    {"id": "boiler", "title": "锅炉房 \"A\"", "canvas": {"width": 1920, "height": 1080}, "zones": []},
    {"id": "pump", "title": "泵站\t2", "units": {}, "note": "\u6e29\u5ea6/压力 \ud83d\ude00"}
  ],
  "numbers": {
    "unsigned": 18446744073709551615, "negative": -42, "fraction": 0.5, "whole": 3.0,
    "tiny": 0.000001, "large": 1e16, "beyond_64_bits": 18446744073709551616, "negative_zero": -0
  },
  "flags": [true, false, null]
})";

bool read_file(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fputs("用法：halvane-smoke [JSON 文件]\n", stderr);
    return 2;
  }
  std::string text;
  if (argc == 2) {
    if (!read_file(argv[1], text)) {
      std::fprintf(stderr, "读取文件失败：%s\n", argv[1]);
      return 1;
    }
  } else {
    text = kSample;
  }
  const auto value = quarn_core::json::parse(text);
  if (!value) {
    std::fprintf(stderr, "%s\n", value.error().text().c_str());
    return 1;
  }
  const std::string pretty = quarn_core::json::to_pretty(*value);
  std::fwrite(pretty.data(), 1, pretty.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
