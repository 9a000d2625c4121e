#pragma once
// The stand-in WebView2 runtime (standin_webview2.cpp) installed in the Wine prefix the way the
// runtime's installer leaves it: its files in a folder named after the version, and that folder
// under the stable channel's ClientState key, per machine (in the 32-bit registry view) or per
// user. Shared by the shell's and the program's Wine tests.

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace murla::shell::testing {

class StandInRuntime {
public:
  enum class Scope { Machine, User };
  // Registers the runtime `version` for `scope`; without `files` only the registration is made.
  StandInRuntime(Scope scope, std::string version, bool files = true);
  ~StandInRuntime();
  StandInRuntime(const StandInRuntime&) = delete;
  StandInRuntime& operator=(const StandInRuntime&) = delete;

  // The folder the registration names.
  const std::filesystem::path& folder() const { return folder_; }
  // What the program asked of this copy so far, a line each.
  std::vector<std::string> calls() const;

  // Removes every registration of the stable channel, per machine and per user.
  static void unregister_all();

private:
  Scope scope_;
  std::filesystem::path folder_;
};

// The lines of `calls` that concern the window `hwnd` (its handle in hex first), without it.
std::vector<std::string> calls_of(const std::vector<std::string>& calls, HWND hwnd);
// The lines of `calls` that begin with `prefix`.
std::vector<std::string> calls_starting(const std::vector<std::string>& calls, const std::string& prefix);

}  // namespace murla::shell::testing
