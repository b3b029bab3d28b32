#pragma once
// Which log events pass: a list of directives, each a level for every target or
// a level for the targets that begin with a given prefix.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace halvane::logging {

// The environment variable that, when it holds a fully readable filter,
// replaces `log_level`.
inline constexpr const char* kFilterVariable = "QUARN_LOG";

struct Directive {
  std::string target;  // empty: every target
  spdlog::level::level_enum level = spdlog::level::info;
};

class Filter {
 public:
  Filter() = default;
  explicit Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

  // The most verbose level that passes for the target: the level of the
  // directive with the longest matching prefix (a later one wins a tie); off
  // when none matches. A filter without directives passes errors only, so a
  // mistyped setting never hides them.
  [[nodiscard]] spdlog::level::level_enum level_for(std::string_view target) const;
  [[nodiscard]] bool allows(std::string_view target, spdlog::level::level_enum level) const;
  [[nodiscard]] const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// "error", "warn", "info", "debug", "trace" or "off" (any letter case).
[[nodiscard]] std::optional<spdlog::level::level_enum> parse_level(std::string_view word);
// A level alone or "target=level"; white space around either part is dropped.
[[nodiscard]] std::optional<Directive> parse_directive(std::string_view text);

struct FilterChoice {
  Filter filter;
  // Directives of `log_level` that could not be read, as written.
  std::vector<std::string> skipped;
};

// The filter variable's value as the program reads it: trimmed; unset, empty
// or not valid UTF-8 count as unset.
[[nodiscard]] std::optional<std::string> read_filter_variable(const char* raw);

// The variable wins when every directive in it reads; otherwise `log_level`
// (blank means "info") is read leniently, skipping what does not read.
[[nodiscard]] FilterChoice choose_filter(const std::optional<std::string>& variable,
                                         std::string_view log_level);

// The note written to standard error for one skipped directive.
[[nodiscard]] std::string skipped_directive_note(std::string_view directive);

}  // namespace halvane::logging
