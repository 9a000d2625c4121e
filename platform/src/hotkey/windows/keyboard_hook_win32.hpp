#pragma once
// The Windows hook procedure and its error text, for the tests.

#include <windows.h>

#include <string>

namespace murla::platform {

// What the hook thread reports when SetWindowsHookExW fails with `error` (a Win32 code): the
// system's message for its HRESULT and the HRESULT, "<message> (0x80070005)", or only the code
// when the system has no message.
std::string hook_error_text(unsigned long error);

LRESULT CALLBACK keyboard_hook_proc(int code, WPARAM message, LPARAM event);

}  // namespace murla::platform
