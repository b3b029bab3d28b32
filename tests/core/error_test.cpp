/*
 * Checks how an error gathers context and is rendered, as a multi-line report or joined on one
 * line, and that the manual clock derives local time from a fixed offset. Context goes on the
 * outside: the newest text becomes the message and the older ones its causes.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include "support/manual_clock.hpp"

namespace {

using quarn_core::Error;

TEST(ErrorReport, RendersCauseChainAsTheEntryPrintsIt) {
  struct Row {
    Error err;
    std::string report;
    std::string joined;
  };
  const Row rows[] = {
      {Error("读取配置文件失败：x"), "读取配置文件失败：x\n", "读取配置文件失败：x"},
      {Error("io").context("outer"), "outer\n\nCaused by:\n    io\n", "outer: io"},
      {Error("io").context("mid").context("outer"),
       "outer\n\nCaused by:\n    0: mid\n    1: io\n", "outer: mid: io"},
  };
  // A single cause is printed without a number; from two on they are numbered from 0, outermost
  // first.
  for (const auto& r : rows) {
    EXPECT_EQ(r.err.report(), r.report);
    EXPECT_EQ(r.err.joined(), r.joined);
  }
}

TEST(ErrorReport, WithContextWrapsOnlyFailures) {
  quarn_core::Result<int> ok = 3;
  // Success passes through with its value, and the context text is dropped.
  EXPECT_EQ(*quarn_core::with_context(ok, "ctx"), 3);
  quarn_core::Result<int> bad = quarn_core::fail("inner");
  auto wrapped = quarn_core::with_context(bad, "outer");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().message(), "outer");
  EXPECT_EQ(wrapped.error().causes(), std::vector<std::string>{"inner"});
}

TEST(ErrorReport, FlattenedKeepsKindAndDetailsUnderTheWholeChain) {
  using quarn_core::ErrorKind;
  const Error deep = Error(ErrorKind::upstream, "io").context("mid").context("outer");
  const Error flat = deep.flattened();
  EXPECT_EQ(flat.chain(), std::vector<std::string>{"outer: mid: io"});
  EXPECT_EQ(flat.kind(), ErrorKind::upstream);
  // The first of the listed details serves as the message, so flattening under "form" gives "form:
  // a" while the list keeps both entries without the prefix.
  const Error listed = quarn_core::refusal({"a", "b"}).context("form").flattened();
  EXPECT_EQ(listed.message(), "form: a");
  EXPECT_EQ(listed.kind(), ErrorKind::invalid_input);
  EXPECT_EQ(listed.details(), (std::vector<std::string>{"a", "b"}));
}

TEST(ManualClock, LocalTimeFollowsFixedOffsetAcrossMidnight) {
  // 2026-01-01T15:59:59.500Z at +08:00 is 23:59:59.500 local; one second on is the next day.
  halvane_test::ManualClock clock(1'767'283'199'500, 8 * 3600);
  auto a = clock.local_now();
  EXPECT_EQ(a.year, 2026);
  EXPECT_EQ(a.month, 1);
  EXPECT_EQ(a.day, 1);
  EXPECT_EQ(a.hour, 23);
  EXPECT_EQ(a.millisecond, 500);
  EXPECT_EQ(a.weekday, 4);  // Thursday
  // From 23:59:59.500 one second leads to 00:00:00.500, so day, hour and second all roll over
  // together.
  clock.advance(std::chrono::seconds(1));
  auto b = clock.local_now();
  EXPECT_EQ(b.day, 2);
  EXPECT_EQ(b.hour, 0);
  EXPECT_EQ(b.second, 0);
}

}  // namespace
