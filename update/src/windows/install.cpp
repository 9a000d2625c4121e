// Windows: the package is an installer. It is written to a folder of its own under the user's
// temporary folder and started; the program then ends so the installer can replace it.

#include <windows.h>

#include <fstream>
#include <string>

#include <fmt/format.h>

#include "murla/core/windows/utf16.hpp"
#include "murla/update/updater.hpp"

namespace murla::update::detail {

namespace fs = std::filesystem;

namespace {

std::string last_error_text() {
  const DWORD code = GetLastError();
  std::string text = windows::system_message(code);
  return fmt::format("{} (os error {})", text.empty() ? "unknown error" : text, code);
}

// A plain file name ending in ".exe": anything else from the address is not used.
std::wstring installer_name(std::string_view from_url) {
  bool plain = !from_url.empty() && from_url.size() < 128;
  for (char c : from_url) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    plain = plain && ok;
  }
  std::string name = plain ? std::string(from_url) : std::string("murla-setup.exe");
  if (name.size() < 4 || _stricmp(name.c_str() + name.size() - 4, ".exe") != 0) name += ".exe";
  return windows::to_utf16(name);
}

Result<void> start(const std::wstring& command_line, std::string_view what) {
  std::wstring cmd = command_line;  // CreateProcessW may write to it
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return fail(ErrorKind::Installer, fmt::format("cannot start {}: {}", what, last_error_text()));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace

Result<fs::path> running_program() {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return fail(ErrorKind::Io, "the running program cannot be found");
  buf.resize(n);
  return fs::path(buf);
}

Result<void> install_tree(std::string_view, const fs::path&, const std::string&) {
  return fail(ErrorKind::Installer, "the Windows package is an installer");
}

Result<void> run_installer(std::string_view package, std::string_view file_name, InstallMode mode) {
  wchar_t temp[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  if (n == 0 || n > MAX_PATH) return fail(ErrorKind::Io, fmt::format("no temporary folder: {}", last_error_text()));
  const fs::path dir = fs::path(std::wstring(temp, n)) / fmt::format("murla-update-{}", GetCurrentProcessId());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ErrorKind::Io, fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  const fs::path installer = dir / installer_name(file_name);
  {
    std::ofstream out(installer, std::ios::binary | std::ios::trunc);
    out.write(package.data(), static_cast<std::streamsize>(package.size()));
    out.close();
    if (!out) return fail(ErrorKind::Io, fmt::format("cannot write {}", installer.string()));
  }

  // The installer's switches: /P only its progress, /S nothing at all; /R starts the program
  // again when it is done.
  std::wstring args;
  switch (mode) {
    case InstallMode::Passive: args = L" /P /R"; break;
    case InstallMode::Quiet: args = L" /S /R"; break;
    case InstallMode::BasicUi: args = L" /R"; break;
  }
  if (auto r = start(L"\"" + installer.wstring() + L"\"" + args, "the installer"); !r) return r;
  ExitProcess(0);
}

Result<void> exec_program(const fs::path&) {
  auto self = running_program();
  if (!self) return std::unexpected(self.error());
  if (auto r = start(L"\"" + self->wstring() + L"\"", "the program"); !r) return r;
  ExitProcess(0);
}

}  // namespace murla::update::detail
