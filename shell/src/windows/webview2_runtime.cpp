// Finding and starting the WebView2 runtime. The installer records the runtime's folder under the
// stable channel's ClientState key of EdgeUpdate (per machine in the 32-bit registry view, or per
// user); the folder's last part is the version, and EBWebView\x64\EmbeddedBrowserWebView.dll in it
// makes environments through its own entry point.

#include "windows/webview2_runtime.hpp"

#include <cstdint>
#include <cwchar>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/ranges.h>

#include "murla/core/windows/utf16.hpp"
#include "windows/backend.hpp"

namespace murla::shell::detail {

using namespace webview2;

namespace {

constexpr wchar_t STABLE_CHANNEL_KEY[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

std::wstring module_folder() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The runtime folder a registration names, without a trailing separator; empty when there is none.
std::wstring registered_folder(HKEY root) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, STABLE_CHANNEL_KEY, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS) return {};
  std::wstring value;
  DWORD size = 0;
  if (RegGetValueW(key, nullptr, L"EBWebView", RRF_RT_REG_SZ, nullptr, nullptr, &size) == ERROR_SUCCESS && size > 0) {
    value.resize(size / sizeof(wchar_t));
    if (RegGetValueW(key, nullptr, L"EBWebView", RRF_RT_REG_SZ, nullptr, value.data(), &size) != ERROR_SUCCESS) {
      value.clear();
    }
  }
  RegCloseKey(key);
  value.resize(std::wcslen(value.c_str()));
  while (!value.empty() && (value.back() == L'\\' || value.back() == L'/')) value.pop_back();
  return value;
}

// The build of a version "major.minor.build.patch".
std::optional<unsigned> build_of(std::wstring_view version) {
  std::vector<unsigned> parts;
  unsigned part = 0;
  std::size_t digits = 0;
  for (const wchar_t c : std::wstring(version) + L".") {
    if (c == L'.') {
      if (digits == 0) return std::nullopt;
      parts.push_back(part);
      part = 0;
      digits = 0;
    } else if (c >= L'0' && c <= L'9' && digits < 9) {
      part = part * 10 + static_cast<unsigned>(c - L'0');
      ++digits;
    } else {
      return std::nullopt;
    }
  }
  if (parts.size() != 4) return std::nullopt;
  return parts[2];
}

// The runtime's DLL: the registration per machine first, then per user; one that is too old or
// whose files are gone is passed over.
Result<std::wstring> installed_runtime() {
  std::vector<std::string> passed_over;
  for (const auto& [root, scope] : {std::pair{HKEY_LOCAL_MACHINE, "per machine"}, std::pair{HKEY_CURRENT_USER, "per user"}}) {
    const std::wstring folder = registered_folder(root);
    if (folder.empty()) continue;
    const std::wstring version = folder.substr(folder.find_last_of(L"\\/") + 1);
    const auto build = build_of(version);
    if (!build || *build < WEBVIEW2_MIN_BUILD) {
      passed_over.push_back(fmt::format("the WebView2 runtime {} registered {} is older than this program needs "
                                        "(build {} or later)",
                                        windows::to_utf8(version), scope, WEBVIEW2_MIN_BUILD));
      continue;
    }
    const std::wstring dll = folder + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
    if (!is_file(dll)) {
      passed_over.push_back(fmt::format("the WebView2 runtime registered {} is missing: {} is not there", scope,
                                        windows::to_utf8(dll)));
      continue;
    }
    return dll;
  }
  if (passed_over.empty()) return std::unexpected(Error("no WebView2 runtime is installed"));
  return std::unexpected(Error(fmt::format("{}", fmt::join(passed_over, "; "))));
}

template <class Fn>
Result<std::pair<HMODULE, Fn>> load(const std::wstring& path, const char* entry_point) {
  // Its own folder first for what it loads in turn.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) return std::unexpected(last_error(fmt::format("cannot load {}", windows::to_utf8(path))));
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, entry_point)));
  if (!fn) return std::unexpected(Error(fmt::format("{} has no {}", windows::to_utf8(path), entry_point)));
  return std::pair{module, fn};
}

}  // namespace

std::string hresult_text(HRESULT hr) {
  std::string text = windows::system_message(static_cast<unsigned long>(hr));
  if (text.empty()) text = "unknown error";
  return fmt::format("{} (0x{:08X})", text, static_cast<std::uint32_t>(hr));
}

Result<HMODULE> start_webview2_environment(const std::wstring& user_data,
                                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  const PCWSTR profile = user_data.empty() ? nullptr : user_data.c_str();
  // Only the loader beside the program is taken: a search by bare name could find another
  // folder's DLL first.
  const std::wstring beside = module_folder() + L"\\WebView2Loader.dll";
  HMODULE module = nullptr;
  HRESULT hr = S_OK;
  if (is_file(beside)) {
    auto loader = load<CreateCoreWebView2EnvironmentWithOptionsFn>(beside, "CreateCoreWebView2EnvironmentWithOptions");
    if (!loader) return std::unexpected(loader.error());
    module = loader->first;
    hr = loader->second(nullptr, profile, nullptr, done);
  } else {
    auto dll = installed_runtime();
    if (!dll) return std::unexpected(dll.error());
    auto runtime = load<CreateWebViewEnvironmentWithOptionsInternalFn>(*dll, "CreateWebViewEnvironmentWithOptionsInternal");
    if (!runtime) return std::unexpected(runtime.error());
    module = runtime->first;
    // As loaders call it: true first, then the kind of runtime (0, an installed one).
    hr = runtime->second(true, WEBVIEW2_INSTALLED_RUNTIME, profile, nullptr, done);
  }
  // The module stays loaded either way: the runtime may still call into it.
  if (FAILED(hr)) return std::unexpected(Error(hresult_text(hr)));
  return module;
}

}  // namespace murla::shell::detail
