#include "internal/vhg_logger/vhg_logger.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tarnwick {
namespace {

std::tm LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  return tm;
}

std::string Format(const char* fmt) {
  std::tm tm = LocalNow();
  char text[32];
  size_t n = std::strftime(text, sizeof text, fmt, &tm);
  return std::string(text, n);
}

void AppendWithoutNul(std::string* out, std::string_view text) {
  for (char c : text) {
    if (c != '\0') out->push_back(c);
  }
}

}  // namespace

std::string TimeOfDay() { return Format("%H:%M:%S"); }

vhg_logger& vhg_logger::Get() {
  static vhg_logger* theLogger = new vhg_logger();  // lives until the process ends
  return *theLogger;
}

void vhg_logger::Open(const std::string& logName) {
  errno = 0;
  std::FILE* file = std::fopen(logName.c_str(), "wb");
  if (file == nullptr) {
    std::string line = Format("%Y/%m/%d %H:%M:%S") + " open " + logName + ": " +
                       std::strerror(errno) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
  }
  {
    std::lock_guard<std::mutex> lock(file_mu_);
    filePtr = file;
  }
  Print("Logging to file:" + logName);
}

void vhg_logger::Log(std::string_view msg, std::string_view msg2) {
  std::string body;
  body.reserve(msg.size() + msg2.size() + 2);
  AppendWithoutNul(&body, msg);
  body.push_back(' ');
  AppendWithoutNul(&body, msg2);
  body.push_back('\n');

  Print(TimeOfDay() + " " + body);

  std::lock_guard<std::mutex> lock(file_mu_);
  if (filePtr != nullptr) {
    std::fwrite(body.data(), 1, body.size(), filePtr);
    std::fflush(filePtr);
  }
}

void vhg_logger::Print(std::string_view text) {
  std::lock_guard<std::mutex> lock(console_mu_);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void vhg_logger::Close() {
  std::lock_guard<std::mutex> lock(file_mu_);
  if (filePtr != nullptr) {
    std::fclose(filePtr);
    filePtr = nullptr;
  }
}

}  // namespace tarnwick
