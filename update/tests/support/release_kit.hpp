#pragma once
// Test support: a release server on 127.0.0.1 over HTTPS with a test authority, serving a
// manifest and packages signed with minisign (release_files.hpp).

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "loopback_server.hpp"
#include "murla/update/updater.hpp"
#include "support/release_files.hpp"

namespace murla::update::test {

// Routes on an HTTPS server: each path answers a fixed status and body; a body may be sent
// without a length (chunked) and a manifest may be cut short.
class ReleaseServer {
public:
  struct Route {
    int status = 200;
    std::string body;
    bool chunked = false;  // no Content-Length
    bool cut = false;      // announce the length, send half, drop the connection
    std::shared_ptr<murla::testing::Gate> gate;  // the answer waits until it opens
    std::shared_ptr<murla::testing::Gate> midway;  // the first half is sent, the rest waits
  };

  explicit ReleaseServer(const fs::path& dir) : cert_(murla::testing::make_test_certificate(dir)), server_(cert_) {
    server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Route route;
      {
        std::lock_guard lock(m_);
        auto it = routes_.find(req.path);
        if (it == routes_.end()) {
          res.status = 404;
          return;
        }
        route = it->second;
        ++hits_[req.path];
      }
      if (route.gate) route.gate->wait(std::chrono::seconds(60));
      res.status = route.status;
      auto body = std::make_shared<std::string>(route.body);
      const std::size_t half = body->size() / 2;
      auto midway = route.midway;
      if (route.chunked) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [body, half, midway](std::size_t offset, httplib::DataSink& sink) {
                                           if (offset >= body->size()) {
                                             sink.done();
                                             return true;
                                           }
                                           if (midway && offset == half) midway->wait(std::chrono::seconds(60));
                                           // Small pieces, so the client sees several chunks.
                                           std::size_t n = std::min<std::size_t>(4096, body->size() - offset);
                                           if (midway && offset < half) n = std::min(n, half - offset);
                                           return sink.write(body->data() + offset, n);
                                         });
      } else if (route.cut) {
        res.set_content_provider(body->size(), "application/json",
                                 [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   return offset == 0 && sink.write(body->data(), body->size() / 2);
                                 });
      } else if (midway) {
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body, half, midway](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   if (offset < half)
                                     return sink.write(body->data() + offset, std::min<std::size_t>(4096, half - offset));
                                   midway->wait(std::chrono::seconds(60));
                                   return sink.write(body->data() + offset, body->size() - offset);
                                 });
      } else {
        res.set_content(route.body, "application/octet-stream");
      }
    });
    server_.start();
  }

  void set(const std::string& path, Route route) {
    std::lock_guard lock(m_);
    routes_[path] = std::move(route);
  }
  int hits(const std::string& path) {
    std::lock_guard lock(m_);
    return hits_[path];
  }

  std::string url(const std::string& path) const { return server_.url(path); }
  const fs::path& ca_file() const { return cert_.cert_file; }

  // Options that trust the test authority.
  Options options() const {
    Options o;
    o.transport.extra_ca_file = cert_.cert_file;
    o.transport.step_limit = std::chrono::milliseconds(10'000);
    return o;
  }

private:
  murla::testing::TestCertificate cert_;
  murla::testing::LoopbackServer server_;
  std::mutex m_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
};

}  // namespace murla::update::test
