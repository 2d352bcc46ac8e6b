#include "internal/vhg_logger/vhg_logger.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "internal/vhg_utf8/vhg_utf8.h"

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

void AppendEscapedByte(std::string* out, unsigned char byte) {
  constexpr char kHex[] = "0123456789abcdef";
  out->append("\\x");
  out->push_back(kHex[byte >> 4]);
  out->push_back(kHex[byte & 0xf]);
}

}  // namespace

void AppendForLine(std::string* out, std::string_view text) {
  constexpr unsigned char kDelete = 0x7f;
  constexpr unsigned char kC1Lead = 0xC2;  // U+0080 to U+00BF start with it
  constexpr unsigned char kLastC1Trail = 0x9F;
  size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      if (byte == '\0') {
        // dropped: clients pad their datagrams with NULs
      } else if ((byte < 0x20 && byte != '\t') || byte == kDelete) {
        AppendEscapedByte(out, byte);
      } else {
        out->push_back(static_cast<char>(byte));
      }
      ++pos;
      continue;
    }
    const size_t length = Utf8SequenceLength(text, pos);
    if (length == 0) {
      AppendEscapedByte(out, byte);
      ++pos;
      continue;
    }
    if (byte == kC1Lead && static_cast<unsigned char>(text[pos + 1]) <= kLastC1Trail) {
      AppendEscapedByte(out, byte);
      AppendEscapedByte(out, static_cast<unsigned char>(text[pos + 1]));
    } else {
      out->append(text.substr(pos, length));
    }
    pos += length;
  }
}

std::string ForLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendForLine(&out, text);
  return out;
}

std::string TimeOfDay() { return Format("%H:%M:%S"); }

vhg_logger& vhg_logger::Get() {
  static vhg_logger* theLogger = new vhg_logger();  // lives until the process ends
  return *theLogger;
}

void vhg_logger::Open(const std::string& logName) {
  errno = 0;
  std::FILE* file = std::fopen(logName.c_str(), "wb");
  if (file == nullptr) {
    std::string line =
        Format("%Y/%m/%d %H:%M:%S") + " open " + logName + ": " + std::strerror(errno) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
  }
  {
    MutexLock lock(fileMu_);
    filePtr = file;
  }
  Print("Logging to file:" + logName);
}

void vhg_logger::Log(std::string_view msg, std::string_view msg2) {
  std::string body;
  body.reserve(msg.size() + msg2.size() + 2);
  AppendForLine(&body, msg);
  body.push_back(' ');
  AppendForLine(&body, msg2);
  body.push_back('\n');

  Print(TimeOfDay() + " " + body);

  MutexLock lock(fileMu_);
  if (filePtr != nullptr) {
    std::fwrite(body.data(), 1, body.size(), filePtr);
    std::fflush(filePtr);
  }
}

void vhg_logger::Print(std::string_view text) {
  MutexLock lock(consoleMu_);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void vhg_logger::Close() {
  MutexLock lock(fileMu_);
  if (filePtr != nullptr) {
    std::fclose(filePtr);
    filePtr = nullptr;
  }
}

}  // namespace tarnwick
