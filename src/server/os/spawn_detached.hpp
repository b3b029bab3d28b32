#pragma once
// Starting a helper program that runs on its own: the caller neither waits
// for it nor reads its exit status.

#include <string>
#include <vector>

#include "core/error.hpp"

namespace halvane::os {

// Starts `program`, found through PATH, with `args` after its name; standard
// output and error go to /dev/null, standard input is inherited and no other
// descriptor is passed on. A background
// thread reaps the child, so no zombie stays behind. The error's message is
// the system's text for why the program could not be started.
[[nodiscard]] quarn_core::Status spawn_detached(const std::string& program,
                                                const std::vector<std::string>& args);

}  // namespace halvane::os
