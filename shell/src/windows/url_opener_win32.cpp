// The URL opener: the system's default handler for web, mail and phone addresses.

#include "murla/core/log.hpp"
#include "murla/core/windows/utf16.hpp"
#include "page_rules.hpp"
#include "windows/backend.hpp"
#include <objbase.h>
#include <shellapi.h>

namespace murla::shell {

Result<void> open_url(std::string_view url) {
  if (auto refused = detail::check_openable_url(url); !refused) return refused;
  const std::wstring address = windows::to_utf16(url);
  // ShellExecute wants COM on the calling thread for some handlers; any apartment will do.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) CoUninitialize();
  // Values above 32 mean success; the others are the old-style codes of ShellExecute.
  if (result <= 32) return std::unexpected(Error(fmt::format("cannot open {}: no program took it (code {})", url, result)));
  return {};
}

namespace detail {

void open_url_from_page(std::string_view url) {
  if (auto opened = open_url(url); !opened) log::get("murla_shell::url_opener")->warn("{}", opened.error().message());
}

}  // namespace detail
}  // namespace murla::shell
