#pragma once
// How a WinHTTP session reaches its server: the loopback server directly, everything else
// through the proxy the user set in Windows, or, on systems before Windows 8.1, through the
// machine-wide WinHTTP proxy setting.

#include <windows.h>

#include <winhttp.h>

#include <functional>

namespace murla::http::detail {

// Opens a session with `open`, given the access type to try; nullptr (and the last error) when no
// session could be opened.
HINTERNET open_session(bool loopback, const std::function<HINTERNET(DWORD access)>& open);

}  // namespace murla::http::detail
