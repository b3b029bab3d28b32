#pragma once
// The entry's push-receive and assistant services over the real push
// settings and assistant integration. Stateless: one instance serves every
// call of the process.

#include "server/main/features.hpp"

namespace halvane::main {

[[nodiscard]] ReceiveServices& built_in_receive_services();
[[nodiscard]] ClientServices& built_in_client_services();

}  // namespace halvane::main
