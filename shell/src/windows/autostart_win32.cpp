// Start at login through the per-user Run key. The program itself never switches it.
#include <string>

#include "murla/core/windows/utf16.hpp"
#include "windows/backend.hpp"

namespace murla::shell::autostart {
namespace {

constexpr wchar_t RUN_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

Error registry_error(std::string_view what, LSTATUS status) {
  return Error(fmt::format("{}: {}", what,
                           os_error_text(std::error_code(static_cast<int>(status), std::system_category()))));
}

// The name is product_name, or identifier when that is empty, and both empty is an error. enable,
// disable and is_enabled all use this one name, so each of them sees only the Run value the others
// wrote.
Result<std::wstring> value_name(const Context& context) {
  const std::string& name = context.product_name.empty() ? context.identifier : context.product_name;
  if (name.empty()) return std::unexpected(Error("start at login needs the program's name"));
  return windows::to_utf16(name);
}

}  // namespace

Result<void> enable(const Context& context) {
  auto name = value_name(context);
  if (!name) return std::unexpected(name.error());
  // The buffer holds 32768 UTF-16 units. GetModuleFileNameW returns the full buffer size when it
  // has to truncate, so any n that reaches the size counts as a failure rather than as a cut-off
  // path.
  std::wstring program(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
  if (n == 0 || n >= program.size()) return std::unexpected(detail::last_error("cannot find the program's own path"));
  program.resize(n);
  // Quoted, so a path with blanks stays one path.
  const std::wstring command = L"\"" + program + L"\"";
  HKEY key = nullptr;
  // RegCreateKeyExW creates the Run key if it is missing and opens it otherwise. Write access
  // alone is enough to set a value.
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return std::unexpected(registry_error("cannot open the Run key", status));
  // The byte count includes the terminating null. For example, a quoted command of 10 UTF-16 units
  // is written as (10 + 1) * 2 = 22 bytes.
  status = RegSetValueExW(key, name->c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                          static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  // The key is closed before the status is checked, so the handle is released on both the success
  // path and the failure path.
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return std::unexpected(registry_error("cannot write the Run key", status));
  return {};
}

Result<void> disable(const Context& context) {
  auto name = value_name(context);
  if (!name) return std::unexpected(name.error());
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_SET_VALUE, &key);
  // A missing Run key means there is nothing to remove, so it counts as success. A missing value
  // is treated the same way below.
  if (status == ERROR_FILE_NOT_FOUND) return {};
  if (status != ERROR_SUCCESS) return std::unexpected(registry_error("cannot open the Run key", status));
  status = RegDeleteValueW(key, name->c_str());
  RegCloseKey(key);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    return std::unexpected(registry_error("cannot change the Run key", status));
  }
  return {};
}

Result<bool> is_enabled(const Context& context) {
  auto name = value_name(context);
  if (!name) return std::unexpected(name.error());
  // With RRF_RT_ANY and null output buffers, this only asks whether a value of that name exists,
  // whatever its type.
  const LSTATUS status =
      RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, name->c_str(), RRF_RT_ANY, nullptr, nullptr, nullptr);
  if (status == ERROR_FILE_NOT_FOUND) return false;
  if (status != ERROR_SUCCESS) return std::unexpected(registry_error("cannot read the Run key", status));
  return true;
}

}  // namespace murla::shell::autostart
