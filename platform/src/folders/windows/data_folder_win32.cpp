// The data folder and the microphone settings page on Windows.

#include <windows.h>

#include <shlobj.h>

#include <string>
#include <system_error>

#include "murla/core/log.hpp"
#include "murla/platform/data_folder.hpp"

namespace murla::platform {

Result<std::filesystem::path> user_data_folder() {
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path);
  if (FAILED(hr)) {
    // The caller frees the text even when the lookup fails.
    CoTaskMemFree(path);
    return std::unexpected(Error("unknown path"));
  }
  std::wstring wide(path);
  CoTaskMemFree(path);
  return std::filesystem::path(wide);
}

void open_microphone_settings() {
  // CreateProcessW may write into the command line, so it gets a buffer of its own.
  std::wstring command_line = L"cmd /C start ms-settings:privacy-microphone";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &process)) {
    const std::error_code error(static_cast<int>(GetLastError()), std::system_category());
    murla::log::get("murla_platform::windows::permissions")
        ->warn("could not open Settings: {}", os_error_text(error));
    return;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

}  // namespace murla::platform
