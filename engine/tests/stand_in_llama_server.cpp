// A stand-in for llama-server in the tests: the same command line, "/health" and
// "/v1/chat/completions". The file given with -m is not a model but a script of how to behave:
//
//   unready N      answer "/health" with 503 the first N times (-1: always)
//   exit_code C    once the 503 answers are used up, exit with C instead of becoming ready
//                  (at once, before listening, when unready is 0)
//   hang health    never answer "/health"; "hang chat": never answer a chat request
//   chat_status S  status of the chat answer (default 200)
//   port P         listen on P instead of the given port (as if another program took that one)
//   ---            the rest of the file is the chat answer's body
//
// It records beside that file: "<file>.args" (one argument per line), "<file>.pid",
// "<file>.fds" (the descriptors it was started with and what they lead to) and "<file>.request"
// (the body of the last chat request).

#ifdef _WIN32
#include <winsock2.h>  // before windows.h, for the test server
#include <windows.h>

#include <process.h>
#else
#include <fcntl.h>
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
  if (model.empty() || host.empty() || port <= 0) return 2;
  write_file(model + ".args", args);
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
    write_file(model + ".request", req.body);
    if (script.hang_chat) hang();
    res.status = script.chat_status;
    res.set_content(script.chat_body, "application/json");
  });
  if (script.port != 0) port = script.port;
  if (!server.bind_to_port(host, port)) {
    std::cerr << "couldn't bind HTTP server socket\n";
    return 1;
  }
  server.listen_after_bind();
  return 0;
}
