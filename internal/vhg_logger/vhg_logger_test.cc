#include "internal/vhg_logger/vhg_logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/vhg_testing/vhg_scratch.h"

namespace tarnwick {
namespace {

class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override { vhg_logger::Get().Close(); }
  ScratchDir scratch_{"vhg_logger_test"};
  const std::filesystem::path dir_ = scratch_.path();
};

TEST(TimeOfDayTest, IsTwoDigitFields) {
  EXPECT_TRUE(std::regex_match(TimeOfDay(), std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]")));
}

TEST_F(LoggerTest, FileLineHasNoTimeAndNoNul) {
  std::filesystem::path log = dir_ / "Tarnwick.log";
  vhg_logger::Get().Log("before open", "");
  vhg_logger::Get().Open(log.string());
  std::string padded = "<call:5>ZZ0ZZ <eor>" + std::string(1005, '\0');
  vhg_logger::Get().Log("Sending to CloundLog:", padded);
  vhg_logger::Get().Log(std::string("a\0b", 3), "");
  vhg_logger::Get().Log("Cloudlog refused the record:", "HTTP 400: \x1b[2J\nforged");
  vhg_logger::Get().Close();
  vhg_logger::Get().Log("after close", "");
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
    ASSERT_EQ(line.size(), 9u + 300u) << line;
    char fill = line.back();
    EXPECT_EQ(line, "thread " + std::to_string(fill - 'a') + " " + std::string(300, fill));
  }
  EXPECT_EQ(count, 800);
}

TEST(LoggerDeathTest, UnwritableLogEndsWithStatusOne) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "vhg_logger_death_dir";
  std::filesystem::create_directories(dir);
  // GoogleTest's own small regular expressions on Windows, POSIX ones elsewhere.
#if GTEST_USES_SIMPLE_RE
  constexpr char kStampedLine[] = "^\\d\\d\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d .+\n$";
#else
  constexpr char kStampedLine[] = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .+\n$";
#endif
  EXPECT_EXIT(vhg_logger::Get().Open(dir.string()), ::testing::ExitedWithCode(1), kStampedLine);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick
