/*
 * Adapts logger() to a callable; passing the message through "{}" keeps its braces literal.
 */
#include "server/logging/warn_sink.hpp"

#include "server/logging/init.hpp"

namespace halvane::logging {

quarn_core::WarnSink warn_sink() {
  return
      [](std::string_view target, std::string_view message) { logger(target).warn("{}", message); };
}

}  // namespace halvane::logging
