#pragma once
// The stand-in llama-server in a scratch folder whose names hold spaces, its behaviour script
// (the "model" file) and what it recorded.

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "processes.hpp"

namespace murla::test {

class StandIn {
public:
  StandIn() {
    namespace fs = std::filesystem;
#ifdef _WIN32
    dir_ = fs::temp_directory_path() / fmt::format("murla llama {} {}", ::GetCurrentProcessId(), next_number());
#else
    dir_ = fs::temp_directory_path() / fmt::format("murla llama {} {}", ::getpid(), next_number());
#endif
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin dir");
    fs::create_directories(dir_ / "model dir");
#ifdef _WIN32
    exe_ = dir_ / "bin dir" / "llama server.exe";
#else
    exe_ = dir_ / "bin dir" / "llama server";
#endif
    fs::copy_file(MURLA_STAND_IN_LLAMA_SERVER, exe_);
    model_ = dir_ / "model dir" / "model file.gguf";
  }
  ~StandIn() {
    std::error_code ec;  // a child that is still ending may hold a file open on Windows
    std::filesystem::remove_all(dir_, ec);
  }

  const std::filesystem::path& exe() const { return exe_; }
  const std::filesystem::path& model() const { return model_; }
  // The folder of the server's socket (Linux).
  std::filesystem::path socket_dir() const { return dir_ / "run"; }

  // Writes the behaviour script; `chat_body`, when given, follows a "---" line.
  void script(const std::string& lines, const std::string& chat_body = {}) const {
    std::ofstream out(model_, std::ios::binary | std::ios::trunc);
    out << lines;
    if (!chat_body.empty()) out << "\n---\n" << chat_body;
  }

  std::vector<std::string> args() const {
    std::vector<std::string> out;
    std::istringstream in(slurp(path(".args")));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
#ifndef _WIN32
  pid_t pid() const { return static_cast<pid_t>(std::stol(slurp(path(".pid")))); }
  std::string descriptors() const { return slurp(path(".fds")); }
#endif
  std::string request() const { return slurp(path(".request")); }
  // The key the stand-in found in its environment (Windows).
  std::string key() const { return slurp(path(".key")); }

private:
  // Each stand-in has its own folder: Windows cannot delete a program that is still running.
  static int next_number() {
    static std::atomic<int> n{0};
    return n++;
  }
  std::filesystem::path path(const char* suffix) const { return model_.string() + suffix; }

  std::filesystem::path dir_, exe_, model_;
};

}  // namespace murla::test
