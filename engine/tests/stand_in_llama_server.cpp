// A stand-in for llama-server in the tests: the same command line, "/health" and
// "/v1/chat/completions". The file given with -m is not a model but a script of how to behave:
//
//   unready N      answer "/health" with 503 the first N times (-1: always)
//   exit_code C    once the 503 answers are used up, exit with C instead of becoming ready
//                  (at once, before listening, when unready is 0)
//   hang health    never answer "/health"; "hang chat": never answer a chat request
//   chat_status S  status of the chat answer (default 200)
//   port P         listen on P instead of the given port (as if another program took that one)
//   linger         when the address cannot be had, stay (without serving) instead of ending
//   ---            the rest of the file is the chat answer's body
//
// It records beside that file: "<file>.args" (one argument per line), "<file>.pid",
// "<file>.fds" (the descriptors it was started with and what they lead to), "<file>.request"
// (the body of the last chat request) and "<file>.key" (the key it was given, LLAMA_API_KEY).
// Given a --host ending in ".sock" it listens on that Unix socket, as llama-server does; with a
// key it answers a chat request without it with 401.

#ifdef _WIN32
#include <winsock2.h>  // before windows.h, for the test server
#include <windows.h>

#include <process.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace {

struct Script {
  int unready = 0;
  std::optional<int> exit_code;
  bool hang_health = false;
  bool hang_chat = false;
  bool linger = false;
  int chat_status = 200;
  int port = 0;
  std::string chat_body =
      R"({"choices":[{"finish_reason":"stop","index":0,"message":{"role":"assistant","content":"Hei."}}]})";
};

Script read_script(const std::string& path) {
  Script s;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "---") {
      std::ostringstream rest;
      rest << in.rdbuf();
      s.chat_body = rest.str();
      break;
    }
    std::istringstream words(line);
    std::string key, value;
    words >> key >> value;
    if (key == "unready") s.unready = std::stoi(value);
    else if (key == "exit_code") s.exit_code = static_cast<int>(std::stoll(value));  // Windows codes pass 2^31
    else if (key == "hang") (value == "chat" ? s.hang_chat : s.hang_health) = true;
    else if (key == "chat_status") s.chat_status = std::stoi(value);
    else if (key == "port") s.port = std::stoi(value);
    else if (key == "linger") s.linger = true;
  }
  return s;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path + ".tmp", std::ios::binary) << text;
  std::rename((path + ".tmp").c_str(), path.c_str());
}

[[noreturn]] void hang() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

#ifdef _WIN32
// The standard handles ("0 null", "1 console", ...) and whether a console window exists.
std::string inherited_descriptors() {
  std::string out;
  const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    HANDLE h = GetStdHandle(which[i]);
    DWORD mode = 0;
    const char* kind = "none";
    if (h != nullptr && h != INVALID_HANDLE_VALUE) {
      switch (GetFileType(h)) {
        case FILE_TYPE_CHAR: kind = GetConsoleMode(h, &mode) ? "console" : "null"; break;
        case FILE_TYPE_DISK: kind = "file"; break;
        case FILE_TYPE_PIPE: kind = "pipe"; break;
        default: kind = "other";
      }
    }
    out += std::to_string(i) + " " + kind + "\n";
  }
  out += GetConsoleWindow() == nullptr ? "window none\n" : "window shown\n";
  return out;
}

int process_id() { return _getpid(); }

bool serve_unix_socket(httplib::Server&, const std::string&) { return false; }
#else
// The open descriptors, found without opening one: "0 /dev/null\n1 ...".
std::string inherited_descriptors() {
  std::string out;
  for (int fd = 0; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) continue;
    char target[4096];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    out += std::to_string(fd) + " " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0) + "\n";
  }
  return out;
}

int process_id() { return ::getpid(); }

// The test HTTP server has no Unix sockets: it listens on a loopback port of its own, and each
// connection to the socket is carried over to it.
void carry(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buffer[65536];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0 || ::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) done = true;
    }
    if (done) break;
  }
  ::close(a);
  ::close(b);
}

bool serve_unix_socket(httplib::Server& server, const std::string& path) {
  const int port = server.bind_to_any_port("127.0.0.1");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (port <= 0 || listener < 0 || path.size() >= sizeof addr.sun_path) return false;
  path.copy(addr.sun_path, path.size());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) return false;
  std::thread([&server] { server.listen_after_bind(); }).detach();
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int inner = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(inner, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(client);
      ::close(inner);
      continue;
    }
    std::thread(carry, client, inner).detach();
  }
}
#endif

int main(int argc, char** argv) {
  const std::string fds = inherited_descriptors();
  std::string model, host, args;
  int port = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    args += a + "\n";
    if (i + 1 < argc && a == "-m") model = argv[i + 1];
    if (i + 1 < argc && a == "--host") host = argv[i + 1];
    if (i + 1 < argc && a == "--port") port = std::atoi(argv[i + 1]);
  }
  const bool unix_socket = host.ends_with(".sock");
  if (model.empty() || host.empty() || (port <= 0 && !unix_socket)) return 2;
  const char* key_variable = std::getenv("LLAMA_API_KEY");
  const std::string key = key_variable != nullptr ? key_variable : "";
  write_file(model + ".args", args);
  write_file(model + ".key", key);
  write_file(model + ".pid", std::to_string(process_id()));
  write_file(model + ".fds", fds);

  std::ifstream probe(model);
  if (!probe) return 1;  // like a missing model file
  const Script script = read_script(model);
  if (script.exit_code && script.unready == 0) return *script.exit_code;

  httplib::Server server;
  std::atomic<int> health_calls{0};
  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    if (script.hang_health) hang();
    int n = health_calls++;
    if (script.unready < 0 || n < script.unready) {
      res.status = 503;
      res.set_content(R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})",
                      "application/json");
      return;
    }
    if (script.exit_code) std::_Exit(*script.exit_code);
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    if (!key.empty() && req.get_header_value("Authorization") != "Bearer " + key) {
      res.status = 401;
      res.set_content(R"({"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}})",
                      "application/json");
      return;
    }
    write_file(model + ".request", req.body);
    if (script.hang_chat) hang();
    res.status = script.chat_status;
    res.set_content(script.chat_body, "application/json");
  });
  if (script.port != 0) port = script.port;
  if (unix_socket ? !serve_unix_socket(server, host) : !server.bind_to_port(host, port)) {
    std::cerr << "couldn't bind HTTP server socket\n";
    if (script.linger) hang();
    return 1;
  }
  server.listen_after_bind();
  return 0;
}
