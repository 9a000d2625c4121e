// Test tool of the installer test (scripts/test.d/update_packages.sh):
//
//   update_install_tool INSTALLER   starts INSTALLER as the updater starts a downloaded one
//                                   (from a folder of its own under the temporary folder, in
//                                   passive mode); the tool then ends with 0
//   update_install_tool --hold FILE SECONDS
//                                   holds FILE open without sharing it for SECONDS, as another
//                                   program (a virus scanner) may
//   update_install_tool --hold-writable FILE SECONDS
//                                   the same, sharing reading and writing but not renaming or
//                                   deleting: the file can be written to but not replaced

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "murla/core/windows/utf16.hpp"
#include "murla/update/updater.hpp"

using namespace murla::update;
namespace fs = std::filesystem;

int wmain(int argc, wchar_t** argv) {
  const bool writable = argc == 4 && std::wstring_view(argv[1]) == L"--hold-writable";
  if (argc == 4 && (writable || std::wstring_view(argv[1]) == L"--hold")) {
    const DWORD share = writable ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
    HANDLE h = CreateFileW(argv[2], GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "cannot open the file: error %lu\n", GetLastError());
      return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)) * 1000);
    CloseHandle(h);
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: update_install_tool INSTALLER | --hold[-writable] FILE SECONDS\n");
    return 64;
  }
  const fs::path source(argv[1]);
  auto path = detail::package_path({}, murla::windows::to_utf8(source.filename().native()));
  if (!path) {
    std::fprintf(stderr, "%s\n", path.error().message.c_str());
    return 1;
  }
  std::error_code ec;
  fs::copy_file(source, *path, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::fprintf(stderr, "cannot copy the installer: %s\n", ec.message().c_str());
    return 1;
  }
  // Only a failure returns.
  auto r = detail::run_installer(*path, InstallMode::Passive);
  std::fprintf(stderr, "%s\n", r ? "the installer start returned" : r.error().message.c_str());
  return 1;
}
