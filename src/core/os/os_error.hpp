#pragma once
// Operating-system errors as the causes of error values.

#include <string>

#include "core/error.hpp"

namespace quarn_core::os {

// The system's text for an errno value ("No such file or directory").
[[nodiscard]] std::string error_text(int errnum);

// An error whose message is that text, for use as the cause under a message
// of our own.
[[nodiscard]] quarn_core::Error error(int errnum);

// `message` over the errno text as its cause.
[[nodiscard]] quarn_core::Error error(std::string message, int errnum);

}  // namespace quarn_core::os
