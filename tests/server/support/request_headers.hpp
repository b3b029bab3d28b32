#pragma once
// Request headers the endpoint tests send again and again.

#include <string>
#include <utility>
#include <vector>

namespace halvane_test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A Host that passes the known-host rule but names another machine, sent over
// loopback: the server's own address is not in it.
inline const Headers kRemote = {{"Host", "192.168.1.20:8620"}};
inline const Headers kJson = {{"Content-Type", "application/json"}};
inline const Headers kJsonRemote = {{"Host", "192.168.1.20:8620"},
                                    {"Content-Type", "application/json"}};

}  // namespace halvane_test
