// llama-server's process on Windows: CreateProcessW with CREATE_NO_WINDOW and the null device as
// its standard streams; stopped with TerminateProcess (exit code 1). Every child runs in one job
// that kills its processes when its last handle closes; only this program holds that handle, so
// the children end with the program however it ends.

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <string_view>
#include <utility>
#include <vector>

#include "murla/engine/llama/child_process.hpp"

namespace murla::engine {
namespace {

Error last_error() { return io_error(std::error_code(static_cast<int>(GetLastError()), std::system_category())); }

// One argument as the C runtime's parser reads it back: quoted when it holds a blank, a tab or a
// quote (or is empty); backslashes are doubled only before a quote.
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring widen(const std::string& s) { return std::filesystem::path(std::u8string(s.begin(), s.end())).wstring(); }

struct NullDevice {
  HANDLE in = INVALID_HANDLE_VALUE, out = INVALID_HANDLE_VALUE;
  ~NullDevice() {
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  }
};

// The job of every child, made once and never closed: the system closes it when the process ends.
Result<HANDLE> kill_on_close_job() {
  static HANDLE job = [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (j == nullptr) return j;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      const DWORD e = GetLastError();
      CloseHandle(j);
      SetLastError(e);
      return HANDLE(nullptr);
    }
    return j;
  }();
  if (job == nullptr) return std::unexpected(last_error());
  return job;
}

// This program's environment block with the "NAME=value" entries of `extra` set, or an empty
// text when there are none (the child then takes the program's own). Names compare without case.
std::wstring environment_block(std::span<const std::string> extra) {
  if (extra.empty()) return {};
  std::vector<std::wstring> added;
  for (const std::string& x : extra) added.push_back(widen(x));
  auto name_of = [](std::wstring_view entry) {
    // Hidden entries such as "=C:=C:\\dir" start with '=', which belongs to their name.
    return entry.substr(0, entry.find(L'=', 1));
  };
  auto same = [&](std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
  };
  std::wstring block;
  if (wchar_t* own = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = own; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      const std::wstring_view text(entry);
      if (std::ranges::any_of(added, [&](const std::wstring& x) { return same(name_of(x), name_of(text)); })) continue;
      block.append(text);
      block.push_back(L'\0');
    }
    FreeEnvironmentStringsW(own);
  }
  for (const std::wstring& x : added) {
    block.append(x);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& exe, std::span<const std::string> args,
                                         std::span<const std::string> environment) {
  std::wstring line;
  append_argument(line, exe.wstring());
  for (const std::string& a : args) append_argument(line, widen(a));

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  NullDevice null;
  null.in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  if (null.in == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  null.out = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  if (null.out == INVALID_HANDLE_VALUE) return std::unexpected(last_error());

  // Only the two null-device handles are passed on, whatever else of this program is inheritable.
  HANDLE inherited[] = {null.in, null.out};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return std::unexpected(last_error());
  const bool listed = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                sizeof inherited, nullptr, nullptr) != FALSE;

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null.in;
  startup.StartupInfo.hStdOutput = null.out;
  startup.StartupInfo.hStdError = null.out;
  if (listed) startup.lpAttributeList = attributes;

  auto job = kill_on_close_job();
  if (!job) return std::unexpected(job.error());

  PROCESS_INFORMATION info{};
  const std::wstring program = exe.wstring();
  std::wstring block = environment_block(environment);
  const BOOL ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                 CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                                     (listed ? EXTENDED_STARTUPINFO_PRESENT : 0),
                                 block.empty() ? nullptr : block.data(), nullptr, &startup.StartupInfo, &info);
  const Error failure = ok ? Error() : last_error();
  DeleteProcThreadAttributeList(attributes);
  if (!ok) return std::unexpected(failure);

  // Into the job before it runs a single instruction of its own.
  if (!AssignProcessToJobObject(*job, info.hProcess) || ResumeThread(info.hThread) == static_cast<DWORD>(-1)) {
    const Error error = last_error();
    TerminateProcess(info.hProcess, 1);
    WaitForSingleObject(info.hProcess, INFINITE);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return std::unexpected(error);
  }

  ChildProcess child;
  child.process_ = info.hProcess;
  child.thread_ = info.hThread;
  child.pid_ = info.dwProcessId;
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : process_(std::exchange(other.process_, nullptr)),
      thread_(std::exchange(other.thread_, nullptr)),
      pid_(std::exchange(other.pid_, 0)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    close();
    process_ = std::exchange(other.process_, nullptr);
    thread_ = std::exchange(other.thread_, nullptr);
    pid_ = std::exchange(other.pid_, 0);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { close(); }

void ChildProcess::close() noexcept {
  if (process_ == nullptr) return;
  if (!status_) {
    (void)kill();
    (void)wait();
  }
  CloseHandle(static_cast<HANDLE>(process_));
  if (thread_ != nullptr) CloseHandle(static_cast<HANDLE>(thread_));
  process_ = thread_ = nullptr;
  pid_ = 0;
  status_.reset();
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (process_ == nullptr) return std::unexpected(Error("no child process"));
  if (status_) return status_;
  const DWORD r = WaitForSingleObject(static_cast<HANDLE>(process_), 0);
  if (r == WAIT_TIMEOUT) return std::optional<ExitStatus>{};
  if (r != WAIT_OBJECT_0) return std::unexpected(last_error());
  DWORD code = 0;
  if (!GetExitCodeProcess(static_cast<HANDLE>(process_), &code)) return std::unexpected(last_error());
  status_ = ExitStatus{ExitStatus::Kind::Exited, code, false};
  return status_;
}

Result<void> ChildProcess::kill() {
  if (process_ == nullptr || status_) return {};
  if (!TerminateProcess(static_cast<HANDLE>(process_), 1)) {
    const DWORD e = GetLastError();
    // A process that has already ended cannot be terminated; that is no error.
    if (WaitForSingleObject(static_cast<HANDLE>(process_), 0) == WAIT_OBJECT_0) return {};
    return std::unexpected(io_error(std::error_code(static_cast<int>(e), std::system_category())));
  }
  return {};
}

Result<ExitStatus> ChildProcess::wait() {
  if (process_ == nullptr) return std::unexpected(Error("no child process"));
  if (status_) return *status_;
  if (WaitForSingleObject(static_cast<HANDLE>(process_), INFINITE) != WAIT_OBJECT_0)
    return std::unexpected(last_error());
  DWORD code = 0;
  if (!GetExitCodeProcess(static_cast<HANDLE>(process_), &code)) return std::unexpected(last_error());
  status_ = ExitStatus{ExitStatus::Kind::Exited, code, false};
  return *status_;
}

std::int64_t ChildProcess::id() const noexcept { return pid_; }

}  // namespace murla::engine
