// The data folder and the microphone settings page on Windows.

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>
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
  // Through the shell's own handler of the address, not a command interpreter found by its bare
  // name: a cmd.exe planted in the program's or the current folder would run in its place.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  info.lpFile = L"ms-settings:privacy-microphone";
  info.nShow = SW_SHOWNORMAL;
  const bool opened = ShellExecuteExW(&info) != FALSE;
  const DWORD error = opened ? 0 : GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (!opened) {
    murla::log::get("murla_platform::windows::permissions")
        ->warn("could not open Settings: {}",
               os_error_text(std::error_code(static_cast<int>(error), std::system_category())));
  }
}

}  // namespace murla::platform
