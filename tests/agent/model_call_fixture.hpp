#pragma once
// Shared pieces of the model-call tests: a model pointed at a fake service,
// results written as one text, and the proxy variables cleared for a case.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/model/calls.hpp"
#include "core/json/emitter.hpp"
#include "core/json/reader.hpp"
#include "support/fake_llm_server.hpp"

namespace model_call_test {

namespace json = quarn_core::json;

inline quarn_agent::model::Model model_for(const std::string& base_url,
                                           std::uint64_t timeout_ms = 3000) {
  quarn_agent::model::Model m;
  m.base_url = base_url;
  m.model_id = "fake-model";
  m.key = "k";
  m.timeout_ms = timeout_ms;
  return m;
}

inline json::Array user_says(const std::string& text) {
  json::Array messages;
  messages.emplace_back(json::Object{{"role", json::Value("user")}, {"content", json::Value(text)}});
  return messages;
}

// "error <status|->: <message>" or the reply as compact JSON.
inline std::string outcome(const quarn_agent::model::CallResult<json::Value>& r) {
  if (r) return json::to_compact(*r);
  return "error " + (r.error().status ? std::to_string(*r.error().status) : std::string("-")) +
         ": " + r.error().message;
}

inline json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  return v ? std::move(*v) : json::Value();
}

// Clears (or sets) the proxy variables for one case and puts them back after.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::map<std::string, std::string>& set = {}) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                             "NO_PROXY", "all_proxy", "ALL_PROXY"}) {
      const char* old = std::getenv(name);
      saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
    for (const auto& [k, v] : set) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace model_call_test
