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
  std::vector<std::string> unreadable = {};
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
      {"<call:5>ZZ1ZZ <eor>\n<call:5>ZZ2ZZ half",
       "",
       {"<call:5>ZZ1ZZ <eor>"},
       "\n<call:5>ZZ2ZZ half"},
      {"<call:5>ZZ1ZZ <eor><comment:99>short <eor>",
       "",
       {"<call:5>ZZ1ZZ <eor>"},
       "<comment:99>short <eor>"},
      // A type indicator after the length, a length that is not a number.
      {"<call:5:S>ZZ1ZZ <eor>", "", {"<call:5:S>ZZ1ZZ <eor>"}, ""},
      {"<call:x>ZZ1ZZ <eor>", "", {"<call:x>ZZ1ZZ <eor>"}, ""},
      // VARAC's wrapper declares a length past its own end of record: its
      // value is read as tags, as the record parser reads it.
      {"<command:3>Log<parameters:60><CALL:5>ZZ1ZZ <BAND:3>20m <EOR>\n<call:5>ZZ2ZZ <eor>\n",
       "",
       {"<command:3>Log<parameters:60><CALL:5>ZZ1ZZ <BAND:3>20m <EOR>", "<call:5>ZZ2ZZ <eor>"},
       "\n"},
      // UTF-8 counted in bytes: 13 bytes, 11 characters.
      {"<comment:13>J\xc3\xb6rg M\xc3\xbcller <eor>",
       "",
       {"<comment:13>J\xc3\xb6rg M\xc3\xbcller <eor>"},
       ""},
      // A record reads alone as it reads in the file: the characters of this
      // value run over the <eor> up to "x", the bytes stop before it.
      {"<c:10>\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9<eor>x",
       "",
       {"<c:10>\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9<eor>"},
       "x"},
      // A damaged record never hides the records after it: a line cut short
      // (a full disk), whose declared length would run through the next
      // records, is kept aside and the next line is read afresh.
      {"<call:5>ZZ1ZZ <eor>\n<call:5>ZZ2ZZ <comment:40>cut\n<call:5>ZZ3ZZ <band:3>20m <eor>\n"
       "<call:5>ZZ4ZZ <eor>\n",
       "",
       {"<call:5>ZZ1ZZ <eor>", "<call:5>ZZ3ZZ <band:3>20m <eor>", "<call:5>ZZ4ZZ <eor>"},
       "\n",
       {"<call:5>ZZ2ZZ <comment:40>cut\n"}},
      // ... a hand edit that left a value too long by one, in a record over
      // two lines, and one too short: neither ends at a field boundary.
      {"hdr <EOH>\n<call:5>ZZ1ZZ\n<name:5>Bob <eor>\n<call:4>ZZ2ZZ <eor>\n<call:5>ZZ3ZZ <eor>\n",
       "hdr <EOH>",
       {"<call:5>ZZ3ZZ <eor>"},
       "\n",
       {"<call:5>ZZ1ZZ\n<name:5>Bob <eor>\n", "<call:4>ZZ2ZZ <eor>\n"}},
      // A second header (two files joined by hand) is kept, not read as a
      // record.
      {"h1 <EOH>\n<call:5>ZZ1ZZ <eor>\nh2 <adif_ver:5>3.1.4 <EOH>\n<call:5>ZZ2ZZ <eor>",
       "h1 <EOH>",
       {"<call:5>ZZ1ZZ <eor>", "<call:5>ZZ2ZZ <eor>"},
       "",
       {"h2 <adif_ver:5>3.1.4 <EOH>"}},
      // ... and a value that runs past the end of the file, with no line after.
      {"<call:5>ZZ1ZZ <eor>\n<call:5>ZZ2ZZ <comment:99>cut",
       "",
       {"<call:5>ZZ1ZZ <eor>"},
       "\n<call:5>ZZ2ZZ <comment:99>cut"},
      {"x < y <call:5>ZZ1ZZ <eor>", "", {"x < y <call:5>ZZ1ZZ <eor>"}, ""},
      {"<a:99999999999999999999999>x <eor>", "", {}, "<a:99999999999999999999999>x <eor>"},
  };
  for (const SplitCase& c : cases) {
    AdifFile file = SplitADIFile(c.text);
    EXPECT_EQ(file.header, c.header) << c.text;
    EXPECT_EQ(std::vector<std::string>(file.records.begin(), file.records.end()), c.records)
        << c.text;
    EXPECT_EQ(file.rest, c.rest) << c.text;
    EXPECT_EQ(std::vector<std::string>(file.unreadable.begin(), file.unreadable.end()),
              c.unreadable)
        << c.text;
  }
}

}  // namespace
}  // namespace tarnwick
