#include "internal/vhg_unsent/vhg_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/vhg_file/vhg_file.h"
#include "internal/vhg_testing/vhg_qso_testing.h"
#include "internal/vhg_testing/vhg_scratch.h"
#include "internal/vhg_unsent/vhg_unsent.h"

namespace tarnwick {
namespace {

constexpr char kA[] = "<call:5>AA1AA <band:3>20m <eor>";
constexpr char kB[] = "<call:5>BB2BB <band:3>40m <eor>";
constexpr char kC[] = "<call:5>CC3CC <band:3>80m <eor>";

std::vector<std::string> Journals() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    const std::string name = entry.path().filename().string();
    if (IsJournalName(name)) names.push_back(name);
  }
  return names;
}

std::vector<std::string> WalkAll() {
  std::vector<std::string> visited;
  std::string err;
  EXPECT_EQ(WalkUnsent(
                [&](const std::string& record) {
                  visited.push_back(record);
                  return UnsentStep::kKeep;
                },
                &err),
            WalkEnd::kDone)
      << err;
  return visited;
}

// QSOs are in the journal from their append until they are settled; a
// journal with nothing in flight is emptied, and the stop removes it.
TEST(JournalTest, HoldsWhatIsInFlightAndGoesAtTheStop) {
  ScratchDir dir("vhg_journal_test", /*enter=*/true);
  Journal& journal = Journal::Get();
  journal.Append(QsosOf({kA, kB}));
  const std::string name = journal.name();
  ASSERT_TRUE(IsJournalName(name)) << name;
  std::string text = ReadAll(name);
  EXPECT_NE(text.find(std::string(kA) + "\n" + kB + "\n"), std::string::npos) << text;
  // Another tarnwick's pass leaves a live journal alone.
  EXPECT_EQ(WalkAll(), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::exists(name));

  journal.Settle(1);
  EXPECT_NE(ReadAll(name).find(kB), std::string::npos);
  journal.Settle(1);
  EXPECT_EQ(ReadAll(name), "");
  journal.Append(QsosOf({kC}));
  EXPECT_NE(ReadAll(name).find(kC), std::string::npos);

  // Stopped with a QSO in flight: the journal stays for the next start.
  const std::vector<Qso> kept = QsosOf({kC});
  journal.KeepAtStop(kept);
  EXPECT_EQ(journal.Close({}, std::chrono::steady_clock::now() + std::chrono::seconds(30)),
            std::vector<std::string>{});
  EXPECT_NE(ReadAll(name).find(kC), std::string::npos);
}

// A journal whose lock nobody holds belongs to a tarnwick that ended,
// whatever process now has its id (here this one): its records are taken
// over into the unsent file, and a line a power cut left half written goes
// to a file of its own, never uploaded.
TEST(JournalTest, AnEndedRunsJournalIsTakenOver) {
  ScratchDir dir("vhg_journal_test", /*enter=*/true);
  const std::string ended =
      std::string(kJournalPrefix) + std::to_string(CurrentProcessId()) + "-1" + kJournalSuffix;
  const std::string live = std::string(kJournalPrefix) + "2-2" + kJournalSuffix;
  std::ofstream(ended, std::ios::binary) << "QSOs.\n<adif_ver:5>3.1.4 <EOH>\n"
                                         << kA << "\n"
                                         << kB << "\n<call:5>CC3CC <comm";
  std::ofstream(live, std::ios::binary) << kC << "\n";
  {
    FileLock held((live + kJournalLockSuffix).c_str(), std::chrono::milliseconds(0));
    ASSERT_TRUE(held.held());
    EXPECT_EQ(WalkAll(), (std::vector<std::string>{kA, kB}));
    EXPECT_EQ(Journals(), std::vector<std::string>{live});
    EXPECT_EQ(ReadAll(kUnsentDamagedFileName), "<call:5>CC3CC <comm\n");
    EXPECT_FALSE(std::filesystem::exists(ended + kJournalLockSuffix));
  }
  // Once its process has let go of the lock, the other journal follows.
  EXPECT_EQ(WalkAll(), (std::vector<std::string>{kA, kB, kC}));
  EXPECT_EQ(Journals(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarnwick
