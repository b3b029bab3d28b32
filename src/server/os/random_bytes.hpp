#pragma once
// The operating system's secure random source, for plan ids, request nonces
// and pass phrases. A failure is an error: nothing secret is ever drawn from
// anything else.

#include <functional>
#include <span>

#include "core/error.hpp"

namespace halvane::os {

// Fills the bytes from a random source; tests put in one that fails.
using RandomBytes = std::function<quarn_core::Status(std::span<unsigned char>)>;

// OpenSSL's generator, seeded by the kernel; its error text when it cannot draw.
[[nodiscard]] quarn_core::Status os_random_bytes(std::span<unsigned char> out);

}  // namespace halvane::os
