#pragma once
// Receives a warning line with its log target. The logging facility sits in
// the server, above every library, so its owner hands a library this way in.

#include <functional>
#include <string_view>

namespace quarn_core {

using WarnSink = std::function<void(std::string_view target, std::string_view message)>;

}  // namespace quarn_core
