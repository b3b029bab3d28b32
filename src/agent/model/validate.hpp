#pragma once
// The check every submitted model setting passes before it is saved or
// tested, and the public description of a connection.

#include <string>
#include <string_view>
#include <vector>

#include "agent/model/model.hpp"
#include "core/error.hpp"

namespace quarn_agent::model {

// The example address the refusal of an unreadable base URL shows.
inline constexpr std::string_view kExampleBaseUrl = "https://api.example.com/v1";

// The cleaned model ids (trimmed, blanks dropped, order kept), or an
// invalid_input refusal with the message of the first rule the form breaks.
// No message quotes the key or the base URL.
[[nodiscard]] quarn_core::Result<std::vector<std::string>> validate(const ModelForm& form);

// Target, window in force and whether a key is stored; never the key.
[[nodiscard]] ModelInfo view(const Model& model);

// A base URL as users see it: scheme, host, port and path, without user
// info, query or fragment. Text without "://" is only cut at "#" and "?".
[[nodiscard]] std::string display_url(std::string_view url);

// True when a URL host (as the URL parser gives it) is this computer.
[[nodiscard]] bool is_local_host(std::string_view host);

}  // namespace quarn_agent::model
