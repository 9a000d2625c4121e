#pragma once
// Where the pages' browser comes from: WebView2Loader.dll beside the program when a user or a
// package put one there, else the installed WebView2 runtime, found and started as Microsoft's
// loader does it, so the program needs no file of its own for it.

#include <windows.h>

#include <string>

#include "murla/core/error.hpp"
#include "windows/webview2.hpp"

namespace murla::shell::detail {

// The oldest runtime build (the third part of its version) with every interface the program
// calls: ICoreWebView2Settings3 came with 1.0.864.35.
inline constexpr unsigned WEBVIEW2_MIN_BUILD = 864;

// Starts making the environment with the profile folder `user_data`; `done` is called through the
// loop. Gives the module that does it, which stays loaded, or why no environment will come.
Result<HMODULE> start_webview2_environment(
    const std::wstring& user_data, webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);

// A failed HRESULT as "<system message> (0x<code>)".
std::string hresult_text(HRESULT hr);

}  // namespace murla::shell::detail
