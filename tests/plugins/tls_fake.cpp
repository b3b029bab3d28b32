/*
 * Builds a throwaway certificate chain in memory and serves HTTPS with it from a background
 * thread. A fresh CA key signs the server certificate, and the result leaves as PEM text, without
 * the CA's private key. The server loads its pair into an SSL context, binds loopback and queues
 * the first accept before the thread enters the io_context. Connections are then handled one at a
 * time on that thread until the destructor stops the context and joins.
 */
#include "plugins/tls_fake.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <thread>

namespace halvane_test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The pointer belongs to the BIO and the text has no terminator, so it is copied by length
  // before the BIO is freed.
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The null cipher leaves the key unencrypted, so the server can load it without a password
  // callback.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// The context names both certificates because "hash" is computed from the subject's public key,
// which must be set by then. X509_add_ext stores a copy, so ext is freed on success and failure
// alike.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
               bool ca) {
  Cert cert(X509_new());
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // A null issuer means self-signed. The subject name must be filled in before this, since it then
  // becomes the issuer name too.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (ca) {
    ok = add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = add_ext(cert.get(), signer, NID_basic_constraints, "CA:FALSE") &&
         add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1") &&
         add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers all the fields set above; X509_sign returns 0
  // on failure.
  if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

}  // namespace

std::optional<TestPki> make_test_pki() {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return std::nullopt;
  Cert ca = make_cert(ca_key.get(), "Test CA", nullptr, ca_key.get(), 1, true);
  if (!ca) return std::nullopt;
  Cert server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, false);
  if (!server) return std::nullopt;
  return TestPki{pem_of(ca.get()), pem_of(server.get()), pem_of(server_key.get())};
}

struct TlsFake::Impl {
  asio::io_context ioc;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::string body;
  std::thread thread;

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      serve(std::move(socket));
      // Reached after the exchange has ended, so later clients wait in the listen backlog. An
      // accept error returns earlier and ends the chain.
      accept();
    });
  }

  // One exchange per connection, run to its end before the next accept; a
  // failed handshake (a client that does not trust us) just closes.
  void serve(tcp::socket socket) {
    boost::system::error_code ec;
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> req;
    beast::http::read(stream, buffer, req, ec);
    if (ec) return;
    beast::http::response<beast::http::string_body> res{beast::http::status::ok, req.version()};
    res.body() = body;
    res.keep_alive(false);
    // Derives Content-Length from the body, so the body must be set first.
    res.prepare_payload();
    beast::http::write(stream, res, ec);
    stream.shutdown(ec);
  }
};

TlsFake::TlsFake(const TestPki& pki, std::string body) : impl_(std::make_unique<Impl>()) {
  impl_->body = std::move(body);
  impl_->tls.use_certificate_chain(asio::buffer(pki.server_cert_pem));
  impl_->tls.use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
  // Port 0 lets the system pick a free port, which base_url() reads back from the acceptor.
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  // Without a pending accept, run() would find no work and the thread would end at once.
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

TlsFake::~TlsFake() {
  // An exchange in progress blocks inside its handler, so the join waits for it; only then may
  // Impl be destroyed.
  impl_->ioc.stop();
  impl_->thread.join();
}

std::string TlsFake::base_url() const {
  return "https://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

}  // namespace halvane_test
