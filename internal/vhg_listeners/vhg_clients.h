// What the clients send, turned into records: the part of a listener that
// knows every client's messages. Any listener reads any client's datagrams,
// since users point programs at the wrong port:
//   - ADIF text (WSJT-X's secondary server, JS8Call's N1MM broadcast, VarAC),
//     one or more records, each ended by "<eor>";
//   - WSJT-X's binary messages: "Logged ADIF" holds a record, the others none;
//   - JS8Call's API JSON: "LOG.QSO" holds a record, the others none.
#ifndef TARNWICK_INTERNAL_VHG_LISTENERS_VHG_CLIENTS_H_
#define TARNWICK_INTERNAL_VHG_LISTENERS_VHG_CLIENTS_H_

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// What one datagram holds for the upload path.
struct DatagramRecords {
  // Each record, encoded for upload, in the order the datagram holds them.
  std::vector<std::string> records;
  // The datagram is a client's message that holds no record (a heartbeat, a
  // status): dropped without a word. False, with no records, for a datagram
  // that holds no ADIF field at all, such as an empty one.
  bool known_message = false;
};

// Reads datagram as any client may send it. A malformed WSJT-X message is
// logged ("Dropped WSJT-X message:") and counts as known.
DatagramRecords ReadDatagram(std::string_view datagram);

// Which senders of datagrams without records were named in the log lately:
// at most once a minute per sender address (the port is left out, since some
// senders use a new one each time). Datagrams can come from anywhere, so it
// remembers a fixed number of addresses; while all of them were named within
// the minute, further new addresses are not named. Not thread-safe.
class IgnoredSenders {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kRemembered = 32;
  static constexpr auto kRepeat = std::chrono::minutes(1);

  // Whether to name sender ("address:port") now, and if so remembers it.
  bool ShouldLog(std::string_view sender, Clock::time_point now);

 private:
  struct Entry {
    std::string address;
    Clock::time_point at;
    bool used = false;
  };
  std::array<Entry, kRemembered> entries_;
};

// sender without its port: "127.0.0.1:50673" gives "127.0.0.1", and
// "[::1]:5000" gives "[::1]".
std::string_view SenderAddress(std::string_view sender);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_LISTENERS_VHG_CLIENTS_H_
