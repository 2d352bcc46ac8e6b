#include "internal/vhg_listeners/vhg_clients.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick {
namespace {

using Records = std::vector<std::string>;

// A WSJT-X message header: magic, schema 2, type, the id "WSJT-X".
std::string WsjtxHeader(char type) {
  return std::string("\xad\xbc\xcb\xda\0\0\0\x02\0\0\0", 11) + type +
         std::string("\0\0\0\x06WSJT-X", 10);
}

TEST(ReadDatagramTest, EveryClientsMessages) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string datagram;
    Records records;
    bool known;
  };
  const Case cases[] = {
      {"JS8Call's LOG.QSO: typed text where the ADIF lost it",
       R"({"params":{"NAME":"J)"
       "\xc3\xbc"
       R"(rgen","COMMENTS":"Gr)"
       "\xc3\xbc\xc3\x9f"
       R"(e"},)"
       R"("type":"LOG.QSO","value":"<call:5>ZZ7ZZ <NAME:6>J)" +
           fffd + R"(rgen <comment:5>Gr)" + fffd + fffd + "e\"}",
       {"<call:5>ZZ7ZZ <NAME:6>J\xc3\xbcrgen <comment:5>Gr\xc3\xbc\xc3\x9f"
        "e <eor>"},
       true},
      {"LOG.QSO: a value without U+FFFD is kept, as is one with no typed text",
       R"({"type":"LOG.QSO","params":{"NAME":"Robert","COMMENTS":""},)"
       R"("value":"<call:5>ZZ7ZZ <name:3>Bob <comment:1>)" +
           fffd + "\"}",
       {"<call:5>ZZ7ZZ <name:3>Bob <comment:1>" + fffd + " <eor>"},
       true},
      {"LOG.QSO with no params",
       R"({"type":"LOG.QSO","value":"<call:5>ZZ7ZZ"})",
       {"<call:5>ZZ7ZZ <eor>"},
       true},
      {"PING", R"({"params":{"NAME":"JS8Call"},"type":"PING","value":""})", {}, true},
      {"RX.ACTIVITY holding ADIF-like text",
       R"({"type":"RX.ACTIVITY","value":"<call:5>ZZ7ZZ <eor>"})",
       {},
       true},
      {"JSON without a type is not a client's message", R"({"value":"x"})", {}, false},
      {"WSJT-X heartbeat", WsjtxHeader('\0') + std::string("\0\0\0\x03", 4), {}, true},
      {"WSJT-X Logged ADIF: the header left out",
       WsjtxHeader('\x0c') + std::string("\0\0\0\x29", 4) +
           "<adif_ver:5>3.1.0 <EOH> <call:5>ZZ0ZZ <EOR>",
       {"<call:5>ZZ0ZZ <eor>"},
       true},
      {"a malformed WSJT-X message is logged, not named as ignored", WsjtxHeader('\x0c'), {}, true},
      {"ADIF, two records",
       "<call:5>AAAAA <eor><call:5>BBBBB <eor>",
       {"<call:5>AAAAA <eor>", "<call:5>BBBBB <eor>"},
       false},
      {"text that is not ADIF", "hello", {}, false},
      {"a bare end of record", "<eor>", {}, false},
      {"empty", "", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DatagramRecords read = ReadDatagram(c.datagram);
    EXPECT_EQ(read.records, c.records);
    EXPECT_EQ(read.known_message, c.known);
  }
}

TEST(IgnoredSendersTest, OncePerAddressAMinuteInBoundedMemory) {
  using Clock = IgnoredSenders::Clock;
  const Clock::time_point t0;
  const auto later = [&](int seconds) { return t0 + std::chrono::seconds(seconds); };
  IgnoredSenders senders;
  EXPECT_TRUE(senders.ShouldLog("127.0.0.1:50673", later(0)));
  EXPECT_FALSE(senders.ShouldLog("127.0.0.1:50674", later(1)));  // a new port, same address
  EXPECT_TRUE(senders.ShouldLog("[::1]:50673", later(2)));
  EXPECT_FALSE(senders.ShouldLog("127.0.0.1:1", later(59)));
  EXPECT_TRUE(senders.ShouldLog("127.0.0.1:1", later(60)));

  // Full of addresses named within the minute: a new one is not named, until
  // one of them is a minute old.
  for (size_t i = 2; i < IgnoredSenders::kRemembered; ++i) {
    EXPECT_TRUE(senders.ShouldLog("10.0.0." + std::to_string(i) + ":9", later(61)));
  }
  EXPECT_FALSE(senders.ShouldLog("192.0.2.1:9", later(61)));
  EXPECT_TRUE(senders.ShouldLog("192.0.2.1:9", later(62)));  // takes [::1]'s place
  EXPECT_FALSE(senders.ShouldLog("192.0.2.1:9", later(63)));
  EXPECT_FALSE(senders.ShouldLog("10.0.0.2:10", later(63)));
}

TEST(SenderAddressTest, LeavesOutThePort) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:50673", "127.0.0.1"},
      {"[::1]:5000", "[::1]"},
      {"[fe80::1%eth0]:5", "[fe80::1%eth0]"},
      {"unknown sender", "unknown sender"},
      {"::1", "::1"},
      {"", ""},
  };
  for (const auto& [sender, address] : cases) EXPECT_EQ(SenderAddress(sender), address) << sender;
}

}  // namespace
}  // namespace tarnwick
