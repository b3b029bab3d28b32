#pragma once
// The real halvane-bin serving a temporary data directory, for the tests that
// run the program itself.

#include <cstdint>
#include <string>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace halvane_test {

// halvane-bin on `listen` over the fixture's data directory, with a minimal
// environment, the fixture's data root and working folder.
ProcessSpec served_program(const TempDir& tmp, std::string listen = "127.0.0.1:0");

// The IPv4 loopback port the start line on standard error names, 0 when that
// line has not appeared yet.
std::uint16_t started_port(const std::string& err);

}  // namespace halvane_test
