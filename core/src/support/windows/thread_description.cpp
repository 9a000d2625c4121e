#include "murla/core/windows/thread_description.hpp"

#include <windows.h>

#include "murla/core/windows/utf16.hpp"

namespace murla::windows {

void set_thread_description(std::string_view name) {
  // Looked up at run time: older Windows lacks it and the MinGW headers do not declare it.
  using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetThreadDescriptionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set != nullptr) set(GetCurrentThread(), to_utf16(name).c_str());
}

}  // namespace murla::windows
