/*
 * Turns event-stream bodies into lists of events and checks both the events and the reasons for
 * giving up. A helper feeds the body in pieces, stops at the first failure and calls finish() only
 * when no feed failed, while a callback gathers the events. One test expects the same events
 * however the body is cut; the other covers invalid UTF-8, the size cap and a stop flag.
 */
#include "agent/model/event_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quarn_agent::model::EventStreamReader;
using quarn_agent::model::StopFlag;
using quarn_agent::model::StreamEvent;

// Holds both parts because a failure does not take back the events delivered before it.
struct Read {
  std::vector<StreamEvent> events;
  std::optional<std::string> failure;
};

// Feeds the body in pieces of `step` bytes (0: at once).
Read read_all(std::string_view body, std::size_t step = 0, std::size_t cap = 1 << 20,
              const StopFlag* stop = nullptr) {
  Read out;
  EventStreamReader reader(stop, cap, [&](StreamEvent&& e) { out.events.push_back(std::move(e)); });
  // A step of zero would feed empty pieces forever; size plus one makes the loop run once with the
  // whole body.
  if (step == 0) step = body.size() + 1;
  for (std::size_t at = 0; at < body.size() && !out.failure; at += step)
    out.failure = reader.feed(body.substr(at, step));
  // The end of the body can complete an event: the row without a final line feed gets its event
  // this way.
  if (!out.failure) out.failure = reader.finish();
  return out;
}

TEST(EventStreamReader, Lines) {
  struct Row {
    const char* name;
    std::string body;
    std::vector<StreamEvent> want;
  };
  const Row rows[] = {
      {"one event", "data: {}\n\n", {{"", "{}"}}},
      {"CRLF lines and a run of carriage returns", "data: a\r\n\r\ndata: b\r\r\n\r\n",
       {{"", "a"}, {"", "b"}}},
      {"two data lines joined by a line feed", "data: a\ndata: b\n\n", {{"", "a\nb"}}},
      {"one optional blank after the colon", "data:x\n\ndata: x\n\ndata:  x\n\n",
       {{"", "x"}, {"", "x"}, {"", " x"}}},
      {"data: alone is an empty data line", "data:\n\n", {{"", ""}}},
      {"event name trimmed and kept with its data", "event:  delta \ndata: 1\n\n",
       {{"delta", "1"}}},
      {"an event line then an empty line records nothing", "event: ping\n\ndata: 2\n\n",
       {{"", "2"}}},
      {"comments, ids, short lines and other case ignored",
       ": keep-alive\nid: 7\nretry: 10\ndat\nDATA: no\ndata: yes\n\n", {{"", "yes"}}},
      {"the end of the body ends the last line and the event", "data: {\"a\":1}",
       {{"", "{\"a\":1}"}}},
      {"[DONE] does not end the reading", "data: [DONE]\n\ndata: after\n\n",
       {{"", "[DONE]"}, {"", "after"}}},
      {"event: needs six bytes", "event\ndata: z\n\n", {{"", "z"}}},
  };
  for (const Row& row : rows) {
    // Pieces of one and three bytes also cut through field names and CRLF pairs, which must not
    // change the events.
    for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      const Read got = read_all(row.body, step);
      EXPECT_EQ(got.failure, std::nullopt) << row.name;
      EXPECT_EQ(got.events, row.want) << row.name << " in pieces of " << step;
    }
  }
}

TEST(EventStreamReader, Failures) {
  const Read bad = read_all("data: ok\n\ndata: \xff\xfe\n\n");
  ASSERT_TRUE(bad.failure);
  EXPECT_NE(bad.failure->find("UTF-8"), std::string::npos) << *bad.failure;
  // The event completed before the bad line has already been delivered.
  EXPECT_EQ(bad.events.size(), 1u);

  // A UTF-8 sequence split between pieces is whole again in its line.
  const Read split = read_all("data: 中文\n\n", 1);
  EXPECT_EQ(split.failure, std::nullopt);
  ASSERT_EQ(split.events.size(), 1u);
  EXPECT_EQ(split.events[0].data, "中文");

  // Three pieces of four bytes just fill the cap of 12; the fourth brings 16.
  const Read over = read_all("data: 0123456789\n\n", 4, 12);
  ASSERT_TRUE(over.failure);
  EXPECT_NE(over.failure->find("上限"), std::string::npos) << *over.failure;

  StopFlag stop{true};
  const Read stopped = read_all("data: a\n\n", 0, 1 << 20, &stop);
  EXPECT_EQ(stopped.failure, "已停止");
  EXPECT_TRUE(stopped.events.empty());
}

}  // namespace
