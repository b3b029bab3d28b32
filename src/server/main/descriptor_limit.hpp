#pragma once
// The program's descriptor budget: the soft limit is raised to the hard one at
// start-up, and connections get what is left after a reserve for everything
// else the server opens.

#include <cstddef>
#include <cstdint>

namespace halvane::main {

// Kept free of connections: the stores' databases with their journals (the
// alarm and statistics databases, a history file per day read), the log
// files, two descriptors per event loop, a file per blocking-pool thread at
// work, the pipes of child processes (three each: snapshot browsers, plugins),
// spooled request bodies and the collection's device sockets (one per
// channel). 256 covers a large installation of all of these with room.
inline constexpr std::uint64_t kDescriptorReserve = 256;
// Connections are never allowed more than this, however high the limit.
inline constexpr std::size_t kMaxConnections = 4096;
// Connections still allowed when the limit leaves less than the reserve.
inline constexpr std::size_t kMinConnections = 16;

struct DescriptorBudget {
  std::uint64_t soft_before = 0;  // the soft limit the program was started with
  std::uint64_t soft = 0;         // after raising it
  std::uint64_t hard = 0;
  std::size_t max_connections = kMaxConnections;
};

// The connection cap for a soft limit: min(kMaxConnections, soft - reserve),
// never below kMinConnections.
[[nodiscard]] std::size_t connection_cap(std::uint64_t soft_limit);

// Raises the soft RLIMIT_NOFILE to the hard limit (or the kernel's largest
// when the hard one is unlimited) and returns the budget; when raising fails
// the soft limit stays and the cap follows it. Call once, before serving.
[[nodiscard]] DescriptorBudget raise_descriptor_limit();

}  // namespace halvane::main
