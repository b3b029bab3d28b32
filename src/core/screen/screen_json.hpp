#pragma once
// The reading and writing forms of a screen document, one per use:
//   read_screen_text     screen files and package entries (text or bytes)
//   read_screen_value    tool arguments and the results of partial edits
//   read_screen_content  a screen inside a tagged change request or stored plan action
//   write_screen_file    the pretty file text, without its final line feed
//   write_screen_compact the screen reply and stored plans
//   write_screen_value   tool results and partial edits
// Any writer followed by any reader gives an equal screen, except that a
// non-finite optional double or point value, and a point value held as the
// Null form, go out as null and come back absent.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/record/content.hpp"
#include "core/record/decode_error.hpp"
#include "core/screen/screen.hpp"

namespace quarn_core::screen {

// The top value must be an object; only white space may follow it. Errors end
// with " at line L column C".
[[nodiscard]] record::DecodeResult<Screen> read_screen_text(std::string_view text);
// Consumes the value. A value holds each key once, so no key can repeat.
[[nodiscard]] record::DecodeResult<Screen> read_screen_value(json::Value value);
// Buffered content keeps source order and repeats. `position` is where the
// enclosing text reader stopped, appended to errors when given.
[[nodiscard]] record::DecodeResult<Screen> read_screen_content(
    record::Content content, std::optional<record::Position> position = std::nullopt);

// The only writer that can fail: a non-finite anchor or callout element would
// be written as null, which the pair reader refuses, so the file could not be
// read again. Fails with "{path} is not a finite number" (units[1].anchor[0]).
[[nodiscard]] Result<std::string> write_screen_file(const Screen& screen);
[[nodiscard]] std::string write_screen_compact(const Screen& screen);
[[nodiscard]] json::Value write_screen_value(const Screen& screen);

}  // namespace quarn_core::screen
