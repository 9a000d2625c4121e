/*
 * Tests the HTTP client against servers on this machine: LoopbackServer answers through httplib
 * handlers and RawServer sends hand-written bytes. get and post_json return the status and body,
 * or a TransportError whose kind and message name the failure. get_stream reports status and
 * length to one callback and body pieces to another, and either callback can end the transfer. It
 * also checks certificates, follows redirects only to HTTPS and bounds each stage by a step limit.
 * Handlers that must hang wait on a Gate that each test opens at its end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "loopback_server.hpp"
#include "raw_server.hpp"
#include "temp_dir.hpp"
#ifdef _WIN32
#include "http/windows/winhttp_session.hpp"
#endif
#include "murla/core/http.hpp"

using namespace std::chrono_literals;
using murla::http::StreamOptions;
using murla::http::TransportError;
using murla::testing::Gate;
using murla::testing::LoopbackServer;
using murla::testing::RawServer;
using murla::test::TempDir;

namespace {

// Deterministic letters for n bytes: 7i mod 26 repeats every 26 bytes and the i / 251 term shifts
// that cycle every 251 bytes, so a piece delivered out of place or twice changes the content.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Everything one get_stream call reported: each status callback (so a second call, or none,
// shows), the last length, all pieces joined, and the final result.
struct Streamed {
  std::vector<int> statuses;
  std::optional<std::uint64_t> length;
  std::string body;
  std::expected<void, TransportError> result;
};

// Both callbacks return true, so the whole body is read unless the client itself stops.
Streamed stream(const std::string& url, const StreamOptions& options = {}) {
  Streamed out;
  out.result = murla::http::get_stream(
      url, options,
      [&](int status, std::optional<std::uint64_t> length) {
        out.statuses.push_back(status);
        out.length = length;
        return true;
      },
      [&](std::span<const char> data) {
        out.body.append(data.data(), data.size());
        return true;
      });
  return out;
}

}  // namespace

TEST(HttpClient, PostJsonSendsOnlyTheJsonBodyAndReadsTheAnswer) {
  LoopbackServer srv;
  std::string seen_type, seen_body;
  bool seen_expect = true;
  // Records what reached the server; seen_expect starts true so that a handler that never ran
  // fails the check.
  srv.server().Post("/v1/chat", [&](const httplib::Request& req, httplib::Response& res) {
    seen_type = req.get_header_value("Content-Type");
    seen_expect = req.has_header("Expect");
    seen_body = req.body;
    res.set_content(R"({"ok":true})", "application/json");
  });
  srv.start();

  const std::string body = R"({"text":")" + pattern(5000) + "\"}";  // large enough for curl's Expect
  auto r = murla::http::post_json(srv.url("/v1/chat"), body, 5s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":true})");
  EXPECT_EQ(seen_type, "application/json");
  // No Expect header, so the server gets the body without waiting for a 100-continue exchange.
  EXPECT_FALSE(seen_expect);
  EXPECT_EQ(seen_body, body);
}

// A 503 is an answer, not a transport error: status and body come back as sent.
TEST(HttpClient, StatusCodesComeBackWithTheirBodyAndReasonPhrase) {
  LoopbackServer srv;
  srv.server().Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content(R"({"error":"Loading model"})", "application/json");
  });
  srv.start();
  auto r = murla::http::get(srv.url("/health"), 5s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, R"({"error":"Loading model"})");

  const std::pair<int, std::string_view> phrases[] = {
      {200, "OK"}, {404, "Not Found"}, {500, "Internal Server Error"}, {503, "Service Unavailable"}, {299, ""}};
  // A code with no known phrase, such as 299, gives an empty string.
  for (auto [code, text] : phrases) EXPECT_EQ(murla::http::reason_phrase(code), text) << code;
}

TEST(HttpClient, TransportFailuresCarryTheClientsOwnText) {
  Gate gate;
  LoopbackServer srv;
  // Blocks until the gate opens, far past the 300 ms limit, so the request must time out.
  auto hang = [&](const httplib::Request&, httplib::Response& res) {
    gate.wait();
    res.set_content("late", "text/plain");
  };
  srv.server().Get("/hang", hang);
  srv.server().Post("/hang", hang);
  srv.start();

  struct Case {
    std::string url;
    TransportError::Kind kind;
  };
  // A port nobody listens on gives Connect, the hanging handler gives Timeout, and a URL whose
  // IPv6 bracket never closes gives Other; get and post_json must agree on the kind.
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(murla::testing::closed_port()) + "/health", TransportError::Kind::Connect},
      {srv.url("/hang"), TransportError::Kind::Timeout},
      {"http://[::1/health", TransportError::Kind::Other},
  };
  for (const auto& c : cases) {
    auto get = murla::http::get(c.url, 300ms);
    ASSERT_FALSE(get) << c.url;
    EXPECT_EQ(get.error().kind, c.kind) << c.url << ": " << get.error().message;
    EXPECT_FALSE(get.error().message.empty());
    auto post = murla::http::post_json(c.url, "{}", 300ms);
    ASSERT_FALSE(post) << c.url;
    EXPECT_EQ(post.error().kind, c.kind) << c.url << ": " << post.error().message;
  }
  // Releases the handlers still blocked in /hang.
  gate.open();
}

// Both branches check that a large body arrives whole over HTTPS with its length, and that a
// certificate no trusted authority signed is refused with Kind::Tls before any status is reported.
// One branch uses servers named by environment variables and skips without them. The other makes a
// test certificate and trusts it only through extra_ca_file.
TEST(HttpClient, StreamDeliversTheWholeBodyOverHttpsWithTheTestAuthorityOnly) {
#if !MURLA_TEST_HTTPS
  // No TLS server can be built here for Windows: scripts/test.d/wine.sh runs two on the host, one
  // with a certificate of the test authority that the Wine prefix trusts and one without.
  const char* trusted_url = std::getenv("MURLA_HTTPS_TRUSTED_URL");
  const char* untrusted_url = std::getenv("MURLA_HTTPS_UNTRUSTED_URL");
  const char* served_file = std::getenv("MURLA_HTTPS_SERVED_FILE");
  if (!trusted_url || !untrusted_url || !served_file)
    GTEST_SKIP() << "no HTTPS test servers: scripts/test.sh starts them on the host for the Wine run";
  std::ifstream in(served_file, std::ios::binary);
  const std::string body{std::istreambuf_iterator<char>(in), {}};
  ASSERT_GT(body.size(), 1'000'000u);

  auto ok = stream(trusted_url);
  ASSERT_TRUE(ok.result) << ok.result.error().message;
  EXPECT_EQ(ok.statuses, std::vector<int>{200});
  EXPECT_EQ(ok.length, body.size());
  // EXPECT_TRUE on the comparison keeps a failure from printing both bodies of over a megabyte.
  EXPECT_TRUE(ok.body == body);

  // A redirect from plain HTTP to it is followed.
  LoopbackServer plain;
  plain.server().Get("/to-https", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(trusted_url, 302);
  });
  plain.start();
  auto redirected = stream(plain.url("/to-https"));
  ASSERT_TRUE(redirected.result) << redirected.result.error().message;
  EXPECT_EQ(redirected.statuses, std::vector<int>{200});
  EXPECT_TRUE(redirected.body == body);

  // A certificate from no trusted authority is refused: verification is never off.
  auto refused = stream(untrusted_url);
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().kind, TransportError::Kind::Tls) << refused.result.error().message;
  EXPECT_TRUE(refused.statuses.empty());
#else
  TempDir dir;
  auto cert = murla::testing::make_test_certificate(dir.path());
  LoopbackServer srv(cert);
  const std::string body = pattern(3 * 1024 * 1024 + 17);
  srv.server().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  srv.start();

  StreamOptions trusted;
  // The test authority is added only through this option; the next request, without it, must fail.
  trusted.extra_ca_file = cert.cert_file;
  auto ok = stream(srv.url("/file"), trusted);
  ASSERT_TRUE(ok.result) << ok.result.error().message;
  EXPECT_EQ(ok.statuses, std::vector<int>{200});
  EXPECT_EQ(ok.length, body.size());
  EXPECT_TRUE(ok.body == body);

  // Without the test authority the same server is refused: verification is never off.
  auto refused = stream(srv.url("/file"));
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().kind, TransportError::Kind::Tls) << refused.result.error().message;
  EXPECT_TRUE(refused.statuses.empty());
#endif
}

// Returning false from either callback ends the transfer without an error. Stopping at the
// response means no data callback runs; stopping at data means exactly one piece is taken.
TEST(HttpClient, StreamStopsWhenACallbackSaysSo) {
  LoopbackServer srv;
  const std::string body = pattern(2 * 1024 * 1024);
  srv.server().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  srv.start();

  std::size_t pieces = 0;
  auto at_response = murla::http::get_stream(
      srv.url("/file"), {}, [](int, std::optional<std::uint64_t>) { return false; },
      [&](std::span<const char>) { return ++pieces, true; });
  EXPECT_TRUE(at_response);
  EXPECT_EQ(pieces, 0u);

  auto at_data = murla::http::get_stream(
      srv.url("/file"), {}, [](int, std::optional<std::uint64_t>) { return true; },
      [&](std::span<const char>) { return ++pieces, false; });
  EXPECT_TRUE(at_data);
  // pieces carries over from the first call, where it stayed 0, so 1 here means a single piece.
  EXPECT_EQ(pieces, 1u);
}

#if MURLA_TEST_HTTPS
// Redirects from plain HTTP to HTTPS and relative ones on the HTTPS server are followed, and the
// redirect's own body is dropped. A redirect to plain HTTP, or a chain past 20, is refused with
// Kind::Redirect and no status or body reported. With following off, the redirect itself is the
// answer.
TEST(HttpClient, StreamFollowsRedirectsOnlyToHttps) {
  TempDir dir;
  auto cert = murla::testing::make_test_certificate(dir.path());
  LoopbackServer plain;
  LoopbackServer secure(cert);
  const std::string body = pattern(100'000);
  for (auto* s : {&plain, &secure}) {
    s->server().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
  }
  plain.server().Get("/to-https", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(secure.url("/file"), 302);
  });
  secure.server().Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.url("/file"), 301);
  });
  secure.server().Get("/relative", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("moved", "text/plain");  // a redirect with a body of its own, which is dropped
    res.status = 307;
    // A relative Location is resolved against the HTTPS server it came from.
    res.set_header("Location", "/file");
  });
  secure.server().Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
    // Redirects to itself forever, to reach the redirect limit.
    res.set_redirect("/loop", 302);
  });
  plain.start();
  secure.start();

  StreamOptions options;
  options.extra_ca_file = cert.cert_file;
  for (const char* path : {"/to-https", "/relative"}) {
    // /to-https lives on the plain server, /relative on the secure one.
    auto& from = std::string_view(path) == "/to-https" ? plain : secure;
    auto r = stream(from.url(path), options);
    ASSERT_TRUE(r.result) << path << ": " << r.result.error().message;
    EXPECT_EQ(r.statuses, std::vector<int>{200}) << path;
    EXPECT_TRUE(r.body == body) << path;
  }

  struct Refused {
    std::string url;
    std::string text;
  };
  const Refused refused[] = {
      {secure.url("/to-http"), "Redirect to a non-HTTPS address refused: " + plain.url("/file")},
      {secure.url("/loop"), "Maximum (20) redirects followed"},
  };
  for (const auto& c : refused) {
    auto r = stream(c.url, options);
    ASSERT_FALSE(r.result) << c.url;
    EXPECT_EQ(r.result.error().kind, TransportError::Kind::Redirect);
    EXPECT_EQ(r.result.error().message, c.text);
    EXPECT_TRUE(r.statuses.empty());
    EXPECT_TRUE(r.body.empty());
  }

  // Without following, the redirect itself is the answer.
  options.follow_https_redirects = false;
  auto r = stream(plain.url("/to-https"), options);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.statuses, std::vector<int>{302});
}
#else
// Without an HTTPS server: a redirect to https is followed (and meets a server that speaks plain
// HTTP), every other one is refused with the address it would have gone to.
TEST(HttpClient, StreamFollowsRedirectsOnlyToHttps) {
  LoopbackServer plain;
  const std::string body = pattern(100'000);
  plain.server().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  plain.server().Get("/to-https", [&](const httplib::Request&, httplib::Response& res) {
    // Uses https on the plain server's own port, so following it reaches a server that cannot
    // complete a TLS handshake.
    res.set_redirect("https://127.0.0.1:" + std::to_string(plain.port()) + "/file", 302);
  });
  plain.server().Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.url("/file"), 301);
  });
  plain.server().Get("/dir/relative", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("moved", "text/plain");
    res.status = 307;
    // Resolved against /dir/relative this is /file?x=1, and the refusal names that absolute
    // address.
    res.set_header("Location", "../file?x=1");
  });
  plain.start();

  auto followed = stream(plain.url("/to-https"));
  ASSERT_FALSE(followed.result);
  // The redirect was followed: the failure comes from the connection, not from a refusal, and no
  // status was reported.
  EXPECT_NE(followed.result.error().kind, TransportError::Kind::Redirect) << followed.result.error().message;
  EXPECT_TRUE(followed.statuses.empty());

  struct Refused {
    std::string path;
    std::string text;
  };
  const Refused refused[] = {
      {"/to-http", "Redirect to a non-HTTPS address refused: " + plain.url("/file")},
      {"/dir/relative", "Redirect to a non-HTTPS address refused: " + plain.url("/file?x=1")},
  };
  for (const auto& c : refused) {
    auto r = stream(plain.url(c.path));
    ASSERT_FALSE(r.result) << c.path;
    EXPECT_EQ(r.result.error().kind, TransportError::Kind::Redirect);
    EXPECT_EQ(r.result.error().message, c.text);
    EXPECT_TRUE(r.statuses.empty());
    EXPECT_TRUE(r.body.empty());
  }

  StreamOptions options;
  options.follow_https_redirects = false;
  // With following off, even a redirect to plain HTTP is delivered as the answer.
  auto r = stream(plain.url("/to-http"), options);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.statuses, std::vector<int>{301});
}
#endif

// step_limit bounds each wait, not the transfer: /slow takes 12 × 200 ms = 2.4 s in all, more than
// the 2000 ms limit, yet succeeds because no gap reaches it. The two timeout messages tell the
// stages apart: a stall after data began versus a response that never completed.
TEST(HttpClient, StreamLimitsEachStepNotTheWholeTransfer) {
  Gate gate;
  LoopbackServer srv;
  constexpr int kPieces = 12;
  // Steady but slow: every piece well inside the step limit, the whole well beyond it.
  srv.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kPieces, "application/octet-stream",
                             [](std::size_t, std::size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(200ms);
                               return sink.write("x", 1);
                             });
  });
  // Sends a little, then nothing more.
  srv.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // The first call sends ten bytes; the next one waits on the gate,
                               // so the body stalls right after its start.
                               if (offset == 0) return sink.write("0123456789", 10);
                               gate.wait();
                               return false;
                             });
  });
  // Accepts the request and never answers.
  srv.server().Get("/silent", [&](const httplib::Request&, httplib::Response&) { gate.wait(); });
  // Drops the connection half-way through the announced body.
  srv.server().Get("/drop", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // Writes 500 of the announced 1000 bytes on the first call and
                               // returns false on the next, ending the response early.
                               return offset == 0 && sink.write(std::string(500, 'd').data(), 500);
                             });
  });
  srv.start();

  StreamOptions options;
  options.step_limit = 2000ms;
  auto slow = stream(srv.url("/slow"), options);
  ASSERT_TRUE(slow.result) << slow.result.error().message;
  EXPECT_EQ(slow.body, std::string(kPieces, 'x'));

  options.step_limit = 500ms;
  const std::pair<const char*, const char*> stalls[] = {
      {"/stall", "Operation timed out: nothing received for 500 milliseconds"},
      {"/silent", "Operation timed out: no complete response within 500 milliseconds"},
  };
  for (auto [path, text] : stalls) {
    auto r = stream(srv.url(path), options);
    ASSERT_FALSE(r.result) << path;
    EXPECT_EQ(r.result.error().kind, TransportError::Kind::Timeout) << r.result.error().message;
    EXPECT_EQ(r.result.error().message, text);
  }

  // The 500 bytes that arrived are still passed on before the error says how many were missing.
  auto drop = stream(srv.url("/drop"), options);
  ASSERT_FALSE(drop.result);
  EXPECT_EQ(drop.body.size(), 500u);
  EXPECT_EQ(drop.result.error().kind, TransportError::Kind::Other);
  EXPECT_EQ(drop.result.error().message, "transfer closed with 500 bytes remaining to read");
  // Releases the stalled and silent handlers.
  gate.open();
}

// Every stage of a streamed GET has a bound of its own: header lines sent one at a time do not
// keep the request alive past the step limit, and a redirect's body, however slow or endless, is
// never read: the client hangs up at the redirect's last header.
TEST(HttpClient, StreamBoundsEveryStageOfTheRequest) {
  using namespace std::chrono;
  // A closed port, so the refused redirect target is never contacted and appears only in the
  // message.
  const std::string elsewhere = "http://127.0.0.1:" + std::to_string(murla::testing::closed_port()) + "/file";
  const std::string refused = "Redirect to a non-HTTPS address refused: " + elsewhere;
  struct Case {
    const char* name;
    std::string head;        // sent at once after the request
    std::string trickle;     // then sent every 100 ms until the client hangs up
    bool must_hang_up;       // the client must leave before the server gives up
    TransportError::Kind kind;
    std::string text;
  };
  // Header lines every 100 ms keep data flowing, yet the response never completes within 2000 ms,
  // so it times out. Both redirects must be refused as soon as their headers end, whether the body
  // is an endless chunked stream or a Content-Length of 100 that never arrives.
  const Case cases[] = {
      {"header lines one at a time", "HTTP/1.1 200 OK\r\n", "X-Slow: 1\r\n", false, TransportError::Kind::Timeout,
       "Operation timed out: no complete response within 2000 milliseconds"},
      {"redirect with an endless body",
       "HTTP/1.1 302 Found\r\nLocation: " + elsewhere + "\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n",
       true, TransportError::Kind::Redirect, refused},
      {"redirect whose body never comes",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: " + elsewhere + "\r\nContent-Length: 100\r\n\r\n", "", true,
       TransportError::Kind::Redirect, refused},
  };
  StreamOptions options;
  // Well below the 10 s the server trickles for, and long enough for a redirect's headers to be
  // read on a loaded machine.
  options.step_limit = 2000ms;
  for (const auto& c : cases) {
    // Written on the server's thread and read on the test's, hence atomic.
    std::atomic<bool> hung_up{false};
    RawServer server([&](RawServer::Connection& connection) {
      connection.read_request();
      // The trickle runs only if the head was sent; its result, whether the client hung up before
      // 10 s, is kept for the check below.
      if (connection.send(c.head)) hung_up = connection.trickle(c.trickle, 100ms, 10s);
    });
    auto r = stream(server.url("/file"), options);
    ASSERT_FALSE(r.result) << c.name;
    EXPECT_EQ(r.result.error().kind, c.kind) << c.name << ": " << r.result.error().message;
    EXPECT_EQ(r.result.error().message, c.text) << c.name;
    EXPECT_TRUE(r.statuses.empty()) << c.name;
    if (c.must_hang_up) {
      // 15 s outlasts the 10 s trickle, so the server's side has finished whichever way it ended.
      EXPECT_TRUE(server.wait_done(15s)) << c.name;
      EXPECT_TRUE(hung_up) << c.name << ": the client kept reading the redirect's body";
    }
  }
}

#ifdef _WIN32
// WinHTTP's default access type ignores the proxy set in Windows Settings or by a PAC script;
// the automatic one (Windows 8.1 and later) honours it, and older systems refuse it.
TEST(WinHttpSession, TakesTheUsersProxyWhereTheSystemKnowsIt) {
  struct Case {
    const char* name;
    bool loopback;
    DWORD automatic_refused_with;  // 0: the system takes the automatic access type
    std::vector<DWORD> tried;
    bool opened;
  };
  // Only ERROR_INVALID_PARAMETER on the automatic type leads to a second try with the default
  // type; any other refusal gives no session, and a loopback target goes straight to no proxy.
  const Case cases[] = {
      {"Windows 8.1 and later", false, 0, {WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY}, true},
      {"before Windows 8.1", false, ERROR_INVALID_PARAMETER,
       {WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY}, true},
      {"another failure is no sign of an old system", false, ERROR_NOT_ENOUGH_MEMORY,
       {WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY}, false},
      {"the loopback server, always directly", true, 0, {WINHTTP_ACCESS_TYPE_NO_PROXY}, true},
  };
  for (const auto& c : cases) {
    std::vector<DWORD> tried;
    // The injected opener records each access type and fails the automatic one with the case's
    // error. Otherwise it returns a dummy non-null handle that is only compared, never used.
    HINTERNET session = murla::http::detail::open_session(c.loopback, [&](DWORD access) -> HINTERNET {
      tried.push_back(access);
      if (access == WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY && c.automatic_refused_with != 0) {
        SetLastError(c.automatic_refused_with);
        return nullptr;
      }
      return reinterpret_cast<HINTERNET>(1);
    });
    EXPECT_EQ(tried, c.tried) << c.name;
    EXPECT_EQ(session != nullptr, c.opened) << c.name;
    if (!c.opened) {
      // After a failure the caller still sees the refusal's own error code.
      EXPECT_EQ(GetLastError(), c.automatic_refused_with) << c.name;
    }
  }

  // A server that is not the loopback one (127.0.0.2 still stays on this machine) is reached
  // through a session of the automatic access type, which this system takes.
  RawServer server(
      [](RawServer::Connection& connection) {
        connection.read_request();
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
      },
      "127.0.0.2");
  // A real request through the automatic session, to an address other than 127.0.0.1.
  auto r = murla::http::get(server.url("/"), 5s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "ok");
}
#endif
