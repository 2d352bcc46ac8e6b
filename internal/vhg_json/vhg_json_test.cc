/*
 * Feeds MapToJSONStringNoEscape a table of maps and checks each result twice: byte for byte
 * against the exact text, then through nlohmann's parser back into name and value pairs. The first
 * check pins which escapes are used and how members are ordered; the second shows that the text is
 * valid JSON and still means what went in. A row carries input, text and pairs together, so a new
 * case needs all three.
 */
#include "internal/vhg_json/vhg_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// Each case's output must be exactly `want` and must read back, through a real
// JSON parser, as `back`: the input with every byte that is not part of valid
// UTF-8 replaced by U+FFFD, members in ascending byte order.
TEST(MapToJSONStringNoEscapeTest, EscapesExactlyAndReadsBack) {
  struct Case {
    const char* what;
    Payload data;
    std::string want;
    Members back;
  };
  const Case cases[] = {
      {"empty object", {}, "{}", {}},
      {"members in byte order, no blanks",
       {{"type", "adif"}, {"string", "<eor>"}, {"station_profile_id", "1"}, {"key", "cl12"}},
       R"({"key":"cl12","station_profile_id":"1","string":"<eor>","type":"adif"})",
       {{"key", "cl12"}, {"station_profile_id", "1"}, {"string", "<eor>"}, {"type", "adif"}}},
      {"blanks inside values stay, tags and & unescaped",
       {{"string", "<call:5>ZZ0ZZ <eor> & / "}},
       R"({"string":"<call:5>ZZ0ZZ <eor> & / "})",
       {{"string", "<call:5>ZZ0ZZ <eor> & / "}}},
      {"quotation mark and backslash, in names too",
       {{"k\"", "a\"b\\c"}},
       R"({"k\"":"a\"b\\c"})",
       {{"k\"", "a\"b\\c"}}},
      {"short control escapes",
       {{"k", "\b\f\n\r\t"}},
       R"({"k":"\b\f\n\r\t"})",
       {{"k", "\b\f\n\r\t"}}},
      {"other controls as lowercase \\u00xx",
       {{"k", std::string("\x00\x01\x0b\x1a\x1f", 5)}},
       R"({"k":"\u0000\u0001\u000b\u001a\u001f"})",
       {{"k", std::string("\x00\x01\x0b\x1a\x1f", 5)}}},
      {"DEL as it is", {{"k", "a\x7f"}}, "{\"k\":\"a\x7f\"}", {{"k", "a\x7f"}}},
      {"valid non-ASCII as it is",
       {{"k", "J\u00fcrgen \u20ac \U0001F4FB \u2027 \u202a \U0010FFFF"}},
       "{\"k\":\"J\u00fcrgen \u20ac \U0001F4FB \u2027 \u202a \U0010FFFF\"}",
       {{"k", "J\u00fcrgen \u20ac \U0001F4FB \u2027 \u202a \U0010FFFF"}}},
      {"line and paragraph separators",
       {{"k", "a\u2028b\u2029c"}},
       R"({"k":"a\u2028b\u2029c"})",
       {{"k", "a\u2028b\u2029c"}}},
      {"Latin-1 byte and stray continuation byte",
       {{"k", "J\xfcrgen\x80"}},
       R"({"k":"J\ufffdrgen\ufffd"})",
       {{"k", "J\ufffdrgen\ufffd"}}},
      {"overlong form, byte by byte",
       {{"k", "\xc0\xaf\xe0\x80\xaf"}},
       R"({"k":"\ufffd\ufffd\ufffd\ufffd\ufffd"})",
       {{"k", "\ufffd\ufffd\ufffd\ufffd\ufffd"}}},
      {"surrogate",
       {{"k", "\xed\xa0\x80"}},
       R"({"k":"\ufffd\ufffd\ufffd"})",
       {{"k", "\ufffd\ufffd\ufffd"}}},
      {"past U+10FFFF and never-valid bytes",
       {{"k", "\xf4\x90\x80\x80\xff\xf5"}},
       R"({"k":"\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd"})",
       {{"k", "\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd"}}},
      {"truncated sequences, before text and at the end",
       {{"k", "\xe2\x82x\xf0\x9f\x93"}},
       R"({"k":"\ufffd\ufffdx\ufffd\ufffd\ufffd"})",
       {{"k", "\ufffd\ufffdx\ufffd\ufffd\ufffd"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Text already in the string must be replaced, not added to: an append would give stale{} for
    // the empty map.
    std::string json = "stale";
    std::string err;
    ASSERT_TRUE(MapToJSONStringNoEscape(c.data, &json, &err));
    EXPECT_EQ(json, c.want);
    // An ordered_json keeps members as the text lists them, where nlohmann::json would sort them
    // by name and hide a wrong order from the last check.
    nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(json);
    ASSERT_TRUE(parsed.is_object());
    Members back;
    for (const auto& [name, value] : parsed.items()) {
      ASSERT_TRUE(value.is_string()) << name;
      back.emplace_back(name, value.get<std::string>());
    }
    EXPECT_EQ(back, c.back);
  }
}

}  // namespace
}  // namespace tarnwick
