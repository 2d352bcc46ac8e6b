#include "internal/vhg_adi/vhg_qso.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/vhg_adi/vhg_adi_parser.h"

namespace tarnwick {
namespace {

// The QSO as the log lines show it, from fields in any case and order.
TEST(QsoTest, DescribesWhatItHolds) {
  struct Case {
    const char* adif;
    const char* shown;
  };
  const Case cases[] = {
      {"<call:5>ZZ0ZZ <band:3>20m <mode:3>FT8 <qso_date:8>20250417 <time_on:6>043403 <eor>",
       "ZZ0ZZ 20m FT8 2025-04-17 04:34:03"},
      {"<TIME_ON:4>0434 <QSO_DATE:8>20250417 <MODE:2>CW <CALL:5>zz0zz <eor>",
       "zz0zz CW 2025-04-17 04:34"},
      {"<call:5>ZZ0ZZ <qso_date:6>250417 <time_on:6>04:34x <eor>", "ZZ0ZZ 250417 04:34x"},
      {"<call:5>ZZ0ZZ <band:0> <eor>", "ZZ0ZZ"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Qso(ParseADIRecord(c.adif), "WSJTX", "127.0.0.1:2237").description(), c.shown)
        << c.adif;
  }
}

// The line it is written as is the fields' own ADIF, read back the same,
// and its cost counts what it holds.
TEST(QsoTest, ItsLineReadsBackAndItsCostGrowsWithIt) {
  const std::string adif = "<call:5>ZZ0ZZ <name:6>J\xc3\xbcrgen <eor>";
  const FieldMap fields = ParseADIRecord(adif);
  const Qso qso(fields, "JS8CALL", "[::1]:2242");
  EXPECT_EQ(qso.adif(), adif);
  EXPECT_EQ(ParseADIRecord(qso.adif()), fields);
  EXPECT_EQ(qso.client(), "JS8CALL");
  EXPECT_EQ(qso.sender(), "[::1]:2242");

  const std::string comment(10000, 'x');
  const Qso large(ParseADIRecord("<call:5>ZZ0ZZ <comment:10000>" + comment + " <eor>"), "", "");
  EXPECT_GT(large.Cost(), comment.size());
  EXPECT_LT(qso.Cost(), 1024u);
}

}  // namespace
}  // namespace tarnwick
