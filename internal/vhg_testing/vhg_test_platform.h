// What the unit tests need from the system, the same on POSIX and Windows:
// plain loopback sockets for the peers that stand in for the clients and the
// server, setting environment variables, and telling whether a file is
// readable by its owner only.
#ifndef TARNWICK_INTERNAL_VHG_TESTING_VHG_TEST_PLATFORM_H_
#define TARNWICK_INTERNAL_VHG_TESTING_VHG_TEST_PLATFORM_H_

#ifdef _WIN32
// winsock2.h and windows.h before the headers that build on them.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <process.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tarnwick {

#ifdef _WIN32
using TestSocket = SOCKET;
inline constexpr TestSocket kNoTestSocket = INVALID_SOCKET;
// Sends on a closed connection fail; Windows raises no signal for them.
inline constexpr int kSendNoSignal = 0;
// On Windows a variable set to "" is removed: it cannot be set and empty.
inline constexpr bool kEmptyEnvironmentValues = false;

// Winsock is readied once for the whole test program, before any test runs.
inline const bool kWinsockReady = [] {
  WSADATA data;
  return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

inline void CloseTestSocket(TestSocket s) { ::closesocket(s); }
inline int PollTestSockets(pollfd* sockets, size_t count, int milliseconds) {
  return ::WSAPoll(sockets, static_cast<ULONG>(count), milliseconds);
}
inline std::string TestSocketError() {
  return "Winsock error " + std::to_string(::WSAGetLastError());
}
inline void SetEnvironment(const char* name, const char* value) { ::_putenv_s(name, value); }
inline void UnsetEnvironment(const char* name) { ::_putenv_s(name, ""); }

// Wine runs Windows programs on Linux but keeps no access lists on files: it
// shows one made up from the file's mode bits.
inline bool RunningUnderWine() {
  HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// True when path's access list grants the current user alone, and nothing is
// inherited from its folder. Otherwise *why says what was found.
inline bool IsOwnerOnly(const char* path, std::string* why) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD read = ::GetNamedSecurityInfoA(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                             nullptr, nullptr, &dacl, nullptr, &descriptor);
  if (read != ERROR_SUCCESS) {
    *why = "GetNamedSecurityInfo: error " + std::to_string(read);
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  unsigned char user[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
  DWORD userSize = 0;
  HANDLE token = nullptr;
  const bool gotUser = ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) &&
                       ::GetTokenInformation(token, TokenUser, user, sizeof user, &userSize);
  if (token != nullptr) ::CloseHandle(token);
  ACE_HEADER* ace = nullptr;
  bool ok = false;
  if (!gotUser) {
    *why = "no user SID";
  } else if (dacl == nullptr) {
    *why = "no access list: everyone may access it";
  } else if ((control & SE_DACL_PROTECTED) == 0) {
    *why = "the access list takes entries inherited from the folder";
  } else if (dacl->AceCount != 1 || !::GetAce(dacl, 0, reinterpret_cast<void**>(&ace))) {
    *why = std::to_string(dacl->AceCount) + " access entries";
  } else if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE ||
             !::EqualSid(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart,
                         reinterpret_cast<TOKEN_USER*>(user)->User.Sid)) {
    *why = "the access entry is not for the current user";
  } else {
    ok = true;
  }
  ::LocalFree(descriptor);
  return ok;
}
#else
using TestSocket = int;
inline constexpr TestSocket kNoTestSocket = -1;
inline constexpr int kSendNoSignal = MSG_NOSIGNAL;
inline constexpr bool kEmptyEnvironmentValues = true;

inline void CloseTestSocket(TestSocket s) { ::close(s); }
inline int PollTestSockets(pollfd* sockets, size_t count, int milliseconds) {
  return ::poll(sockets, count, milliseconds);
}
inline std::string TestSocketError() { return std::strerror(errno); }
inline void SetEnvironment(const char* name, const char* value) { ::setenv(name, value, 1); }
inline void UnsetEnvironment(const char* name) { ::unsetenv(name); }

// Only the Windows build runs under Wine.
inline bool RunningUnderWine() { return false; }

// True when path's mode is 0600. Otherwise *why says what was found.
inline bool IsOwnerOnly(const char* path, std::string* why) {
  struct stat st {};
  if (::stat(path, &st) != 0) {
    *why = std::string("stat: ") + std::strerror(errno);
    return false;
  }
  const unsigned mode = st.st_mode & 07777;
  if (mode == 0600) return true;
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", mode);
  *why = std::string("mode ") + octal;
  return false;
}
#endif

// A loopback port of the given type (SOCK_DGRAM or SOCK_STREAM) that was free
// a moment ago: nothing listens on it.
inline int UnusedPort(int type) {
  TestSocket fd = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  const std::string why = bound ? "" : TestSocketError();
  CloseTestSocket(fd);
  if (!bound) ADD_FAILURE() << "no free port: " << why;
  return ntohs(address.sin_port);
}

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_TESTING_VHG_TEST_PLATFORM_H_
