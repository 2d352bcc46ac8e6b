/*
 * Converts text between UTF-8 and UTF-16 and turns Windows error codes into messages. Both
 * conversions call Windows twice, first without an output buffer to learn the size, then to fill a
 * string of that size. WindowsErrorText sends its trimmed wide message through Utf8FromWide.
 */
#include "internal/vhg_win32/vhg_win32.h"

#include <windows.h>

#include <climits>

namespace tarnwick {

bool WideFromUtf8(std::string_view text, std::wstring* wide) {
  wide->clear();
  // MultiByteToWideChar fails on a zero length, so empty text has to succeed before the call.
  if (text.empty()) return true;
  if (text.size() > static_cast<size_t>(INT_MAX)) return false;
  const int length = static_cast<int>(text.size());
  // MB_ERR_INVALID_CHARS makes the call return 0 for ill-formed UTF-8; without it, bad bytes would
  // be replaced and the conversion would succeed.
  const int needed =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (needed <= 0) return false;
  wide->resize(static_cast<size_t>(needed));
  return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide->data(),
                               needed) == needed;
}

std::string Utf8FromWide(std::wstring_view wide) {
  // An empty result stands for empty input, for input longer than an int can count and for a
  // failed conversion alike.
  if (wide.empty() || wide.size() > static_cast<size_t>(INT_MAX)) return {};
  const int length = static_cast<int>(wide.size());
  const int needed =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string text(static_cast<size_t>(needed), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, text.data(), needed, nullptr, nullptr);
  return text;
}

std::string WindowsErrorText(unsigned long code, const wchar_t* moduleName, const char* fallback) {
  // No insert arguments are passed below, so IGNORE_INSERTS must leave placeholders such as %1 as
  // they are.
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = nullptr;
  if (moduleName != nullptr) {
    // GetModuleHandleW only finds a module already loaded in the process and adds no reference, so
    // there is nothing to release.
    module = ::GetModuleHandleW(moduleName);
    flags |= FORMAT_MESSAGE_FROM_HMODULE;
  }
  // Modules' tables rarely hold every system text; ask the system as well.
  flags |= FORMAT_MESSAGE_FROM_SYSTEM;
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through this
  // argument, hence the cast of a pointer to the pointer.
  const DWORD length =
      ::FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // Copied before LocalFree releases the system's buffer; a failed lookup leaves length 0 and so
  // an empty message.
  std::wstring message(buffer != nullptr ? buffer : L"", length);
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  if (message.empty()) return fallback != nullptr ? fallback : "error " + std::to_string(code);
  return Utf8FromWide(message);
}

}  // namespace tarnwick
