// Files the program keeps in its working directory (the configuration, the
// unsent records): the platform seam for what the standard library cannot do
// safely. vhg_file_posix.cc implements it with POSIX calls, vhg_file_win32.cc
// with Win32 calls.
#ifndef TARNWICK_INTERNAL_VHG_FILE_VHG_FILE_H_
#define TARNWICK_INTERNAL_VHG_FILE_VHG_FILE_H_

#include <string>
#include <string_view>

namespace tarnwick {

// Writes contents to a new owner-only (0600) file in fileName's directory,
// checking every write, the flush to disk and the close, then renames it over
// fileName. Readers therefore see the old file or the new one, never a part.
// On failure returns false with *err naming the failing step, the file and
// the system's reason; fileName is untouched and the new file removed.
bool ReplaceFileContents(const std::string& fileName, std::string_view contents, std::string* err);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_FILE_VHG_FILE_H_
