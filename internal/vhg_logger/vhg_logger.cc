#include "internal/vhg_logger/vhg_logger.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "internal/vhg_console/vhg_console.h"
#include "internal/vhg_file/vhg_file.h"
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

// What the terminal may hold back before lines are counted instead of kept:
// some thousand lines, a few screens' worth of scroll-back.
constexpr size_t kConsoleBufferBytes = size_t{256} * 1024;
// How long the writer rests after a write: short enough that nobody sees it,
// long enough that a record a millisecond costs it some fifty wake-ups a
// second, not a thousand.
constexpr std::chrono::milliseconds kConsoleRest(20);
// How long a stop waits for a terminal that takes nothing.
constexpr std::chrono::milliseconds kConsoleStopWait(200);

}  // namespace

ConsoleWriter::ConsoleWriter(std::function<void(std::string_view)> write, size_t bound)
    : write_(std::move(write)), bound_(bound), thread_([this] { Run(); }) {}

ConsoleWriter::~ConsoleWriter() {
  {
    MutexLock lock(mu_);
    ending_ = true;
    wake_.notify_one();
  }
  thread_.join();
}

void ConsoleWriter::Add(std::string text, bool mustShow, std::string_view filedIn) {
  MutexLock lock(mu_);
  const bool fits = bytes_ == 0 || bytes_ + text.size() <= bound_;
  if (!fits && !mustShow) {
    if (notShown_ == 0 || filedIn.empty()) notShownFiledIn_ = std::string(filedIn);
    ++notShown_;
    return;
  }
  if (notShown_ > 0) {
    // The count stands where the lines it stands for would have stood.
    std::string line = NotShownLine();
    bytes_ += line.size();
    lines_.push_back(std::move(line));
    ++added_;
  }
  bytes_ += text.size();
  lines_.push_back(std::move(text));
  ++added_;
  // The writer is woken once for all the lines that wait, not for each, and
  // from its rest only when the buffer is half full.
  if (writerIdle_ || (resting_ && bytes_ >= bound_ / 2)) {
    writerIdle_ = false;
    wake_.notify_one();
  }
}

bool ConsoleWriter::Flush(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(mu_);
  const uint64_t target = added_;
  ++flushing_;
  if (resting_) wake_.notify_one();
  bool shown = true;
  while (shown_ < target) {
    if (limit.count() <= 0) {
      written_.wait(lock);
    } else if (stalled_ || written_.wait_until(lock, deadline) == std::cv_status::timeout) {
      stalled_ = shown_ < target;
      shown = !stalled_;
      break;
    }
  }
  --flushing_;
  return shown;
}

std::string ConsoleWriter::NotShownLine() {
  std::string line = TimeOfDay() + " Lines not shown: " + std::to_string(notShown_) +
                     " (the terminal took none of them";
  if (!notShownFiledIn_.empty()) line += "; they are in " + notShownFiledIn_;
  line += ")\n";
  notShown_ = 0;
  notShownFiledIn_.clear();
  return line;
}

void ConsoleWriter::Run() {
  KeepSignalsFromThisThread();
  MutexLock lock(mu_);
  for (;;) {
    while (lines_.empty() && notShown_ == 0 && !ending_) {
      writerIdle_ = true;
      wake_.wait(lock);
    }
    writerIdle_ = false;
    if (lines_.empty() && notShown_ == 0) return;  // ending, with nothing left
    std::string batch;
    batch.reserve(bytes_);
    for (const std::string& line : lines_) batch += line;
    const uint64_t taken = lines_.size();
    lines_.clear();
    bytes_ = 0;
    // Lines dropped after everything taken: counted at the end of the batch.
    if (notShown_ > 0) batch += NotShownLine();
    // The terminal is written with no lock held: adding a line never waits
    // for it.
    lock.unlock();
    write_(batch);
    lock.lock();
    stalled_ = false;
    shown_ += taken;
    written_.notify_all();
    resting_ = true;
    const auto restEnd = std::chrono::steady_clock::now() + kConsoleRest;
    while (!ending_ && flushing_ == 0 && bytes_ < bound_ / 2 &&
           wake_.wait_until(lock, restEnd) != std::cv_status::timeout) {
    }
    resting_ = false;
  }
}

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

vhg_logger::vhg_logger()
    : console_([](std::string_view bytes) { WriteToStandardOutput(bytes); }, kConsoleBufferBytes) {}

vhg_logger& vhg_logger::Get() {
  static vhg_logger* theLogger = [] {
    auto* logger = new vhg_logger();  // lives until the process ends
    // Whatever ends the process, the lines logged just before are shown,
    // within the same bound as at a stop.
    std::atexit([] { Get().FlushConsole(kConsoleStopWait); });
    return logger;
  }();
  return *theLogger;
}

void vhg_logger::Open(const std::string& logName, bool endLine) {
  int code = 0;
  std::string reason;
  // A FIFO in its place is named, not waited on.
  std::FILE* file = OpenRegularFile(logName.c_str(), /*forWriting=*/true, &code, &reason);
  if (file == nullptr) {
    std::string line = Format("%Y/%m/%d %H:%M:%S") + " open " + logName + ": " + reason + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
  }
  {
    MutexLock lock(fileMu_);
    filePtr = file;
    fileName_ = logName;
  }
  Print("Logging to file:" + logName + (endLine ? "\n" : ""));
}

void vhg_logger::Log(std::string_view msg, std::string_view msg2) {
  std::string body;
  body.reserve(msg.size() + msg2.size() + 2);
  AppendForLine(&body, msg);
  body.push_back(' ');
  AppendForLine(&body, msg2);
  body.push_back('\n');

  std::string filedIn;
  {
    MutexLock lock(fileMu_);
    if (filePtr != nullptr) {
      std::fwrite(body.data(), 1, body.size(), filePtr);
      std::fflush(filePtr);
      filedIn = fileName_;
    }
  }
  // Bounded like every line: a record a line names is on disk, or written
  // to standard error besides.
  console_.Add(TimeOfDay() + " " + body, /*mustShow=*/false, filedIn);
}

void vhg_logger::Print(std::string_view text) {
  console_.Add(std::string(text), true, "");
  console_.Flush();
}

bool vhg_logger::FlushConsole(std::chrono::milliseconds limit) { return console_.Flush(limit); }

void vhg_logger::Close() {
  {
    MutexLock lock(fileMu_);
    if (filePtr != nullptr) {
      std::fclose(filePtr);
      filePtr = nullptr;
      fileName_.clear();
    }
  }
  console_.Flush(kConsoleStopWait);
}

}  // namespace tarnwick
