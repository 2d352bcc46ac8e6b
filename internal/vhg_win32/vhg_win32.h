// Text helpers shared by the Windows side of the platform seams: UTF-8 to and
// from the UTF-16 that Windows' wide calls take, and the system's text for an
// error code. Only the *_win32.cc, *_winhttp.cc and *_bcrypt.cc files use it;
// no Windows type crosses this header.
#ifndef TARNWICK_INTERNAL_VHG_WIN32_VHG_WIN32_H_
#define TARNWICK_INTERNAL_VHG_WIN32_VHG_WIN32_H_

#include <string>
#include <string_view>

namespace tarnwick {

// The UTF-16 form of UTF-8 text. Returns false if text is not valid UTF-8.
bool WideFromUtf8(std::string_view text, std::wstring* wide);

// The UTF-8 form of UTF-16 text; unpaired surrogates become U+FFFD.
std::string Utf8FromWide(std::wstring_view wide);

// The system's message for a Win32, Winsock or (with moduleName, such as
// L"winhttp.dll") a module's error code, in UTF-8 and the user's language,
// without its closing full stop and line end. If the system has no text for
// it: fallback, or else "error <code>".
std::string WindowsErrorText(unsigned long code, const wchar_t* moduleName = nullptr,
                             const char* fallback = nullptr);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_WIN32_VHG_WIN32_H_
