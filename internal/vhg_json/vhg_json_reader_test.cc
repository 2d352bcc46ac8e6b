#include "internal/vhg_json/vhg_json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick {
namespace {

constexpr char kLogQso[] =
    R"({"params":{"CALL":"ZZ7ZZ","EXTRA":{},"FREQ":14079162,"NAME":"J\u00fcrgen","_ID":-1},)"
    R"("type":"LOG.QSO","value":"<call:5>ZZ7ZZ"})";

TEST(WholeJsonObjectTest, ReadsOneObjectAndItsParams) {
  auto message = WholeJsonObject(std::string(" \r\n") + kLogQso + "\n");
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(StringMember(*message, "type"), "LOG.QSO");
  EXPECT_EQ(StringMember(*message, "value"), "<call:5>ZZ7ZZ");
  const std::vector<JsonMember>* params = ObjectMember(*message, "params");
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(StringMember(*params, "NAME"), "J\xc3\xbcrgen");
  EXPECT_EQ(CountMember(*params, "FREQ"), 14079162);
  EXPECT_EQ(ObjectMember(*message, "type"), nullptr);
  // Objects deeper than the outermost one's members are skipped.
  ASSERT_NE(Member(*params, "EXTRA"), nullptr);
  EXPECT_EQ(Member(*params, "EXTRA")->type, JsonValue::kOther);
}

TEST(WholeJsonObjectTest, AnythingElseIsNotOne) {
  const char* cases[] = {
      "",
      "<call:5>ZZ0ZZ <eor>",
      R"({"type":"PING"} <call:5>ZZ0ZZ <eor>)",
      R"(x{"type":"PING"})",
      R"([{"type":"PING"}])",
      R"({"type":"PING",})",
  };
  for (const char* text : cases) EXPECT_FALSE(WholeJsonObject(text).has_value()) << text;
  // No cut of a message reads past its end or passes for a whole one.
  const std::string whole = kLogQso;
  for (size_t size = 0; size < whole.size(); ++size) {
    EXPECT_FALSE(WholeJsonObject(whole.substr(0, size)).has_value()) << size;
  }
  // Nesting far deeper than any client writes is read without running out of stack.
  const std::string deep =
      R"({"params":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(WholeJsonObject(deep).has_value());
}

}  // namespace
}  // namespace tarnwick
