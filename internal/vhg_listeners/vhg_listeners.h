// Listeners: one per enabled client, each receiving that client's datagrams
// on its port and forwarding every QSO to Cloudlog.
//
// A started listener runs three threads. Start's receive loop keeps its
// socket bound from the begin line to the stop line and hands each batch of
// datagrams to the door as it comes, doing nothing else, so a slow server or
// a burst never makes it miss a datagram. The door thread reads each
// datagram once, in the order they came, with the client's reader, into
// QSOs, and queues them. The upload thread uploads each queued QSO over one
// kept-alive connection, in arrival order. While the upload thread has
// nothing to do it waits on the socket too, and where the system wakes one
// waiter alone (Linux) a datagram that comes then wakes it and not the
// receive loop: with nothing handed off before it, it reads the datagram
// itself and uploads its QSO, one wake-up for the record instead of three.
// The queues of all listeners take at most kMaxQueuedBytes of memory
// together, every QSO counted with its keep (Qso::Cost), and at most
// kMaxQueuedQsos; past that the door
// writes each further batch to the unsent file, so a flood costs time, not
// memory, and nothing is dropped. Once one batch is spilled, the batches
// after it follow it to the file until the resend pass has delivered them;
// that pass is woken only once the queue before the spill has been
// uploaded. So the logbook gets the QSOs in the order they came.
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
#include <vector>

#include "internal/vhg_adi/vhg_qso.h"
#include "internal/vhg_config_manager/vhg_config_manager.h"
#include "internal/vhg_listeners/vhg_clients.h"
#include "internal/vhg_listeners/vhg_samples.h"
#include "internal/vhg_tcp/vhg_tcp.h"
#include "internal/vhg_thread/vhg_mutex.h"
#include "internal/vhg_udp/vhg_udp.h"
#include "internal/vhg_unsent/vhg_outbox.h"
#include "internal/vhg_unsent/vhg_resend.h"
#include "internal/vhg_unsent/vhg_upload.h"

namespace tarnwick {

// The most memory the queues for upload of all listeners take together: the
// QSOs with their keep (Qso::Cost). One bound for the process, not one for
// each listener, so three flooded listeners take no more than one.
inline constexpr size_t kMaxQueuedBytes = size_t{24} << 20;
// The most QSOs they hold, so that a flood of tiny records, whose keep
// outweighs their bytes, takes a few MiB, not the whole bound.
inline constexpr size_t kMaxQueuedQsos = 100'000;
// The most memory the datagrams handed to the listeners' doors take
// together, each counted with its keep (DatagramBatch::Cost): room for a
// burst of 100,000 ordinary records sent back to back, faster than the
// door reads them. While it is reached a receive thread with datagrams of
// its own still at its door waits for it.
inline constexpr size_t kMaxHandOffBytes = size_t{32} << 20;
// How long a stop lets a listener's upload in progress wait for its answer
// before it is abandoned (its QSO then stays in the journal), a small part
// of the second a stop may take.
inline constexpr std::chrono::milliseconds kStopUploadGrace{250};

// QSOs read from one batch of datagrams, and the memory they take.
struct QsoBatch {
  std::vector<Qso> qsos;
  size_t cost = 0;
};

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
  // False for the test commands' samples (TestListener): such a record is
  // never kept as unsent.
  bool keepUnsent = true;
  // Where records go, built once per start by whoever starts the listener.
  UploadTarget target;
  // Woken by each record delivered; owned by whoever starts the listener,
  // and outlives it. nullptr for none.
  Resender* resender = nullptr;
  std::atomic<bool> endFlag{false};  // set by the controller to end Start

  // The receive loop; runs on the listener's own thread until endFlag is set.
  // It sleeps on its socket and wake handle together, so it costs nothing
  // while no datagram comes. On the way out what was handed to the door is
  // read, and the upload in progress is abandoned unless its answer comes
  // within kStopUploadGrace: its QSO and those still
  // queued stay in the journal (Journal::KeepAtStop), where they already
  // are.
  void Start();
  // Sets endFlag, then wakes Start. Returns at once; a listener asked to
  // stop cannot be started again.
  void AskToStop();
  // AskToStop, then joins runner, the thread running Start. The caller
  // started runner and keeps owning it; Stop only joins it.
  void Stop(std::thread* runner);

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
  // Once the upload thread has ended: what reached the socket since is read
  // and kept in the journal, on the calling thread.
  void KeepLate(UdpSocket* socket);
  // Takes what the socket has queued into *batch and hands a copy that
  // holds just what it needs to the door, in the order it came whichever
  // thread takes it; clears *batch, keeping its buffers unless they grew
  // large.
  UdpSocket::Result TakeAndHandOff(UdpSocket* socket, DatagramBatch* batch, std::string* err)
      REQUIRES(receiveMu_);
  // The door thread: reads each batch handed off, in order, and queues its
  // QSOs, until the door is closed and everything handed off is read.
  void DoorLoop();
  // Closes the door: the door thread ends once it has read what was handed
  // off, and the idle upload thread takes nothing more from the socket.
  void CloseDoor();
  // The QSOs of the datagrams in batch, each read once by the client's
  // reader; an oversized datagram is told, at most once a minute per sender
  // address.
  QsoBatch ReadAtDoor(const DatagramBatch& batch) REQUIRES(doorMu_);
  // Appends batch to the journal, then queues it, or writes it to the
  // unsent file past the queue's bound (Spill), on the calling thread.
  // Called by whoever holds the door.
  void Admit(QsoBatch batch);
  // Queues *batch, moving from it, unless it goes to the file: then marks
  // the spill begun and returns false, for the caller to write it (Spill).
  bool TryQueue(QsoBatch* batch);
  void Spill(const QsoBatch& batch);
  // At a stop, once the door is closed: ends the upload thread, abandoning
  // the upload in progress after kStopUploadGrace, and returns what is still queued (the QSOs of
  // its front batch from *firstLeft on).
  std::deque<QsoBatch> EndUploads(size_t* firstLeft);

