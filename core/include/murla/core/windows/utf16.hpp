#pragma once
// Text crosses every Win32 boundary as UTF-16; the program holds it as UTF-8.

#include <string>
#include <string_view>

namespace murla::windows {

// Ill-formed UTF-8 becomes U+FFFD.
std::wstring to_utf16(std::string_view utf8);

// An unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::wstring_view utf16);

// The system's message for a Win32 error code in the user's language, without its trailing line
// break; empty when the system has none.
std::string system_message(unsigned long code);

}  // namespace murla::windows
