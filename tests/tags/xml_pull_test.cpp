// The pull parser of the streamed workbook parts: each document as the
// events it gives, fed whole and one byte at a time (so every token
// straddles reads), and the faults it stops at.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tags/table_io/xml_pull.hpp"

namespace {

using quarn_tags::table_io::XmlPull;

// "<name a=v>" for a start (attributes r and t only), "</name>", "'text'",
// then "done" or "failed: why".
std::string trace(const std::string& xml, std::size_t step, std::size_t max_token = 256) {
  // The reader captures this position by reference, so it must be declared before the parser and
  // outlive it.
  std::size_t at = 0;
  XmlPull pull(
      [&](char* into, std::size_t size) -> std::int64_t {
        // Takes the smallest of the parser's buffer, the step and what is left. Once the document
        // is used up this is 0, and returning 0 tells the parser that the input has ended.
        const std::size_t n = std::min({size, step, xml.size() - at});
        std::memcpy(into, xml.data() + at, n);
        at += n;
        return static_cast<std::int64_t>(n);
      },
      max_token);
  std::string out;
  // Ends through the returns for done and failed; the other events add to the text and go on.
  for (;;) {
    switch (pull.next()) {
      case XmlPull::Event::start:
        out += "<" + std::string(pull.name());
        // A fixed order makes the trace independent of the order of attributes in the document.
        for (const char* a : {"r", "t"}) {
          if (pull.has_attribute(a)) out += " " + std::string(a) + "=" + std::string(pull.attribute(a));
        }
        out += ">";
        break;
      case XmlPull::Event::end:
        out += "</" + std::string(pull.name()) + ">";
        break;
      case XmlPull::Event::text:
        out += "'" + std::string(pull.text()) + "'";
        break;
      case XmlPull::Event::done:
        return out + "done";
      case XmlPull::Event::failed:
        // The events before the fault stay in the text, so a case also shows how far the parser
        // got: "<a><b></a>" gives both starts and then the failure.
        return out + "failed: " + pull.error();
    }
  }
}

TEST(XmlPull, EventsWholeAndByteByByte) {
  const struct {
    const char* what;
    std::string xml;
    std::string events;
  } cases[] = {
      {"prefixes dropped, self-closing ends",
       R"(<?xml version="1.0"?><x:a r="1"><b t='s'/></x:a>)", "<a r=1><b t=s></b></a>done"},
      {"entities and character references",
       "<a r=\"&lt;&#65;&#x42;\">&amp;&quot;&apos;&gt;&#x4E2D;&unknown;&#0;</a>",
       "<a r=<AB>'&\"'>中&unknown;&#0;'</a>done"},
      {"CDATA is raw text", "<a><![CDATA[<b>&amp;]]></a>", "<a>'<b>&amp;'</a>done"},
      {"comments and a DOCTYPE with its subset are skipped",
       "<!DOCTYPE a [<!ENTITY e \"x>y\">]><!-- <b> --><a>&e;</a>", "<a>'&e;'</a>done"},
      {"whitespace outside the root is dropped", "\n<a> </a>\n", "<a>' '</a>done"},
      {"end tag with trailing space", "<a></a >", "<a></a>done"},
      {"mismatched end", "<a><b></a>", "<a><b>failed: 结束标签与开始标签不匹配"},
      {"unclosed element", "<a><b>", "<a><b>failed: 文档意外结束"},
      {"no root", "  ", "failed: 没有根元素"},
      {"two roots", "<a/><b/>", "<a></a>failed: 文档有多个根元素"},
      {"text outside the root", "x<a/>", "failed: 根元素之外有文本"},
      {"attribute without quotes", "<a r=1/>", "failed: 属性值缺少引号"},
      {"text run past the token bound", "<a>" + std::string(300, 'x') + "</a>",
       "<a>failed: 文本过长"},
      {"tag past the token bound", "<a r=\"" + std::string(300, 'x') + "\"/>",
       "failed: 标签过长或未闭合"},
  };
  // Both runs must give the same events, so the result cannot depend on where reads split the
  // input. The step of 1 << 20 exceeds every document here and so never limits a read. The two
  // cases with 300 letters exceed the token bound of 256 in either run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(trace(c.xml, 1 << 20), c.events);
    EXPECT_EQ(trace(c.xml, 1), c.events);
  }
}

TEST(XmlPull, DepthAndOpenNames) {
  std::size_t at = 0;
  const std::string xml = "<a><b><c/></b></a>";
  XmlPull pull(
      [&](char* into, std::size_t size) -> std::int64_t {
        const std::size_t n = std::min(size, xml.size() - at);
        std::memcpy(into, xml.data() + at, n);
        at += n;
        return static_cast<std::int64_t>(n);
      },
      256);
  ASSERT_EQ(pull.next(), XmlPull::Event::start);
  ASSERT_EQ(pull.next(), XmlPull::Event::start);
  ASSERT_EQ(pull.next(), XmlPull::Event::start);
  // The self-closing c counts as open after its start event, so a, b and c make a depth of 3.
  EXPECT_EQ(pull.depth(), 3u);
  // Names are counted from the innermost element outwards: 0 is c and 2 is the root. Asking beyond
  // the root gives an empty name rather than a failure.
  EXPECT_EQ(pull.open_name(0), "c");
  EXPECT_EQ(pull.open_name(2), "a");
  EXPECT_EQ(pull.open_name(3), "");
  // This end belongs to the self-closing c, which has no end tag in the text, and it brings the
  // depth back to 2.
  ASSERT_EQ(pull.next(), XmlPull::Event::end);
  EXPECT_EQ(pull.depth(), 2u);
  // Counts the elements started so far, not those still open, so it stays at 3 after c has closed.
  EXPECT_EQ(pull.elements(), 3u);
}

}  // namespace
