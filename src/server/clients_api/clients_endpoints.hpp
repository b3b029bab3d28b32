#pragma once
// GET /api/clients (what the server knows of the assistants on this computer),
// POST /api/clients/install and /uninstall, and POST /api/clients/launch (the prompt onto the
// clipboard, the assistant brought forward).

#include <optional>
#include <string>
#include <type_traits>

#include "core/record/fields.hpp"
#include "server/http/async.hpp"

namespace halvane {
struct AppState;
}
namespace halvane::http {
class Request;
class Response;
}  // namespace halvane::http

namespace halvane::clients_api {

struct ClientsQuery {
  std::optional<std::string> mcp_url;
};

constexpr auto record_table(std::type_identity<ClientsQuery>) {
  namespace r = quarn_core::record;
  using R = ClientsQuery;
  return r::table<R>("ClientsQuery", r::optional("mcp_url", &R::mcp_url));
}

struct ClientLaunchReq {
  std::optional<std::string> client;
  std::optional<std::string> prompt;
  std::optional<bool> copy_only;
  std::optional<bool> copy_to_clipboard;
};

constexpr auto record_table(std::type_identity<ClientLaunchReq>) {
  namespace r = quarn_core::record;
  using R = ClientLaunchReq;
  return r::table<R>("ClientLaunchReq", r::optional("client", &R::client),
                     r::optional("prompt", &R::prompt), r::optional("copy_only", &R::copy_only),
                     r::optional("copy_to_clipboard", &R::copy_to_clipboard));
}

// The body of connecting and disconnecting; a blank or absent URL means this
// server's address as the caller reached it.
struct ClientMutateReq {
  std::string client;
  std::optional<std::string> mcp_url;
};

constexpr auto record_table(std::type_identity<ClientMutateReq>) {
  namespace r = quarn_core::record;
  using R = ClientMutateReq;
  return r::table<R>("ClientMutateReq", r::required("client", &R::client),
                     r::optional("mcp_url", &R::mcp_url));
}

[[nodiscard]] quarn_core::Async<http::Response> list_clients(const AppState& state,
                                                             http::Request& request);
// POST /api/clients/install and /api/clients/uninstall: local callers only,
// one change at a time under the project lock.
[[nodiscard]] quarn_core::Async<http::Response> install_client_handler(const AppState& state,
                                                                       http::Request& request);
[[nodiscard]] quarn_core::Async<http::Response> uninstall_client_handler(const AppState& state,
                                                                         http::Request& request);
[[nodiscard]] quarn_core::Async<http::Response> launch_client(const AppState& state,
                                                              http::Request& request);

}  // namespace halvane::clients_api
