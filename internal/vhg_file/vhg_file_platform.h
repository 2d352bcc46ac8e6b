// The steps of an append that differ by system, for vhg_file.cc, which holds
// the rule they serve (the header of a new file, the cut-back of a failed
// write). Implemented in vhg_file_posix.cc and vhg_file_win32.cc; nothing
// outside vhg_file includes this.
#ifndef TARNWICK_INTERNAL_VHG_FILE_VHG_FILE_PLATFORM_H_
#define TARNWICK_INTERNAL_VHG_FILE_VHG_FILE_PLATFORM_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::file_platform {

// Opens fileName for writing at its end, creating it if missing, and gives
// its length: without following a symbolic link in its place, without
// waiting on a FIFO, and only when it is a regular file. On failure *reason
// is the system's reason.
bool OpenForAppend(const char* fileName, intptr_t* handle, uint64_t* length, std::string* reason);
// Writes all of data at the end of the file.
bool WriteAtEnd(intptr_t handle, std::string_view data, std::string* reason);
// Cuts the file back to length.
void CutBack(intptr_t handle, uint64_t length);
bool CloseFile(intptr_t handle, std::string* reason);
// The same, creating it owner-only.
bool OpenOwnFile(const char* fileName, intptr_t* handle, uint64_t* length, std::string* reason);
// Makes what was written to the file last through a power cut
// (fdatasync; FlushFileBuffers on Windows).
bool SyncFile(intptr_t handle, std::string* reason);
// Makes the names in the working directory last: a file created or renamed
// there (fsync of the directory; nothing on Windows, whose file system
// keeps its names in its own journal).
bool SyncWorkingFolder(std::string* reason);

}  // namespace tarnwick::file_platform

#endif  // TARNWICK_INTERNAL_VHG_FILE_VHG_FILE_PLATFORM_H_
