#include "internal/vhg_adi/vhg_adi_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick {
namespace {

struct SplitCase {
  const char* text;
  const char* header;
  std::vector<std::string> records;
  const char* rest;
};

TEST(SplitADIFileTest, Cases) {
  const SplitCase cases[] = {
      {"", "", {}, ""},
      {"just a remark\n", "", {}, "just a remark\n"},
      {"hdr <adif_ver:5>3.1.4 <EOH>\n<call:5>ZZ0ZZ <eor>\n",
       "hdr <adif_ver:5>3.1.4 <EOH>",
       {"<call:5>ZZ0ZZ <eor>"},
       "\n"},
      // Records spanning lines, tags in any case, a header-less file.
      {"<CALL:5>ZZ1ZZ\n<MODE:3>FT8\n<EOR>\n  <call:5>ZZ2ZZ <eor>",
       "",
       {"<CALL:5>ZZ1ZZ\n<MODE:3>FT8\n<EOR>", "<call:5>ZZ2ZZ <eor>"},
       ""},
      // An end-of-record tag inside a value does not end the record.
      {"<comment:11>x <eor> y. <eor>", "", {"<comment:11>x <eor> y. <eor>"}, ""},
      // Lengths count characters: 6 characters, 7 bytes, then the tag.
      {"<name:6>J\xc3\xbcrgen<eor>", "", {"<name:6>J\xc3\xbcrgen<eor>"}, ""},
      {"<name:6>J\xfcrgen<eor>", "", {"<name:6>J\xfcrgen<eor>"}, ""},
      // A last record without its end, or a value running past the end, stays
      // in rest.
      {"<call:5>ZZ1ZZ <eor>\n<call:5>ZZ2ZZ half", "", {"<call:5>ZZ1ZZ <eor>"},
       "\n<call:5>ZZ2ZZ half"},
      {"<call:5>ZZ1ZZ <eor><comment:99>short <eor>", "", {"<call:5>ZZ1ZZ <eor>"},
       "<comment:99>short <eor>"},
      // A type indicator or a length that is not a number reads as no value,
      // as the record parser reads it.
      {"<call:5:S>ZZ1ZZ <eor>", "", {"<call:5:S>ZZ1ZZ <eor>"}, ""},
      {"x < y <call:5>ZZ1ZZ <eor>", "", {"x < y <call:5>ZZ1ZZ <eor>"}, ""},
      {"<a:99999999999999999999999>x <eor>", "", {}, "<a:99999999999999999999999>x <eor>"},
  };
  for (const SplitCase& c : cases) {
    AdifFile file = SplitADIFile(c.text);
    EXPECT_EQ(file.header, c.header) << c.text;
    EXPECT_EQ(std::vector<std::string>(file.records.begin(), file.records.end()), c.records)
        << c.text;
    EXPECT_EQ(file.rest, c.rest) << c.text;
  }
}

}  // namespace
}  // namespace tarnwick
