#pragma once
// A throwaway certificate authority with one server certificate for
// 127.0.0.1, made with OpenSSL, and an HTTPS server on loopback that answers
// every request with one body.

#include <memory>
#include <optional>
#include <string>

namespace halvane_test {

struct TestPki {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

[[nodiscard]] std::optional<TestPki> make_test_pki();

class TlsFake {
 public:
  TlsFake(const TestPki& pki, std::string body);
  ~TlsFake();
  TlsFake(const TlsFake&) = delete;
  TlsFake& operator=(const TlsFake&) = delete;

  [[nodiscard]] std::string base_url() const;  // "https://127.0.0.1:<port>"

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvane_test
