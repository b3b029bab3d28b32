#pragma once
// Path comparison by components, nothing resolved: repeated and trailing
// separators and "." components do not matter, letter case does.

#include <filesystem>
#include <string_view>

namespace halvane::cli {

[[nodiscard]] bool same_path_components(std::string_view a, std::string_view b);

// Whether `dir` is one of the ":"-separated entries of a PATH value.
[[nodiscard]] bool dir_in_path(const std::filesystem::path& dir, std::string_view path_value);

}  // namespace halvane::cli
