/*
 * Checks what the logger leaves in its log file, how text is escaped for one line, and how the
 * console buffer behaves while the terminal is stuck. The file tests share the process-wide
 * logger, so each opens a log in its fixture's directory, logs, and calls Close before reading the
 * file back. The buffer test instead builds its own ConsoleWriter over PausedTerminal, which holds
 * the writer thread inside a write until the test resumes it. The death test runs Open in a child
 * process, because a failed Open ends the process.
 */
#include "internal/vhg_logger/vhg_logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/vhg_testing/vhg_scratch.h"

namespace tarnwick {
namespace {

// The logger outlives each test, so TearDown closes its file even when a test failed halfway, and
// does so before scratch_ is destroyed. dir_ is initialised from scratch_ and must stay declared
// after it.
class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override { vhg_logger::Get().Close(); }
  ScratchDir scratch_{"vhg_logger_test"};
  const std::filesystem::path dir_ = scratch_.path();
};

// regex_match must cover the whole string, so extra text fails too. The seconds may start with 6
// because a leap second gives 60.
TEST(TimeOfDayTest, IsTwoDigitFields) {
  EXPECT_TRUE(std::regex_match(TimeOfDay(), std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]")));
}

TEST_F(LoggerTest, FileLineHasNoTimeAndNoNul) {
  std::filesystem::path log = dir_ / "Tarnwick.log";
  vhg_logger::Get().Log("before open", "");
  vhg_logger::Get().Open(log.string());
  std::string padded = "<call:5>ZZ0ZZ <eor>" + std::string(1005, '\0');
  vhg_logger::Get().Log("Sending to CloundLog:", padded);
  // The length 3 is needed: built from the literal alone, the string would end at the NUL and hold
  // only "a". The expected "ab " keeps its trailing blank, as the separator is written even when
  // msg2 is empty.
  vhg_logger::Get().Log(std::string("a\0b", 3), "");
  vhg_logger::Get().Log("Cloudlog refused the record:", "HTTP 400: \x1b[2J\nforged");
  vhg_logger::Get().Close();
  vhg_logger::Get().Log("after close", "");
  // Neither the message before Open nor the one after Close is in the file, and nor is Open's own
  // "Logging to file:" line.
  EXPECT_EQ(ReadAll(log),
            "Sending to CloundLog: <call:5>ZZ0ZZ <eor>\nab \n"
            "Cloudlog refused the record: HTTP 400: \\x1b[2J\\x0aforged\n");
}

TEST(ForLineTest, ControlsAndInvalidUtf8AreEscapedTextIsKept) {
  struct Case {
    std::string text;
    std::string line;
  } cases[] = {
      {"plain text, tab\tkept", "plain text, tab\tkept"},
      {"\x1b[2Jclear", "\\x1b[2Jclear"},
      {"one\n12:00:00 forged line\r\n", "one\\x0a12:00:00 forged line\\x0d\\x0a"},
      {std::string("nul\0dropped", 11), "nuldropped"},
      {"bell\x07 del\x7f", "bell\\x07 del\\x7f"},
      {"C1 \xc2\x9b and \xc2\x85", "C1 \\xc2\\x9b and \\xc2\\x85"},
      {"Stra\xc3\x9f"
       "e \xc2\xa0 \xc2\xa9 \xe2\x82\xac \xf0\x9f\x93\xbb",
       "Stra\xc3\x9f"
       "e \xc2\xa0 \xc2\xa9 \xe2\x82\xac \xf0\x9f\x93\xbb"},  // \xc3\x9f is "ß"
      {"lone \x9b, Latin-1 \xe9t\xe9", "lone \\x9b, Latin-1 \\xe9t\\xe9"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(ForLine(c.text), c.line) << c.line;
}

// The empty result also shows that Open itself puts nothing into the file.
TEST_F(LoggerTest, OpenTruncatesAnEarlierLog) {
  std::filesystem::path log = dir_ / "Tarnwick.log";
  std::ofstream(log) << "old run\n";
  vhg_logger::Get().Open(log.string());
  vhg_logger::Get().Close();
  EXPECT_EQ(ReadAll(log), "");
}

TEST_F(LoggerTest, LinesFromManyThreadsNeverMix) {
  std::filesystem::path log = dir_ / "Tarnwick.log";
  vhg_logger::Get().Open(log.string());
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        vhg_logger::Get().Log("thread " + std::to_string(t), std::string(300, 'a' + t));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  vhg_logger::Get().Close();
  std::istringstream lines(ReadAll(log));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // The 9 bytes are "thread " (7), one digit and the separating blank. The fill letter names the
    // thread, 'a' for 0 to 'd' for 3, so a line mixed from two threads fails one of the two
    // checks.
    ASSERT_EQ(line.size(), 9u + 300u) << line;
    char fill = line.back();
    EXPECT_EQ(line, "thread " + std::to_string(fill - 'a') + " " + std::string(300, fill));
  }
  EXPECT_EQ(count, 800);
}

// A terminal that takes nothing until it is resumed, as one paused with
// Ctrl+S: each write waits, then shows its bytes.
class PausedTerminal {
 public:
  void Write(std::string_view bytes) {
    std::unique_lock<std::mutex> lock(mu_);
    // Counted before the wait, so WaitForWrites can return while this write is still held and
    // shown_ is unchanged.
    ++writes_;
    changed_.notify_all();
    while (paused_) changed_.wait(lock);
    shown_.append(bytes);
  }
  void WaitForWrites(int count) {
    std::unique_lock<std::mutex> lock(mu_);
    while (writes_ < count) changed_.wait(lock);
  }
  void Resume() {
    std::lock_guard<std::mutex> lock(mu_);
    paused_ = false;
    changed_.notify_all();
  }
  std::string shown() {
    std::lock_guard<std::mutex> lock(mu_);
    return shown_;
  }
  int writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool paused_ = true;
  int writes_ = 0;
  std::string shown_;
};

TEST(ConsoleWriterTest, LinesPastTheBufferAreCountedInOneLineAndARecordIsNeverDropped) {
  struct Case {
    const char* filedIn;  // the log file the lines are also written to
    bool recordAfter;     // a record in no file follows the lines dropped
    std::string notShown;
  } cases[] = {
      {"Tarnwick.log", true,
       "Lines not shown: 7 \\(the terminal took none of them; they are in Tarnwick.log\\)"},
      {"", false, "Lines not shown: 7 \\(the terminal took none of them\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filedIn);
    PausedTerminal terminal;
    std::string expected = "first\n";
    {
      ConsoleWriter writer([&terminal](std::string_view bytes) { terminal.Write(bytes); }, 100);
      writer.Add("first\n", false, c.filedIn);
      // Without this wait "first" could still be in the buffer when the ten lines arrive, and go
      // out in one batch with them, giving one write instead of two.
      terminal.WaitForWrites(1);  // the writer now waits for the terminal
      // Ten lines of 30 bytes: three fit into the 100 bytes, seven do not.
      for (int i = 0; i < 10; ++i) {
        std::string line = "line " + std::to_string(i) + " " + std::string(22, 'x') + "\n";
        if (i < 3) expected += line;
        writer.Add(std::move(line), false, c.filedIn);
      }
      // The count stands where the dropped lines would have been, so it comes before the record
      // added after them.
      expected += "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] " + c.notShown + "\n";
      if (c.recordAfter) {
        writer.Add("Could not save unsent record: <call:5>ZZ0ZZ <eor>\n", true, "");
        expected += "Could not save unsent record: <call:5>ZZ0ZZ <eor>\n";
      }
      // A stop would wait a bounded time for it, and go on.
      EXPECT_FALSE(writer.Flush(std::chrono::milliseconds(50)));
      // Must happen before the block ends: the ConsoleWriter destructor joins a thread that is
      // stuck in Write until now.
      terminal.Resume();
      EXPECT_TRUE(writer.Flush());
    }
    EXPECT_TRUE(std::regex_match(terminal.shown(), std::regex(expected))) << terminal.shown();
    // Everything that waited went to the terminal in one write.
    EXPECT_EQ(terminal.writes(), 2);
  }
}

TEST(LoggerDeathTest, UnwritableLogEndsWithStatusOne) {
  // The child runs afresh: the console's thread does not survive a fork.
  if (std::getenv("TARNWICK_TEST_NO_REEXEC") != nullptr) {
    GTEST_SKIP() << "the test binary cannot start itself again under this emulator";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "vhg_logger_death_dir";
  // The child started for the death test runs this body from the top, so the directory may already
  // exist, which create_directories accepts.
  std::filesystem::create_directories(dir);
  // GoogleTest's own small regular expressions on Windows, POSIX ones elsewhere.
#if GTEST_USES_SIMPLE_RE
  constexpr char kStampedLine[] = "^\\d\\d\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d .+\n$";
#else
  constexpr char kStampedLine[] = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .+\n$";
#endif
  // A directory cannot be opened as a file for writing, which forces the failure path. The pattern
  // is matched against the child's standard error.
  EXPECT_EXIT(vhg_logger::Get().Open(dir.string()), ::testing::ExitedWithCode(1), kStampedLine);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick
