// Listeners: one per enabled client, each receiving that client's datagrams
// on its port and forwarding every record to Cloudlog.
//
// A started listener runs two threads: Start's receive loop, which keeps its
// socket bound from the begin line to the stop line and queues each datagram
// as it comes, and an upload thread, which runs the client's handler (parse,
// encode, upload over one kept-alive connection) on each in arrival order. So
// a slow server never makes the listener miss a datagram. The queue holds at
// most kMaxQueuedBytes; past that the receive thread writes each further
// record to the unsent file itself, so a flood costs time, not memory, and
// nothing is dropped.
#ifndef TARNWICK_INTERNAL_VHG_LISTENERS_VHG_LISTENERS_H_
#define TARNWICK_INTERNAL_VHG_LISTENERS_VHG_LISTENERS_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "internal/vhg_config_manager/vhg_config_manager.h"
#include "internal/vhg_listeners/vhg_clients.h"
#include "internal/vhg_listeners/vhg_samples.h"
#include "internal/vhg_tcp/vhg_tcp.h"
#include "internal/vhg_thread/vhg_mutex.h"
#include "internal/vhg_udp/vhg_udp.h"
#include "internal/vhg_unsent/vhg_resend.h"
#include "internal/vhg_unsent/vhg_upload.h"

namespace tarnwick {

// The most datagram bytes a listener queues for upload.
inline constexpr size_t kMaxQueuedBytes = size_t{16} << 20;
// How long a stop lets a listener's upload in progress go on before it is
// abandoned (its record is then kept in the unsent file).
inline constexpr std::chrono::seconds kStopUploadGrace{5};
// The same when Windows ends the process about 5 s after the stop began
// (the console window closed): the record must reach the file before that.
inline constexpr std::chrono::seconds kHurriedStopUploadGrace{1};

// The settings one listener works with and its control flags. The settings
// are written before the listener's threads start and only read afterwards.
class Listeners {
 public:
  std::string Cloudlog_url;
  std::string Cloudlog_api_key;
  std::string Station_profile_id;
  int64_t Port = 0;
  // The multicast group the listener joins, its port then shared with other
  // programs; empty: the port is bound for this listener alone.
  std::string multicast_group;
  std::string client_name;  // "JS8CALL", "VARAC" or "WSJTX"
  // Part of the listener's record, set true by BuildListener; nothing reads
  // it, since the receive loop never asks for WaitOnUDP's extra lines.
  bool verbose = true;
  // False for the test commands' samples: such a record is never kept as
  // unsent, and is uploaded without the station's own fields, so that the
  // logbook files it under the station profile's callsign.
  bool keepUnsent = true;
  // Where records go, built once per start by whoever starts the listener.
  UploadTarget target;
  // Woken by each record delivered; owned by whoever starts the listener,
  // and outlives it. nullptr for none.
  Resender* resender = nullptr;
  std::atomic<bool> endFlag{false};    // set by the controller to end Start
  std::atomic<bool> threadFlag{true};  // cleared by Start when it has ended

  // The receive loop; runs on the listener's own thread until endFlag is set.
  // It sleeps on its socket and wake handle together, so it costs nothing
  // while no datagram comes. On the way out the records still queued go to
  // the unsent file first; the upload in progress then gets up to
  // kStopUploadGrace before it is abandoned, its record kept.
  void Start();
  // Sets endFlag, then wakes Start. Returns at once; a listener asked to
  // stop cannot be started again.
  void AskToStop();
  // AskToStop, then joins runner, the thread running Start.
  void Stop(std::thread* runner);

  // Client handlers: read the datagram (from sender, "address:port") as any
  // client may send it (DatagramReader), and upload each QSO it holds with
  // send2Cloudlog, in order, on the calling thread. A client's message that
  // holds no record is dropped silently; any other datagram without a record
  // is logged, "Ignored a datagram with no ADIF record from:" and sender, at
  // most once a minute per sender address, as are records that are no QSO
  // and malformed WSJT-X messages.
  void Js8call(std::string_view pkt_stg, std::string_view sender = {});
  void VARAC(std::string_view pkt_stg, std::string_view sender = {});
  void WSJTX(std::string_view pkt_stg, std::string_view sender = {});

  // The connection this listener uploads over (used by one thread at a time).
  HttpClient& http() { return http_; }

 private:
  // One received datagram and who sent it.
  struct Datagram {
    std::string bytes;
    std::string sender;
  };

  void UploadLoop();
  void Forward(std::string_view pkt_stg, std::string_view sender);
  // Writes the record(s) a datagram holds to the unsent file, on the calling
  // thread, without uploading.
  void SaveDatagram(std::string_view datagram);

  HttpClient http_;
  // Signalled by AskToStop; ends the receive wait and the pause between
  // bind attempts.
  WakeHandle wake_;
  DatagramReader reader_;  // used by the thread that runs the handlers
  Mutex queueMu_;
  std::condition_variable_any queueCv_;
  std::deque<Datagram> queue_ GUARDED_BY(queueMu_);  // datagrams to handle
  size_t queuedBytes_ GUARDED_BY(queueMu_) = 0;      // their bytes added up
  bool uploadEnd_ GUARDED_BY(queueMu_) = false;      // the upload thread should end
  bool uploading_ GUARDED_BY(queueMu_) = false;      // a datagram is being handled
};

// Fills *cp from the configuration (read afresh) for client mode. Returns
// false, silently, when the file cannot be opened, the API key is empty or
// the client's port is 0.
bool BuildListener(const std::string& mode, Listeners* cp);
// The same from settings already read, so that a run reads the file once.
bool BuildListener(const vhg_config_manager& cd, const std::string& mode, Listeners* cp);

// The listener's call into the outbox: uploads the record to cp.target and,
// when it is not delivered, keeps it in the unsent file (unless cp.keepUnsent
// is false); a delivered record wakes cp.resender. Returns true when the
// logbook has the record.
bool send2Cloudlog(Listeners& cp, const std::string& pkt_stg);

// Pushes the client's built-in sample record through its handler on the
// calling thread, uploaded without its station_callsign, operator and
// my_gridsquare fields and never kept as unsent; does nothing when the
// client is not configured.
void TestListener(const std::string& mode);

// How the listeners serve one client: the row of the settings' client table
// (vhg_client_table.h) with the same name gives its port; this row gives
// the handler the upload loop calls and the sample the menu's test command
// pushes through it. A further client is one more row here and there.
struct Client {
  const char* name;  // client_name: "JS8CALL", "VARAC", "WSJTX"
  void (Listeners::*handler)(std::string_view pkt_stg, std::string_view sender);
  const char* sample;        // the record its test command sends
  const char* test_command;  // the menu's command for that test ("TJ")
};

// Every client's handler row.
std::span<const Client> Clients();

// The row named name, or nullptr.
const Client* FindClient(std::string_view name);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_LISTENERS_VHG_LISTENERS_H_