  // Uploads what is queued, one QSO at a time.
  void UploadLoop(UdpSocket* socket);
  // Takes the next QSO to upload into *qso; while there is none, waits for
  // work and, where it can, for the socket's datagrams (see
  // UdpSocket::ShareWith). False at the stop.
  bool TakeNext(UdpSocket* socket, Qso* qso);
  // After each upload: a stop may wait for it, and a spill written meanwhile
  // wakes the resend pass once the queue before it is uploaded.
  void UploadEnded();
  // The idle upload thread's wait, at most timeoutMilliseconds (negative:
  // no end), without the queue's lock: for work, and for datagrams, which
  // it then takes and reads itself when nothing was handed off before them
  // (a datagram that wakes it wakes no other thread), or hands off.
  void WaitForUploads(UdpSocket* socket, int64_t timeoutMilliseconds);
  // Once the queue before the spill is uploaded and what was spilled is
  // written, notes the resend pass that will deliver it and returns true:
  // the caller then wakes the resend pass.
  bool SpillWritten() REQUIRES(queueMu_);
  // Ends the spill once that pass, or a later one, delivered it all.
  void EndSpillIfDelivered() REQUIRES(queueMu_);

  HttpClient http_;
  // Signalled by AskToStop; ends the receive wait and the pause between
  // bind attempts.
  WakeHandle wake_;
  // Signalled when the idle upload thread has work: a batch queued, the
  // stop, memory to give back.
  WakeHandle work_;
  // Held while datagrams are taken from the socket and handed off, by the
  // receive loop or the idle upload thread; taken before doorMu_ and
  // queueMu_.
  Mutex receiveMu_;
  // The upload thread's own: the batch it takes datagrams into, and whether
  // its last take from the socket failed.
  DatagramBatch helperBatch_;
  bool helperFailed_ = false;
  // Held by whoever holds the door (doorBusy_) while it reads; taken before
  // queueMu_.
  Mutex doorMu_;
  // The client's reader, which reads each datagram once, in the order they
  // came, whichever thread holds the door.
  DatagramReader reader_ GUARDED_BY(doorMu_);
  IgnoredSenders oversized_ GUARDED_BY(doorMu_);  // senders of oversized datagrams
  Mutex queueMu_;
  std::condition_variable_any uploadEndedCv_;               // the upload in progress ended
  std::condition_variable_any doorCv_;                      // the door thread's work
  std::condition_variable_any handoffRoomCv_;               // room for the receive thread
  std::deque<DatagramBatch> handoff_ GUARDED_BY(queueMu_);  // datagrams for the door
  // A thread holds the door: the door thread, or the idle upload thread
  // reading what woke it. Datagrams handed off wait for it.
  bool doorBusy_ GUARDED_BY(queueMu_) = false;
  bool doorEnd_ GUARDED_BY(queueMu_) = false;        // the door is closed
  std::deque<QsoBatch> queue_ GUARDED_BY(queueMu_);  // batches to upload
  size_t frontTaken_ GUARDED_BY(queueMu_) = 0;       // QSOs of the front batch taken
  size_t queuedCost_ GUARDED_BY(queueMu_) = 0;       // their memory added up
  size_t queuedQsos_ GUARDED_BY(queueMu_) = 0;       // and how many they hold
  bool uploadEnd_ GUARDED_BY(queueMu_) = false;      // the upload thread should end
  bool uploading_ GUARDED_BY(queueMu_) = false;      // a QSO is being uploaded
  bool uploaderWaits_ GUARDED_BY(queueMu_) = false;  // the upload thread waits for work
  bool spilling_ GUARDED_BY(queueMu_) = false;       // later batches follow to the file
  bool spillWriting_ GUARDED_BY(queueMu_) = false;   // a batch is being written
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

// The listener's call into the outbox: uploads qso to cp.target and, when
// it is not delivered, keeps it in the unsent file (unless cp.keepUnsent is
// false); a delivered QSO wakes cp.resender.
Delivery send2Cloudlog(Listeners& cp, const Qso& qso);

// Reads the client's built-in sample record and uploads it on the calling
// thread, without its station_callsign, operator and my_gridsquare fields,
// so that the logbook files it under the station profile's callsign, and
// never kept as unsent; does nothing when the client is not configured.
void TestListener(const std::string& mode);

// How the listeners serve one client: the row of the settings' client table
// (vhg_client_table.h) with the same name gives its port; this row gives
// the sample the menu's test command reads and uploads. Every listener reads
// every client's messages (DatagramReader), so a further client is one more
// row here and there, and its messages in the reader.
struct Client {
  const char* name;          // client_name: "JS8CALL", "VARAC", "WSJTX"
  const char* sample;        // the record its test command sends
  const char* test_command;  // the menu's command for that test ("TJ")
};

// Every client's row.
std::span<const Client> Clients();

// The row named name, or nullptr.
const Client* FindClient(std::string_view name);

}  // namespace tarnwick

#endif  // TARNWICK_INTERNAL_VHG_LISTENERS_VHG_LISTENERS_H_
