// Windows: the package is an installer. It downloads into a folder of its own under the user's
// temporary folder and is started there; the program then ends so the installer can replace it.
// Only a program that runs from the folder the installer recorded is offered updates: anything
// else (a build folder, a copy) would get a second installation instead.

#include <windows.h>

#include <string>

#include <fmt/format.h>

#include "murla/core/windows/utf16.hpp"
#include "murla/update/updater.hpp"

namespace murla::update::detail {

namespace fs = std::filesystem;

namespace {

// Download folders under the temporary folder are named with this prefix followed by the decimal
// process id, which remove_leftovers parses back.
constexpr std::wstring_view kFolderPrefix = L"murla-update-";

// Must run right after the failing call, before anything else can change GetLastError.
std::string last_error_text() {
  const DWORD code = GetLastError();
  std::string text = windows::system_message(code);
  return fmt::format("{} (os error {})", text.empty() ? "unknown error" : text, code);
}

Result<void> start(const std::wstring& command_line, std::string_view what) {
  std::wstring cmd = command_line;  // CreateProcessW may write to it
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handles are inherited, and the child gets default startup info; both returned handles are
  // closed at once since nothing waits for the child.
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return fail(ErrorKind::Installer, fmt::format("cannot start {}: {}", what, last_error_text()));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

// The folder the installer recorded (HKCU\Software\Murla, InstallDir), if any.
std::optional<fs::path> recorded_install_dir() {
  // The first call only asks for the size in bytes, and a value shorter than one wchar_t counts as
  // absent.
  DWORD size = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Murla", L"InstallDir", RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
          ERROR_SUCCESS ||
      size < sizeof(wchar_t))
    return std::nullopt;
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Murla", L"InstallDir", RRF_RT_REG_SZ, nullptr, value.data(),
                   &size) != ERROR_SUCCESS)
    return std::nullopt;
  // Cuts at the first NUL, dropping the terminator RegGetValueW stores and any slack in the
  // buffer.
  value.resize(wcsnlen(value.c_str(), value.size()));
  if (value.empty()) return std::nullopt;
  return fs::path(value);
}

Result<fs::path> temp_folder() {
  wchar_t temp[MAX_PATH + 1];
  // GetTempPathW returns the length without the terminator, or a larger needed size when the
  // buffer is too small, so anything above MAX_PATH is refused.
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  if (n == 0 || n > MAX_PATH) return fail(ErrorKind::Io, fmt::format("no temporary folder: {}", last_error_text()));
  return fs::path(std::wstring(temp, n));
}

std::string text(const fs::path& p) { return windows::to_utf8(p.native()); }

// Process id 0 and this process's own id count as not running, so this process's own folder is
// treated as a leftover. A process that exists but may not be opened counts as running.
bool process_runs(DWORD pid) {
  if (pid == 0 || pid == GetCurrentProcessId()) return false;
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  // A zero timeout only polls: WAIT_TIMEOUT means the process has not ended yet.
  const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

}  // namespace

Result<fs::path> running_program() {
  // 32768 wide characters covers the longest extended-length path, and a result that fills the
  // buffer means truncation, so it is refused.
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return fail(ErrorKind::Io, "the running program cannot be found");
  buf.resize(n);
  return fs::path(buf);
}

Result<Options> resolve(Options options) {
  // Fills in program_name and install_dir only where the caller left them unset; install_dir stays
  // empty when nothing was recorded, and installable then refuses it.
  if (!options.program_name) {
    auto program = running_program();
    if (!program) return std::unexpected(program.error());
    options.program_name = text(program->filename());
  }
  if (!options.install_dir) options.install_dir = recorded_install_dir();
  return options;
}

