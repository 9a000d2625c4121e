#pragma once
// Test support: HTTP and HTTPS servers on 127.0.0.1 (cpp-httplib) and a self-signed certificate
// made at test time. The Windows build has no OpenSSL, so its servers speak plain HTTP only
// (MURLA_TEST_HTTPS is 0 there).

#include <httplib.h>

#ifdef _WIN32
#define MURLA_TEST_HTTPS 0
#else
#define MURLA_TEST_HTTPS 1
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace murla::testing {

#if MURLA_TEST_HTTPS

// A self-signed certificate for the address 127.0.0.1 that is its own authority, so a client
// trusts it once its file is given as an extra authority.
struct TestCertificate {
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};

inline TestCertificate make_test_certificate(const std::filesystem::path& dir) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  if (!key || !cert) throw std::runtime_error("certificate: out of memory");
  X509* x = cert.get();
  X509_set_version(x, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), &BN_free);
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x));
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("murla test"),
                             -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  const std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_subject_key_identifier, "hash"},
      {NID_subject_alt_name, "IP:127.0.0.1"},
  };
  for (auto [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("certificate: bad extension");
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(x, key.get(), EVP_sha256()) == 0) throw std::runtime_error("certificate: signing failed");

  TestCertificate out{dir / "test-cert.pem", dir / "test-key.pem"};
  auto write = [](const std::filesystem::path& p, auto&& writer) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("certificate: cannot write " + p.string());
    const bool ok = writer(f);
    std::fclose(f);
    if (!ok) throw std::runtime_error("certificate: cannot write " + p.string());
  };
  write(out.cert_file, [&](std::FILE* f) { return PEM_write_X509(f, x) == 1; });
  write(out.key_file, [&](std::FILE* f) {
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  return out;
}
#endif

// An HTTP (or, with a certificate, HTTPS) server on 127.0.0.1 at a port the system picks.
// Register the routes on server(), then call start().
class LoopbackServer {
public:
  LoopbackServer() : server_(std::make_unique<httplib::Server>()) {}
#if MURLA_TEST_HTTPS
  explicit LoopbackServer(const TestCertificate& cert)
      : server_(std::make_unique<httplib::SSLServer>(cert.cert_file.c_str(), cert.key_file.c_str())),
        https_(true) {
    if (!server_->is_valid()) throw std::runtime_error("HTTPS server: certificate not accepted");
  }
#endif
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return *server_; }

  void start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("server: cannot bind 127.0.0.1");
    // The socket listens from here on; connections wait in its queue until the loop accepts.
    thread_ = std::thread([this] {
      server_->listen_after_bind();
      ended_ = true;
    });
  }

  void stop() {
    if (thread_.joinable()) {
#ifndef _WIN32
      // httplib's stop() does nothing until its loop has begun, and that loop would then run
      // for ever: a test that ends at once must wait for it. (The Windows stand-in closes its
      // socket whenever it is stopped.)
      while (!server_->is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
#endif
      server_->stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

private:
  std::unique_ptr<httplib::Server> server_;
  bool https_ = false;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> ended_ = false;
};

// Holds a server handler until the test opens it (or a safety limit passes).
class Gate {
public:
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, limit, [&] { return open_; });
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
inline int closed_port() {
  auto fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
#ifdef _WIN32
  ::closesocket(fd);
#else
  ::close(fd);
#endif
  return port;
}

}  // namespace murla::testing
