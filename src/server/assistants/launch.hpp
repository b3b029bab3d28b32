#pragma once
// Launching an assistant: the prompt onto the clipboard when asked, then the
// assistant brought forward by the first way that works on this computer.

#include <optional>
#include <string>

#include "core/error.hpp"
#include "server/assistants/replies.hpp"

namespace halvane::assistants {

struct LaunchAsk {
  std::optional<std::string> client;  // absent: the first of the catalogue
  std::string prompt;                 // empty: nothing is copied
  bool copy_only = false;             // copy and bring nothing forward
  bool copy_to_clipboard = false;
};

// A copy-only launch answers with the client as given and never fails; any
// other names a catalogue id (trimmed, either case) or fails with
// invalid_input, the prompt copied first either way. Not finding a way to
// bring the assistant forward is no failure: the reply says to switch by hand.
// Blocking (the clipboard and the launchers are child processes).
[[nodiscard]] quarn_core::Result<ClientLaunchResult> launch_client(const LaunchAsk& ask);

}  // namespace halvane::assistants