// The running program's folder and the recorded one must be the same folder on disk, so two
// spellings of one path pass; an error from fs::equivalent counts as not the same.
Result<void> installable(const Options& options, std::string_view) {
  auto program = running_program();
  if (!program) return std::unexpected(program.error());
  const fs::path here = program->parent_path();
  if (!options.install_dir)
    return fail(ErrorKind::Installer,
                fmt::format("{} was not installed by Murla's installer (it recorded no folder)", text(here)));
  std::error_code ec;
  if (!fs::equivalent(here, *options.install_dir, ec))
    return fail(ErrorKind::Installer, fmt::format("Murla's installer installs to {}, but this program runs from {}",
                                                  text(*options.install_dir), text(here)));
  return {};
}

Result<fs::path> package_path(const Options&, std::string_view file_name) {
  auto temp = temp_folder();
  if (!temp) return std::unexpected(temp.error());
  // The folder is named after this process, for example murla-update-4242 for process 4242, so
  // instances running side by side do not share one.
  const fs::path dir = *temp / (std::wstring(kFolderPrefix) + std::to_wstring(GetCurrentProcessId()));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ErrorKind::Io, fmt::format("cannot create {}: {}", text(dir), ec.message()));
  return dir / fs::path(windows::to_utf16(file_name));
}

// On Windows, Updater::stage and install take the installer path instead and never call this or
// swap_in.
Result<StagedTree> unpack(const Options&, std::string_view, const fs::path&, const StepHook&) {
  return fail(ErrorKind::Installer, "the Windows package is an installer");
}

Result<void> swap_in(const Options&, std::string_view, const StagedTree&, const StepHook&) {
  return fail(ErrorKind::Installer, "the Windows package is an installer");
}

// There is nothing to remove here, because a Windows Staged holds only the installer, whose
// Package deletes it.
void remove_staged(const StagedTree&) {}

Leftovers remove_leftovers(const Options&) {
  Leftovers out;
  auto temp = temp_folder();
  if (!temp) return out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(*temp, ec)) {
    const std::wstring name = e.path().filename().wstring();
    if (!name.starts_with(kFolderPrefix) || !e.is_directory(ec)) continue;
    const std::wstring digits = name.substr(kFolderPrefix.size());
    // At most ten digits is enough for any 32-bit process id and keeps stoull in range; other
    // names are skipped.
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of(L"0123456789") != std::wstring::npos) continue;
    const DWORD pid = static_cast<DWORD>(std::stoull(digits));
    // The installer an update started may still run from there; its file cannot go then.
    if (process_runs(pid)) {
      out.kept.push_back(fmt::format("{} (process {} still runs)", text(e.path()), pid));
      continue;
    }
    // Errors go into ec instead of throwing, and the folder is then reported as kept with the
    // reason; ec is cleared so the loop goes on.
    fs::remove_all(e.path(), ec);
    if (ec) {
      out.kept.push_back(fmt::format("{} ({})", text(e.path()), ec.message()));
      ec.clear();
    } else {
      out.removed.push_back(text(e.path()));
    }
  }
  return out;
}

Result<void> run_installer(const fs::path& installer, InstallMode mode) {
  // The installer's switches: /P only its progress, /S nothing at all; /R starts the program
  // again when it is done.
  std::wstring args;
  switch (mode) {
    case InstallMode::Passive: args = L" /P /R"; break;
    case InstallMode::Quiet: args = L" /S /R"; break;
    case InstallMode::BasicUi: args = L" /R"; break;
  }
  // The path is quoted so that spaces in it reach the installer as one argument.
  if (auto r = start(L"\"" + installer.wstring() + L"\"" + args, "the installer"); !r) return r;
  // ExitProcess ends the program at once without running destructors, so the installer file stays
  // in place for the installer; a later remove_leftovers deletes its folder.
  ExitProcess(0);
}

// The given path is not used: the program starts itself again from its own module path and then
// exits.
Result<void> exec_program(const fs::path&) {
  auto self = running_program();
  if (!self) return std::unexpected(self.error());
  if (auto r = start(L"\"" + self->wstring() + L"\"", "the program"); !r) return r;
  ExitProcess(0);
}

}  // namespace murla::update::detail
