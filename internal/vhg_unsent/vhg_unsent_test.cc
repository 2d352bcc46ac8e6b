#include "internal/vhg_unsent/vhg_unsent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/vhg_file/vhg_file.h"
#include "internal/vhg_testing/vhg_deadline.h"
#include "internal/vhg_testing/vhg_qso_testing.h"
#include "internal/vhg_testing/vhg_scratch.h"

namespace tarnwick {
namespace {

constexpr char kHeader[] =
    "Records Tarnwick could not deliver to Cloudlog.\n"
    "<adif_ver:5>3.1.4 <programid:8>Tarnwick <EOH>\n";
constexpr char kA[] = "<call:5>AA1AA <band:3>20m <eor>";
constexpr char kB[] = "<call:5>BB2BB <band:3>40m <eor>";

std::vector<std::string> Loaded() {
  std::vector<std::string> records;
  std::string err;
  EXPECT_TRUE(LoadUnsent(&records, &err)) << err;
  return records;
}

void Remove(const std::vector<std::string>& delivered) {
  std::string err;
  EXPECT_TRUE(RemoveUnsent(delivered, &err)) << err;
}

// Each case starts in an empty working directory, writes the file by the
// module's own operations (or by hand, as a user editing it would), removes
// the delivered records, and looks at the file's bytes.
TEST(UnsentFileTest, KeepsEveryUndeliveredRecordAndNothingElse) {
  struct Case {
    const char* name;
    std::string handWritten;  // the file's text before any save; "" for no file
    std::vector<std::string> saved;
    std::vector<std::string> loadedBefore;
    std::vector<std::string> delivered;
    std::optional<std::string> after;  // the file's text at the end; nullopt: no file
  };
  const std::string a = kA;
  const std::string b = kB;
  const std::string header = kHeader;
  const Case cases[] = {
      {"the header comes first, once", "", {a, b}, {a, b}, {}, header + kA + "\n" + kB + "\n"},
      {"a delivered record removes one copy, not every copy",
       "",
       {a, a, b},
       {a, a, b},
       {a},
       header + kA + "\n" + kB + "\n"},
      {"the file goes when its last record is delivered", "", {a, b}, {a, b}, {b, a}, std::nullopt},
      {"text that is no record is kept, and so is the file",
       header + kA + "\nnot a record <call:3>",
       {},
       {a},
       {a},
       header + "not a record <call:3>\n"},
      {"a line cut short hides no record after it, and is kept",
       header + kA + "\n<call:5>CC3CC <comment:40>cut\n" + kB + "\n",
       {},
       {a, b},
       {a},
       header + kB + "\n<call:5>CC3CC <comment:40>cut\n"},
      {"a record delivered twice by mistake removes only what is there",
       "",
       {a},
       {a},
       {a, a},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("vhg_unsent_test", /*enter=*/true);
    if (!c.handWritten.empty()) {
      std::ofstream(kUnsentFileName, std::ios::binary) << c.handWritten;
    }
    for (const std::string& record : c.saved) EXPECT_TRUE(SaveUnsent(QsoOf(record)));
    EXPECT_EQ(Loaded(), c.loadedBefore);
    if (!c.delivered.empty()) Remove(c.delivered);
    if (!c.after) {
      EXPECT_FALSE(std::filesystem::exists(kUnsentFileName));
    } else {
      EXPECT_EQ(ReadAll(kUnsentFileName), *c.after);
    }
  }
}

TEST(UnsentFileTest, NoFileMeansNoRecords) {
  ScratchDir dir("vhg_unsent_test", /*enter=*/true);
  EXPECT_TRUE(Loaded().empty());
  Remove({kA});
  EXPECT_FALSE(std::filesystem::exists(kUnsentFileName));
}

std::string Numbered(int i) {
  std::string call = "N";
  call += std::to_string(i);
  return "<call:" + std::to_string(call.size()) + ">" + call + " <eor>";
}

std::string SideFile(uint64_t pid) {
  return kUnsentSidePrefix + std::to_string(pid) + kUnsentSideSuffix;
}

// The records a walk visits, answering each by answer.
std::vector<std::string> Walked(WalkEnd expected,
                                const std::function<UnsentStep(const std::string&)>& answer) {
  std::vector<std::string> visited;
  std::string err;
  EXPECT_EQ(WalkUnsent(
                [&](const std::string& record) {
                  visited.push_back(record);
                  return answer(record);
                },
                &err),
            expected)
      << err;
  return visited;
}

// Enough records for several batches of removals and several chunks of
// reading, some delivered, some kept, records appended by the visit itself
// meanwhile, and a stop part way.
TEST(UnsentWalkTest, RemovesWhatWasDeliveredKeepsTheRestAndWhatArrivedMeanwhile) {
  ScratchDir dir("vhg_unsent_test", /*enter=*/true);
  constexpr int kCount = 12000;
  {
    std::ofstream file(kUnsentFileName, std::ios::binary);
    file << kHeader;
    for (int i = 0; i < kCount; ++i) file << Numbered(i) << "\n";
  }
  const uint64_t appendedBefore = UnsentAppendCount();
  int seen = 0;
  std::vector<std::string> visited = Walked(WalkEnd::kDone, [&](const std::string& record) {
    // A listener's record arrives now and then while the pass runs.
    if (++seen % 3000 == 0) {
      EXPECT_TRUE(SaveUnsent(QsoOf(Numbered(kCount + seen))));
    }
    if (seen == 10000) return UnsentStep::kEndPass;
    return record.find("N7") != std::string::npos ? UnsentStep::kKeep : UnsentStep::kDelivered;
  });
  ASSERT_EQ(visited.size(), 10000u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(visited[i], Numbered(i));
  EXPECT_EQ(UnsentAppendCount(), appendedBefore + 3);

  std::vector<std::string> left;
  for (int i = 0; i < kCount; ++i) {
    // The record visit ended the pass at is kept.
    if (i >= 9999 || Numbered(i).find("N7") != std::string::npos) left.push_back(Numbered(i));
  }
  for (int at : {3000, 6000, 9000}) left.push_back(Numbered(kCount + at));
  EXPECT_EQ(Loaded(), left);
  EXPECT_EQ(ReadAll(kUnsentFileName).rfind(kHeader, 0), 0u);

  // Everything delivered: the file goes.
  Walked(WalkEnd::kDone, [](const std::string&) { return UnsentStep::kDelivered; });
  EXPECT_FALSE(std::filesystem::exists(kUnsentFileName));
  Walked(WalkEnd::kDone, [](const std::string&) { return UnsentStep::kDelivered; });
}

// More text that is no record than the reading holds at once (text before a
// record's first tag is read as part of that record, as everywhere in the
// file): the records around it are still read, no record read holds more than
// the reading may, and the text that is not part of a record stays.
TEST(UnsentWalkTest, ALongStretchOfTextThatIsNoRecordHidesNoRecordAndStays) {
  ScratchDir dir("vhg_unsent_test", /*enter=*/true);
  const std::string line = "a hand-written note, not a record\n";
  {
    std::ofstream file(kUnsentFileName, std::ios::binary);
    file << kHeader << kA << "\n";
    for (size_t bytes = 0; bytes < (size_t{17} << 20); bytes += line.size()) file << line;
    file << kB << "\n";
  }
  const std::vector<std::string> visited =
      Walked(WalkEnd::kDone, [](const std::string&) { return UnsentStep::kDelivered; });
  ASSERT_EQ(visited.size(), 2u);
  EXPECT_EQ(visited[0], kA);
  const std::string b = kB;
  EXPECT_EQ(visited[1].substr(visited[1].size() - b.size()), b);
  EXPECT_LT(visited[1].size(), size_t{16} << 20);
  const std::string after = ReadAll(kUnsentFileName);
  EXPECT_EQ(after.find(kA), std::string::npos);
  EXPECT_EQ(after.find(kB), std::string::npos);
  EXPECT_GE(after.size(), size_t{16} << 20);
}

// Another process holds the lock file (here another open of it, which the
// operating system treats the same).
TEST(UnsentWalkTest, ABusyLockSendsAppendsToASideFileThatTheNextPassFoldsIn) {
  ScratchDir dir("vhg_unsent_test", /*enter=*/true);
  const std::string own = SideFile(CurrentProcessId());
  const std::string ended = SideFile(4194999);  // past any pid_max: no such process
  std::ofstream(ended, std::ios::binary) << kHeader << kB << "\n";
  // Its id is init's now: another program, so the tarnwick that wrote it
  // ended.
  const std::string reused = SideFile(1);
  std::ofstream(reused, std::ios::binary) << kHeader << kB << "\n";
  EXPECT_TRUE(SaveUnsent(QsoOf(kA)));
  {
    FileLock other(kUnsentLockFileName, std::chrono::milliseconds(0));
    ASSERT_TRUE(other.held()) << other.error();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(SaveUnsent(QsoOf(kB)));  // waits out the deadline
    EXPECT_TRUE(SaveUnsent(QsoOf(kA)));  // tries once
    EXPECT_LT(std::chrono::steady_clock::now() - began, Within(std::chrono::seconds(10)));
    EXPECT_EQ(ReadAll(own), std::string(kHeader) + kB + "\n" + kA + "\n");
    std::string err;
    EXPECT_EQ(WalkUnsent([](const std::string&) { return UnsentStep::kDelivered; }, &err),
              WalkEnd::kBusy);
    EXPECT_NE(err.find(kUnsentLockFileName), std::string::npos) << err;
  }
  std::vector<std::string> visited =
      Walked(WalkEnd::kDone, [](const std::string&) { return UnsentStep::kKeep; });
  EXPECT_EQ(visited.size(), 5u);
  // The unsent file's record first, then the side files' (in no set order).
  std::vector<std::string> kept = Loaded();
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_EQ(kept[0], kA);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{kA, kA, kB, kB, kB}));
  EXPECT_FALSE(std::filesystem::exists(own));
  EXPECT_FALSE(std::filesystem::exists(ended));
  EXPECT_FALSE(std::filesystem::exists(reused));
  // The lock is free again: appends go to the unsent file.
  EXPECT_TRUE(SaveUnsent(QsoOf(kA)));
  EXPECT_FALSE(std::filesystem::exists(own));
}

// A lock file that cannot be used: appends still happen, and a walk that
// cannot remove what it delivered says so instead of leaving it to be sent
// again at every pass.
TEST(UnsentWalkTest, AnOddLockFileKeepsAppendsAndStopsTheResending) {
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a directory", [] { std::filesystem::create_directory(kUnsentLockFileName); }},
#ifndef _WIN32
      {"a dangling symbolic link",
       [] { std::filesystem::create_symlink("elsewhere", kUnsentLockFileName); }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("vhg_unsent_test", /*enter=*/true);
    c.make();
    EXPECT_TRUE(SaveUnsent(QsoOf(kA)));
    EXPECT_TRUE(SaveUnsent(QsoOf(kB)));
    std::string err;
    EXPECT_EQ(WalkUnsent([](const std::string&) { return UnsentStep::kDelivered; }, &err),
              WalkEnd::kStuck);
    EXPECT_NE(err.find(kUnsentLockFileName), std::string::npos) << err;
    EXPECT_EQ(ReadAll(kUnsentFileName), std::string(kHeader) + kA + "\n" + kB + "\n");
    EXPECT_FALSE(std::filesystem::exists("elsewhere"));
  }
}

// The unsent file's name taken by a directory makes every append fail, as a
// full disk does.
TEST(UnsentWaitingTest, ARecordTheDiskCannotTakeWaitsAndGoesFirstOnceItCan) {
  ScratchDir dir("vhg_unsent_test", /*enter=*/true);
  std::filesystem::create_directory(kUnsentFileName);
  EXPECT_TRUE(SaveUnsent(QsoOf(kA)));
  EXPECT_TRUE(SaveUnsent(QsoOf(kB)));
  std::filesystem::remove(kUnsentFileName);
  // The next pass writes them before it reads.
  EXPECT_EQ(Walked(WalkEnd::kDone, [](const std::string&) { return UnsentStep::kKeep; }),
            (std::vector<std::string>{kA, kB}));

  // The next record writes them before itself.
  std::filesystem::remove(kUnsentFileName);
  std::filesystem::create_directory(kUnsentFileName);
  EXPECT_TRUE(SaveUnsent(QsoOf(kB)));
  std::filesystem::remove(kUnsentFileName);
  EXPECT_TRUE(SaveUnsent(QsoOf(kA)));
  EXPECT_EQ(Loaded(), (std::vector<std::string>{kB, kA}));

  // Past the bound, and at a stop with the disk still full, a record goes
  // whole to standard error.
  std::filesystem::remove(kUnsentFileName);
  std::filesystem::create_directory(kUnsentFileName);
  const std::string big = "<call:5>CC3CC <comment:" + std::to_string(kUnsentWaitingBound / 2) +
                          ">" + std::string(kUnsentWaitingBound / 2, 'x') + " <eor>";
  testing::internal::CaptureStderr();
  EXPECT_TRUE(SaveUnsent(QsoOf(big)));
  EXPECT_FALSE(SaveUnsent(QsoOf(big)));
  EXPECT_TRUE(SaveUnsent(QsoOf(kA)));
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "Could not save unsent record: " + big + "\n");
  // At the stop the waiting records are handed over; those no file takes
  // go whole to standard error.
  const std::vector<std::string> waiting = TakeUnsentWaiting();
  EXPECT_EQ(waiting, (std::vector<std::string>{big, kA}));
  testing::internal::CaptureStderr();
  EXPECT_EQ(ShowUnsavedAtStop(waiting, std::chrono::steady_clock::now() + std::chrono::seconds(30)),
            0U);
  printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "Could not save unsent record: " + big +
                         "\nCould not save unsent record: " + kA + "\n");
  EXPECT_EQ(TakeUnsentWaiting(), std::vector<std::string>{});
}

// Many records saved at once (a burst past the queue's bound) keep their
// order in one append, and on a full disk each waits, or goes to standard
// error past the bound, as it would alone.
TEST(UnsentWaitingTest, RecordsSavedAtOnceKeepOrderAndTheBound) {
  ScratchDir dir("vhg_unsent_test", /*enter=*/true);
  EXPECT_TRUE(SaveUnsentRecords(QsosOf({kA, kB})));
  EXPECT_EQ(ReadAll(kUnsentFileName), std::string(kHeader) + kA + "\n" + kB + "\n");

  std::filesystem::remove(kUnsentFileName);
  std::filesystem::create_directory(kUnsentFileName);
  const std::string big = "<call:5>CC3CC <comment:" + std::to_string(kUnsentWaitingBound / 2) +
                          ">" + std::string(kUnsentWaitingBound / 2, 'x') + " <eor>";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(SaveUnsentRecords(QsosOf({kB, big, big, kA})));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not save unsent record: " + big + "\n");
  std::filesystem::remove(kUnsentFileName);
  EXPECT_EQ(Loaded(), (std::vector<std::string>{kB, big, kA}));
}

}  // namespace
}  // namespace tarnwick
