// What the clients send, turned into records: the part of a listener that
// knows every client's messages. Any listener reads any client's datagrams,
// since users point programs at the wrong port:
//   - ADIF text (WSJT-X's secondary server, JS8Call's N1MM broadcast, VarAC),
//     one or more records, each ended by "<eor>";
//   - WSJT-X's binary messages: "Logged ADIF" holds a record, the others none;
//     "QSO Logged", sent just before it, holds the text the ADIF lost;
//   - JS8Call's API JSON: "LOG.QSO" holds a record, the others none.
#ifndef TARNWICK_INTERNAL_VHG_LISTENERS_VHG_CLIENTS_H_
#define TARNWICK_INTERNAL_VHG_LISTENERS_VHG_CLIENTS_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/vhg_adi/vhg_adi_parser.h"
#include "internal/vhg_adi/vhg_qso.h"
#include "internal/vhg_wsjtx/vhg_wsjtx.h"

namespace tarnwick {

// What one datagram holds for the upload path.
struct DatagramRecords {
  // Each record's fields, repaired and without the message's header fields,
  // in the order the datagram holds them; records that are no QSO (IsQso)
  // included.
  std::vector<FieldMap> records;
  // The datagram is a client's message that holds no record (a heartbeat, a
  // status): dropped without a word. False, with no records, for a datagram
  // that holds no ADIF field at all, such as an empty one.
  bool known_message = false;
  // A malformed WSJT-X message (known, no records): why.
  std::string malformed;
  // A JS8Call "LOG.QSO" whose value holds no ADIF record (known, no records).
  bool log_qso_without_record = false;
  // A WSJT-X "QSO Logged" (known, no records): kept for the "Logged ADIF"
  // that follows it.
  std::optional<WsjtxQsoLogged> qso_logged;
};

// Reads datagram as any client may send it. JSON that is not whole is not
// read. A WSJT-X "Logged ADIF" whose record is the contact of logged (the
// same DX call and time on), when given, takes logged's text for each value
// that holds "?" and equals logged's text of the same field with every
// character outside Latin-1 written as "?" (two for one above U+FFFF).
DatagramRecords ReadDatagram(std::string_view datagram, const WsjtxQsoLogged* logged = nullptr);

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
  // When it does and notShown is given, *notShown gets how many times this
  // address was not named since it last was.
  bool ShouldLog(std::string_view sender, Clock::time_point now, uint64_t* notShown = nullptr);

 private:
  struct Entry {
    std::string address;
    Clock::time_point at;
    uint64_t notShown = 0;
    bool used = false;
  };
  std::array<Entry, kRemembered> entries_;
};

// A listener's reader at the door: what it keeps from one datagram to the
// next, and the lines it writes, one per sender address a minute for what
// the network can send without end. Not thread-safe: the listener reads one
// datagram at a time, in the order they came.
class DatagramReader {
 public:
  using Clock = std::chrono::steady_clock;
  // client names the listener ("WSJTX"), given to each QSO read.
  explicit DatagramReader(std::string_view client = {}) : client_(client) {}
  // The senders whose last "QSO Logged" is kept.
  static constexpr size_t kQsoLoggedSenders = 32;
  // How long a "QSO Logged" waits for its "Logged ADIF".
  static constexpr auto kQsoLoggedWait = std::chrono::seconds(10);

  // The QSOs that datagram, received from sender ("address:port") at now,
  // holds for upload, read by ReadDatagram with the sender's last "QSO
  // Logged" of the last kQsoLoggedWait. A record that is no QSO, a LOG.QSO
  // without a record and a malformed WSJT-X message are logged and dropped,
  // as is a datagram without a record that is no client's message.
  std::vector<Qso> Read(std::string_view datagram, std::string_view sender, Clock::time_point now);

 private:
  struct QsoLogged {
    std::string sender;
    Clock::time_point at;
    WsjtxQsoLogged qso;
  };
  void NotAQso(std::string_view label, std::string_view sender, std::string_view text,
               Clock::time_point now);

  std::string client_;
  IgnoredSenders ignored_;  // datagrams with no record
  IgnoredSenders dropped_;  // malformed WSJT-X messages
  IgnoredSenders notQso_;   // records that are no QSO
  std::array<std::optional<QsoLogged>, kQsoLoggedSenders> qsoLogged_;
};

// sender without its port: "127.0.0.1:50673" gives "127.0.0.1", and
// "[::1]:5000" gives "[::1]".
std::string_view SenderAddress(std::string_view sender);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_LISTENERS_VHG_CLIENTS_H_
