#include "internal/vhg_unsent/vhg_unsent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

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
      {"a bare end of record holds nothing and is not kept", "", {"<eor>"}, {}, {}, std::nullopt},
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
    for (const std::string& record : c.saved) EXPECT_TRUE(SaveUnsent(record));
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

}  // namespace
}  // namespace tarnwick
