// The live-update channel of a screen: a slow receiver is skipped forward
// with a lag report instead of holding the sender, a message nobody can see
// is dropped, the end comes after what is held, and a waiting receive can be
// cancelled. Also the wake-up watch's wait under cancellation, which the
// collection loop relies on to stop.

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "server/support/screen_api_fixture.hpp"
#include "server/runtime/live_channel.hpp"
#include "core/async/wake_watch.hpp"

namespace {

namespace asio = boost::asio;
using halvane::runtime::FrameRoom;
using halvane::runtime::LiveEnded;
using halvane::runtime::LiveFrame;
using halvane::runtime::LiveLagged;
using halvane::runtime::LiveMessage;
using halvane::runtime::LiveReceived;
using halvane::runtime::LiveReceiver;
using halvane::runtime::LiveSender;
using quarn_collect::realtime::append_live;
using quarn_collect::realtime::ScreenLive;

LiveMessage numbered(std::uint64_t tick) {
  ScreenLive live;
  live.tick = tick;
  return std::make_shared<const LiveFrame>(std::move(live));
}

// What the receiver holds now, as text: "m<tick>", "lag<n>" or "end".
std::vector<std::string> drain(LiveReceiver& r) {
  std::vector<std::string> out;
  while (auto got = r.try_recv()) {
    if (const auto* m = std::get_if<LiveMessage>(&*got)) {
      out.push_back("m" + std::to_string((*m)->live().tick));
    } else if (const auto* lag = std::get_if<LiveLagged>(&*got)) {
      out.push_back("lag" + std::to_string(lag->missed));
    } else {
      out.emplace_back("end");
      break;
    }
  }
  return out;
}

std::vector<std::string> ticks(std::uint64_t from, std::uint64_t to) {
  std::vector<std::string> out;
  for (std::uint64_t i = from; i <= to; ++i) out.push_back("m" + std::to_string(i));
  return out;
}

TEST(LiveChannel, AReceiverThatFellBehindIsToldHowManyItMissed) {
  LiveSender sender;
  LiveReceiver idle = sender.subscribe();
  for (std::uint64_t i = 1; i <= 20; ++i) EXPECT_TRUE(sender.send(numbered(i)));
  auto expected = ticks(5, 20);
  expected.insert(expected.begin(), "lag4");
  EXPECT_EQ(drain(idle), expected);
  // Caught up: nothing more, and the next send arrives in order.
  sender.send(numbered(21));
  EXPECT_EQ(drain(idle), ticks(21, 21));
}

TEST(LiveChannel, EachReceiverGetsWhatWasSentAfterItSubscribed) {
  LiveSender sender;
  EXPECT_FALSE(sender.send(numbered(1))) << "no receiver: dropped";
  LiveReceiver early = sender.subscribe();
  sender.send(numbered(2));
  LiveReceiver late = sender.subscribe();
  sender.send(numbered(3));
  EXPECT_EQ(drain(early), ticks(2, 3));
  EXPECT_EQ(drain(late), ticks(3, 3));
}

// A frame is megabytes at plant size: once every receiver that was there
// when it was sent has taken it (or left), the channel lets it go.
TEST(LiveChannel, AFrameEveryReceiverTookIsNotKept) {
  struct Case {
    std::string label;
    bool second_reads;  // else the second receiver leaves without reading
  };
  for (const Case& c : {Case{"both read", true}, Case{"one leaves unread", false}}) {
    LiveSender sender;
    LiveReceiver first = sender.subscribe();
    std::optional<LiveReceiver> second(sender.subscribe());
    std::weak_ptr<const LiveFrame> frame;
    {
      LiveMessage m = numbered(1);
      frame = m;
      sender.send(std::move(m));
    }
    EXPECT_EQ(drain(first), ticks(1, 1)) << c.label;
    EXPECT_FALSE(frame.expired()) << c.label << ": still owed to the second receiver";
    if (c.second_reads) {
      EXPECT_EQ(drain(*second), ticks(1, 1)) << c.label;
    } else {
      second.reset();
    }
    EXPECT_TRUE(frame.expired()) << c.label;
    // The sequence goes on for whoever is left.
    sender.send(numbered(2));
    EXPECT_EQ(drain(first), ticks(2, 2)) << c.label;
    if (second) EXPECT_EQ(drain(*second), ticks(2, 2)) << c.label;
  }
}

TEST(LiveChannel, WithNoSenderLeftTheHeldMessagesComeThenTheEnd) {
  std::optional<LiveSender> first(std::in_place);
  std::optional<LiveSender> second(*first);
  LiveReceiver r = first->subscribe();
  first->send(numbered(1));
  first.reset();
  second->send(numbered(2));
  EXPECT_EQ(drain(r), ticks(1, 2)) << "a second handle keeps the channel open";
  second.reset();
  EXPECT_EQ(drain(r), std::vector<std::string>{"end"});
  EXPECT_EQ(drain(r), std::vector<std::string>{"end"}) << "the end stays";
}

TEST(LiveChannel, AWaitingReceiveEndsWithTheNextSendOrTheEnd) {
  struct Case {
    std::string what;
    bool drop_sender;  // else send tick 9
    std::string expected;
  };
  for (const Case& c : {Case{"send", false, "m9"}, Case{"last sender dropped", true, "end"}}) {
    asio::io_context ioc;
    std::optional<LiveSender> sender(std::in_place);
    LiveReceiver r = sender->subscribe();
    std::string got;
    asio::co_spawn(
        ioc,
        [&]() -> quarn_core::Async<void> {
          const LiveReceived v = co_await r.recv();
          if (const auto* m = std::get_if<LiveMessage>(&v)) {
            got = "m" + std::to_string((*m)->live().tick);
          } else {
            got = std::holds_alternative<LiveEnded>(v) ? "end" : "lag";
          }
        },
        asio::detached);
    ioc.poll();
    EXPECT_EQ(got, "") << c.what << ": nothing to receive yet";
    if (c.drop_sender) {
      sender.reset();
    } else {
      sender->send(numbered(9));
    }
    ioc.run();
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

// A screen's sessions wait on every event loop: one send wakes each of them
// once, on its own loop, also when another waiting session was cancelled,
// and each waits again for the next send.
TEST(LiveChannel, OneSendWakesTheWaitingReceiversOfEveryLoop) {
  struct Case {
    std::string label;
    std::vector<std::size_t> per_loop;  // receivers waiting on each loop
    bool cancel_one;                    // the first receiver's task is cancelled first
  };
  for (const Case& c : {Case{"one loop", {3}, false}, Case{"three loops", {3, 1, 2}, false},
                        Case{"a cancelled receiver among them", {2, 2}, true}}) {
    LiveSender sender;
    std::vector<LiveReceiver> receivers;
    std::vector<std::size_t> loop_of;
    for (std::size_t l = 0; l < c.per_loop.size(); ++l) {
      for (std::size_t i = 0; i < c.per_loop[l]; ++i) {
        receivers.push_back(sender.subscribe());
        loop_of.push_back(l);
      }
    }
    std::vector<std::vector<std::string>> got(receivers.size());
    asio::cancellation_signal signal;
    // Last, so that the tasks still waiting go before what they refer to.
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (std::size_t l = 0; l < c.per_loop.size(); ++l)
      loops.push_back(std::make_unique<asio::io_context>());
    for (std::size_t r = 0; r < receivers.size(); ++r) {
      auto task = [&, r]() -> quarn_core::Async<void> {
        for (int n = 0; n < 2; ++n) {
          const LiveReceived v = co_await receivers[r].recv();
          const auto* m = std::get_if<LiveMessage>(&v);
          got[r].push_back(m ? "m" + std::to_string((*m)->live().tick) : "other");
        }
      };
      if (r == 0 && c.cancel_one) {
        asio::co_spawn(*loops[loop_of[r]], task,
                       asio::bind_cancellation_slot(signal.slot(), asio::detached));
      } else {
        asio::co_spawn(*loops[loop_of[r]], task, asio::detached);
      }
    }
    const auto poll_all = [&] {
      for (auto& l : loops) {
        l->restart();
        l->poll();
      }
    };
    poll_all();
    if (c.cancel_one) {
      signal.emit(asio::cancellation_type::terminal);
      poll_all();
    }
    for (const auto& g : got) EXPECT_TRUE(g.empty()) << c.label << ": nothing sent yet";
    for (std::uint64_t tick = 1; tick <= 2; ++tick) {
      sender.send(numbered(tick));
      // A loop that is not run resumes none of its receivers.
      for (std::size_t l = 0; l < loops.size(); ++l) {
        loops[l]->restart();
        loops[l]->poll();
        for (std::size_t r = 0; r < receivers.size(); ++r) {
          const bool cancelled = r == 0 && c.cancel_one;
          const std::size_t expected = cancelled ? 0 : loop_of[r] <= l ? tick : tick - 1;
          EXPECT_EQ(got[r].size(), expected)
              << c.label << ": receiver " << r << " after loop " << l << " ran, tick " << tick;
        }
      }
    }
    for (std::size_t r = 0; r < receivers.size(); ++r) {
      if (r == 0 && c.cancel_one) continue;
      EXPECT_EQ(got[r], ticks(1, 2)) << c.label << ": receiver " << r;
    }
  }
}

// Runs `wait` in a task, cancels the task while it waits, and tells whether
// the task ended (with an exception) without anything being sent.
template <class Wait>
bool ends_when_cancelled(Wait wait) {
  asio::io_context ioc;
  asio::cancellation_signal signal;
  bool ended = false;
  bool returned = false;
  asio::co_spawn(
      ioc,
      [&]() -> quarn_core::Async<void> {
        co_await wait();
        returned = true;
      },
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr) { ended = true; }));
  ioc.poll();
  if (ended) return false;
  signal.emit(asio::cancellation_type::terminal);
  ioc.run_for(std::chrono::seconds(5));
  return ended && !returned;
}

TEST(LiveChannel, WaitsEndWhenTheirTaskIsCancelled) {
  LiveSender sender;
  LiveReceiver r = sender.subscribe();
  EXPECT_TRUE(ends_when_cancelled([&] { return r.recv(); })) << "channel receive";
  // The receiver is still usable afterwards.
  sender.send(numbered(1));
  EXPECT_EQ(drain(r), ticks(1, 1));

  quarn_core::WakeSender wake;
  auto w = wake.subscribe();
  EXPECT_TRUE(ends_when_cancelled([&] { return w.changed(); })) << "wake-up watch";
  // A cancelled wait marked nothing seen: a notify after it is still a change.
  wake.notify();
  asio::io_context ioc;
  bool changed = false;
  asio::co_spawn(
      ioc,
      [&]() -> quarn_core::Async<void> {
        co_await w.changed();
        changed = true;
      },
      asio::detached);
  ioc.run();
  EXPECT_TRUE(changed);
}

TEST(LiveChannel, AFrameEncodesItsSnapshotOnceAsTheCompactText) {
  const LiveFrame frame(halvane_test::sample_live("s1"));
  EXPECT_EQ(frame.text(), halvane_test::sample_live_text("s1"));
  EXPECT_EQ(&frame.text(), &frame.text());
}

// The frames of one screen hand their text buffer and storage on: a frame
// a session still holds keeps its text whatever later frames write, and a
// frame written over a spare that held a longer text has exactly its own.
TEST(LiveChannel, FramesHandOnTheirRoomButNeverWhatAHeldOneSays) {
  struct Case {
    std::string label;
    bool hold_first;  // a session still holds the first frame
    bool big_first;   // the first frame's text is the longer one
  };
  const Case cases[] = {
      {"let go, longer text before", false, true},
      {"held, longer text before", true, true},
      {"let go, shorter text before", false, false},
      {"held, shorter text before", true, false},
  };
  ScreenLive big = halvane_test::sample_live("s1");
  big.tick = 1;
  ScreenLive small;
  small.tick = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto room = std::make_shared<FrameRoom>();
    const ScreenLive& first_live = c.big_first ? big : small;
    const ScreenLive& next_live = c.big_first ? small : big;
    std::string next_text;
    append_live(next_text, next_live);

    LiveMessage first =
        halvane::runtime::make_frame(std::make_shared<const ScreenLive>(first_live), room);
    const std::string first_text = first->text();
    if (!c.hold_first) first.reset();
    for (int i = 0; i < 3; ++i) {
      const LiveMessage next =
          halvane::runtime::make_frame(std::make_shared<const ScreenLive>(next_live), room);
      EXPECT_EQ(next->text(), next_text) << "frame " << i;
      EXPECT_EQ(next->live().tick, next_live.tick);
      if (first) EXPECT_EQ(first->text(), first_text) << "after frame " << i;
    }
  }
}

}  // namespace
