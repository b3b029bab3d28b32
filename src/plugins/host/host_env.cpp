/*
 * Turns a HostSetup into the fixed values the host's parts share, and builds log sinks and the API
 * address from them. The bound address is looked up at each call, so a listener bound later is
 * seen.
 */
#include "plugins/host/host_env.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace quarn_plugins::host {
namespace {

store::PluginPaths paths_of(const HostSetup& setup) {
  store::PluginPaths paths = store::PluginPaths::from_data_dir(setup.data_dir);
  paths.warn = setup.warn;
  paths.clock = setup.clock;
  return paths;
}

}  // namespace

// The clock and timer pointers are dereferenced here, so neither may be null, and their objects
// must outlive this one.
HostEnv::HostEnv(HostSetup setup)
    : paths_(paths_of(setup)),
      app_version_(std::move(setup.app_version)),
      listen_addr_(std::move(setup.listen_addr)),
      clock_(*setup.clock),
      handshake_limit_(setup.handshake_limit),
      timer_(*setup.timer) {}

LogSink HostEnv::sink(std::string_view id) const { return LogSink::file(paths_, std::string(id)); }

std::optional<std::string> HostEnv::api_base() const {
  if (!listen_addr_) return std::nullopt;
  std::optional<quarn_core::net::SocketAddress> bound = listen_addr_->get();
  if (!bound) return std::nullopt;
  using quarn_core::net::SocketAddress;
  const auto& b = bound->bytes();
  const bool unspecified =
      std::all_of(b.begin(), b.begin() + (bound->is_v6() ? 16 : 4), [](auto x) { return x == 0; });
  // An unspecified address stands for all interfaces and names no single destination, so the
  // loopback address replaces it and the port is kept.
  if (unspecified) {
    std::array<std::uint8_t, 16> loopback6{};
    loopback6[15] = 1;
    bound = bound->is_v6() ? SocketAddress::v6(loopback6, bound->port())
                           : SocketAddress::v4({127, 0, 0, 1}, bound->port());
  }
  return "http://" + bound->to_string() + "/api";
}

}  // namespace quarn_plugins::host
