// Listeners: one per enabled client, each receiving that client's datagrams
// on its port and forwarding every record to Cloudlog.
//
// A started listener runs three threads: Start's receive loop, which keeps
// its socket bound from the begin line to the stop line and queues each
// batch of datagrams as it comes, doing nothing else; an upload thread,
// which runs the client's handler (parse, encode, upload over one
// kept-alive connection) on each in arrival order; and a spill thread. So a
// slow server never makes the listener miss a datagram. While the upload
// thread has nothing to do it waits on the socket too, and where the system
// wakes one waiter alone (Linux) a datagram that comes then wakes it and
// not the receive loop: it queues the datagram and uploads it itself, one
// wake-up for the record instead of two. The queue takes at most
// kMaxQueuedBytes of memory, every datagram's keep counted with its bytes,
// and at most kMaxQueuedDatagrams; past that each further batch goes to
// the spill thread, which writes its records to the unsent file, so a flood
// costs time, not memory, and nothing is dropped. Once one batch is
// spilled, the batches after it follow it to the file until the resend
// pass has delivered them; that pass is woken only once the queue before
// the spill has been uploaded. So the logbook gets the records in the
// order they came.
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

// The most memory a listener's queue for upload takes: the datagrams'
// bytes and each one's keep (DatagramBatch::Cost). Room for a burst of
// 100,000 ordinary records sent back to back, faster than any disk takes
// them, with what the uploads drain meanwhile.
inline constexpr size_t kMaxQueuedBytes = size_t{40} << 20;
// The most datagrams it holds, so that a flood of empty or tiny datagrams,
// whose keep outweighs their bytes, takes a few MiB, not the whole bound.
inline constexpr size_t kMaxQueuedDatagrams = 160'000;
// The most memory batches waiting for the spill thread take; while it is
// reached the receive thread waits for the disk.
inline constexpr size_t kMaxSpillBytes = size_t{1} << 20;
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
  // Asks for a log line per datagram received. BuildListener sets it true;
  // nothing reads it, since the receive loop logs only its begin and stop
  // lines and what it drops.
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
  // AskToStop, then joins runner, the thread running Start. The caller
  // started runner and keeps owning it; Stop only joins it.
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

  // True while records spilled to the unsent file wait behind records still
  // queued: a delivery then must not wake the resend pass, which would send
  // them ahead of the older ones. Safe from any thread.
  bool SpillWaiting();

  // The connection this listener uploads over (used by one thread at a time).
  HttpClient& http() { return http_; }

 private:
  // Steps of Start, on its thread.
  void ReceiveUntilStopped(UdpSocket* socket);
  // At a stop: what reached the socket before it is taken too.
  void DrainSocket(UdpSocket* socket);
  // Once the upload and spill threads have ended: what reached the socket
  // since goes to the unsent file, on the calling thread.
  void KeepLate(UdpSocket* socket);
  // Takes what the socket has queued into *batch and queues it, in the
  // order it came whichever thread takes it.
  UdpSocket::Result TakeAndQueue(UdpSocket* socket, DatagramBatch* batch, std::string* err)
      REQUIRES(receiveMu_);
  // Queues a copy of *received that holds just what it needs, or hands it
  // to the spill thread, and clears *received.
  void Enqueue(DatagramBatch* received);
  // At a stop: what is still queued goes to the unsent file, the spill
  // thread finishes, the upload in progress gets its grace.
  void FinishAtStop();

  // Uploads what is queued; while there is nothing, waits for work and,
  // where it can, for the socket's datagrams (see UdpSocket::ShareWith).
  void UploadLoop(UdpSocket* socket);
  // The idle upload thread's wait, at most timeoutMilliseconds (negative:
  // no end), without the queue's lock: for work, and for datagrams, which
  // it then takes and queues itself (a datagram that wakes it wakes no
  // other thread).
  void WaitForUploads(UdpSocket* socket, int64_t timeoutMilliseconds);
  void SpillLoop();
  // Once the queue before the spill is uploaded and what was spilled is
  // written, notes the resend pass that will deliver it and returns true:
  // the caller then wakes the resend pass.
  bool SpillWritten() REQUIRES(queueMu_);
  // Ends the spill once that pass, or a later one, delivered it all.
  void EndSpillIfDelivered() REQUIRES(queueMu_);
  // Tells of a dropped oversized datagram, at most once a minute per
  // sender address.
  void TellOversized(const DatagramSender& from);
  void Forward(std::string_view pkt_stg, std::string_view sender);
  // Writes the records the datagrams of batch from first on hold to the
  // unsent file in one append, on the calling thread, without uploading;
  // an oversized datagram is told as the upload thread tells it.
  void SaveBatch(const DatagramBatch& batch, size_t first);

  HttpClient http_;
  // Signalled by AskToStop; ends the receive wait and the pause between
  // bind attempts.
  WakeHandle wake_;
  // Signalled when the idle upload thread has work: a batch queued, the
  // stop, memory to give back.
  WakeHandle work_;
  // Held while datagrams are taken from the socket and queued, by the
  // receive loop or the idle upload thread; taken before queueMu_.
  Mutex receiveMu_;
  // The upload thread's own: the batch it takes datagrams into, and whether
  // its last take from the socket failed.
  DatagramBatch helperBatch_;
  bool helperFailed_ = false;
  DatagramReader reader_;  // used by the thread that runs the handlers
  Mutex oversizedMu_;
  IgnoredSenders oversized_ GUARDED_BY(oversizedMu_);  // senders of oversized datagrams
  Mutex queueMu_;
  std::condition_variable_any queueCv_;                   // the end of the upload in progress
  std::condition_variable_any spillWorkCv_;               // the spill thread's work
  std::condition_variable_any spillRoomCv_;               // room for the receive thread
  std::deque<DatagramBatch> queue_ GUARDED_BY(queueMu_);  // batches to handle
  size_t frontTaken_ GUARDED_BY(queueMu_) = 0;            // datagrams of the front batch taken
  size_t queuedCost_ GUARDED_BY(queueMu_) = 0;            // their memory added up
  size_t queuedDatagrams_ GUARDED_BY(queueMu_) = 0;       // and how many they hold
  bool uploadEnd_ GUARDED_BY(queueMu_) = false;           // the upload thread should end
  bool uploading_ GUARDED_BY(queueMu_) = false;           // a datagram is being handled
  bool uploaderWaits_ GUARDED_BY(queueMu_) = false;       // the upload thread waits for work
  std::deque<DatagramBatch> spill_ GUARDED_BY(queueMu_);  // batches for the unsent file
  size_t spillCost_ GUARDED_BY(queueMu_) = 0;
  bool spilling_ GUARDED_BY(queueMu_) = false;       // later batches follow to the file
  bool spillWriting_ GUARDED_BY(queueMu_) = false;   // a batch is being written
  bool spillEnd_ GUARDED_BY(queueMu_) = false;       // the spill thread should end
  bool spillUnmarked_ GUARDED_BY(queueMu_) = false;  // written since SpillWritten
  uint64_t spillPass_ GUARDED_BY(queueMu_) = 0;      // the pass that delivers it
  // Memory is given back again after a spill, while the resend pass
  // delivers it, this many more times, at kLateTrimEvery.
  int lateTrims_ GUARDED_BY(queueMu_) = 0;
  // What the queue has taken in since the memory was last given back to the
  // system; past kTrimAfterBytes the memory is given back once it drains.
  size_t costSinceTrim_ GUARDED_BY(queueMu_) = 0;
  bool trimDue_ GUARDED_BY(queueMu_) = false;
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
