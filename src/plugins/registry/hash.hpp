#pragma once
// The registry's digest of a package: the one SHA-256 of core, as 64
// lower-case hexadecimal digits.

#include "core/hash/sha256.hpp"

namespace quarn_plugins::registry {

using quarn_core::hash::sha256_hex;

}  // namespace quarn_plugins::registry
