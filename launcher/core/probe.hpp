#pragma once
// The health probe: is a server answering at the base address, and what does
// it say of itself. Blocking; the launcher runs it on its worker.

#include <chrono>
#include <optional>
#include <string>

#include "core/json/value.hpp"

namespace quarn_launcher {

class HealthProbe {
 public:
  virtual ~HealthProbe() = default;
  // The health reply's object, or none: no answer in time, a status other
  // than 200, no body, or a body that is not a JSON object.
  [[nodiscard]] virtual std::optional<quarn_core::json::Value> probe(const std::string& base) = 0;
};

struct ProbeTiming {
  std::chrono::milliseconds request{1500};
  // The caller never waits longer than this, whatever the request does.
  std::chrono::milliseconds wait{2000};
};

// GET <base>/api/health over the core HTTP client, direct (never a proxy).
class HttpHealthProbe final : public HealthProbe {
 public:
  explicit HttpHealthProbe(ProbeTiming timing = {}) : timing_(timing) {}
  std::optional<quarn_core::json::Value> probe(const std::string& base) override;

 private:
  ProbeTiming timing_;
};

// Whether a health reply names our server: `name` is the text "Halvane".
[[nodiscard]] bool names_our_server(const quarn_core::json::Value& reply);
// `version` as shown in the status line, "-" when it is not a text.
[[nodiscard]] std::string reply_version(const quarn_core::json::Value& reply);
// `screen_count` as a number or numeric text; 0 otherwise.
[[nodiscard]] long long reply_screen_count(const quarn_core::json::Value& reply);

}  // namespace quarn_launcher
