/*
 * Installs a WebView2 runtime copy into the registry and file system for one scope, then removes
 * it in the destructor. The constructor clears any previous copy of the versioned folder, copies
 * the DLL named by MURLA_STANDIN_RUNTIME_DLL into EBWebView\x64 when asked, and writes the
 * ClientState folder and Clients version values. calls() reads back the log the DLL writes beside
 * itself. calls_of and calls_starting filter those lines.
 */
#include "standin_runtime.hpp"

#include <shlobj.h>

#include <fstream>
#include <sstream>

namespace murla::shell::testing {
namespace {

namespace fs = std::filesystem;

// The stable channel's client ID under EdgeUpdate.
constexpr wchar_t STABLE_CHANNEL[] = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// The installer is a 32-bit program: its per-machine keys lie under WOW6432Node in the 64-bit view.
std::wstring key_of(StandInRuntime::Scope scope, const wchar_t* kind) {
  // For example, User scope and kind "Clients" give "Software\Microsoft\EdgeUpdate\Clients\"
  // followed by the channel ID.
  const std::wstring base = scope == StandInRuntime::Scope::Machine ? L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\"
                                                                    : L"Software\\Microsoft\\EdgeUpdate\\";
  return base + kind + L"\\" + STABLE_CHANNEL;
}

HKEY root_of(StandInRuntime::Scope scope) {
  return scope == StandInRuntime::Scope::Machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

// Creates the key if it is missing. KEY_WOW64_64KEY makes the explicit WOW6432Node path land where
// written instead of being redirected. Failures are ignored silently.
void set_text(StandInRuntime::Scope scope, const wchar_t* kind, const wchar_t* name, const std::wstring& value) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(root_of(scope), key_of(scope, kind).c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY,
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  // The byte count includes the terminating null, as REG_SZ expects.
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

// Deletes the channel's subtrees for the whole scope, not just what this object wrote. Errors for
// keys that are absent are ignored.
void unregister(StandInRuntime::Scope scope) {
  for (const wchar_t* kind : {L"ClientState", L"Clients"}) {
    RegDeleteTreeW(root_of(scope), key_of(scope, kind).c_str());
  }
}

// Returns an empty path if the folder cannot be resolved. CoTaskMemFree accepts the null left by a
// failed call.
fs::path known_folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  fs::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path) out = path;
  CoTaskMemFree(path);
  return out;
}

}  // namespace

StandInRuntime::StandInRuntime(Scope scope, std::string version, bool files) : scope_(scope) {
  const fs::path base = known_folder(scope == Scope::Machine ? FOLDERID_ProgramFilesX86 : FOLDERID_LocalAppData);
  // Each char of `version` is widened unchanged. This suits version strings made of digits and
  // dots.
  folder_ = base / "Microsoft" / "EdgeWebView" / "Application" / std::wstring(version.begin(), version.end());
  std::error_code ignored;
  // Leftovers from an earlier run are removed first. Otherwise copy_file below would throw because
  // the file exists.
  fs::remove_all(folder_, ignored);
  if (files) {
    const fs::path dll = folder_ / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
    fs::create_directories(dll.parent_path());
    fs::copy_file(fs::path(MURLA_STANDIN_RUNTIME_DLL), dll);
  }
  // What the installer writes: the runtime's folder, and the version it installed.
  set_text(scope, L"ClientState", L"EBWebView", folder_.wstring());
  set_text(scope, L"Clients", L"pv", std::wstring(version.begin(), version.end()));
}

// This removes every registration of this scope, so two objects of the same scope share and clear
// the same keys.
StandInRuntime::~StandInRuntime() {
  unregister(scope_);
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

// The DLL writes calls.log in its own folder, which is EBWebView\x64 here. A missing log yields an
// empty list.
std::vector<std::string> StandInRuntime::calls() const {
  std::ifstream in(folder_ / "EBWebView" / "x64" / "calls.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // Strips the '\r' of CRLF line endings so the lines compare as plain text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

void StandInRuntime::unregister_all() {
  unregister(Scope::Machine);
  unregister(Scope::User);
}

// The prefix is the handle in lowercase hex without "0x" plus a space, e.g. "1a2b ". It matches
// the "%llx " the DLL prints first on each line.
std::vector<std::string> calls_of(const std::vector<std::string>& calls, HWND hwnd) {
  std::ostringstream prefix;
  prefix << std::hex << reinterpret_cast<std::uintptr_t>(hwnd) << ' ';
  std::vector<std::string> out;
  for (const auto& line : calls) {
    // Only lines with that exact prefix are kept, and the prefix is cut off.
    if (line.starts_with(prefix.str())) out.push_back(line.substr(prefix.str().size()));
  }
  return out;
}

std::vector<std::string> calls_starting(const std::vector<std::string>& calls, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& line : calls) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

}  // namespace murla::shell::testing
