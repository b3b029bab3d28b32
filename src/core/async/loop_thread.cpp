/*
 * Keeps one flag per thread that says whether it runs an event loop. The two scope types set or
 * clear it and put back the value they found, so nested scopes must end in reverse order;
 * assert_not_on_loop reads it in checking builds.
 */
#include "core/async/loop_thread.hpp"

#include <cstdio>
#include <cstdlib>

#ifdef QUARN_CHECK_LOOP_BLOCKING
#include <sanitizer/common_interface_defs.h>
#endif

namespace quarn_core {

namespace {
thread_local bool ON_LOOP = false;
}  // namespace

LoopThreadMark::LoopThreadMark() : previous_(ON_LOOP) { ON_LOOP = true; }
LoopThreadMark::~LoopThreadMark() { ON_LOOP = previous_; }

OffLoopScope::OffLoopScope() : previous_(ON_LOOP) { ON_LOOP = false; }
OffLoopScope::~OffLoopScope() { ON_LOOP = previous_; }

bool on_loop_thread() { return ON_LOOP; }

void assert_not_on_loop([[maybe_unused]] std::string_view what) {
#ifdef QUARN_CHECK_LOOP_BLOCKING
  if (!ON_LOOP) return;
  // The precision bounds the print, as a string_view need not end in a null.
  std::fprintf(stderr,
               "blocking call on an event-loop thread: %.*s (run it through "
               "quarn_core::run_blocking)\n",
               static_cast<int>(what.size()), what.data());
  // The check is built with the sanitizers, which can name the caller.
  __sanitizer_print_stack_trace();
  std::fflush(stderr);
  std::abort();
#endif
}

}  // namespace quarn_core
