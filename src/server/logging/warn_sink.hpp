#pragma once
// Hands the components below the server (the gateway driver) a way to log
// warnings: each line goes to the logger of the target it names.

#include "core/warn_sink.hpp"

namespace halvane::logging {

[[nodiscard]] quarn_core::WarnSink warn_sink();

}  // namespace halvane::logging
