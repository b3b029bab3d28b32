#pragma once
// Which threads run an event loop. A loop marks its thread for as long as it
// runs; the wrappers of blocking primitives (file reads and writes, directory
// listings, SQLite, child processes, hashing) call assert_not_on_loop first,
// so a blocking call that slipped onto a loop aborts the sanitizer build
// (QUARN_CHECK_LOOP_BLOCKING) with the primitive's name, instead of stalling
// every connection of that loop unnoticed. Elsewhere the check is free.

#include <string_view>

namespace quarn_core {

// Marks the current thread as running an event loop until destroyed; the
// previous mark comes back then, so markers nest.
class LoopThreadMark {
 public:
  LoopThreadMark();
  ~LoopThreadMark();
  LoopThreadMark(const LoopThreadMark&) = delete;
  LoopThreadMark& operator=(const LoopThreadMark&) = delete;

 private:
  bool previous_;
};

// Clears the mark until destroyed: a blocking-pool job may block whatever
// thread runs it.
class OffLoopScope {
 public:
  OffLoopScope();
  ~OffLoopScope();
  OffLoopScope(const OffLoopScope&) = delete;
  OffLoopScope& operator=(const OffLoopScope&) = delete;

 private:
  bool previous_;
};

[[nodiscard]] bool on_loop_thread();

// With QUARN_CHECK_LOOP_BLOCKING, aborts with a message naming `what` when
// the current thread is marked; otherwise does nothing.
void assert_not_on_loop(std::string_view what);

}  // namespace quarn_core
