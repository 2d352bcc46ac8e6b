#include "internal/vhg_listeners/vhg_listeners.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "internal/vhg_adi/vhg_adi_parser.h"
#include "internal/vhg_config_manager/vhg_config_manager.h"
#include "internal/vhg_console/vhg_console.h"
#include "internal/vhg_logger/vhg_logger.h"
#include "internal/vhg_udp/vhg_udp.h"
#include "internal/vhg_unsent/vhg_journal.h"
#include "internal/vhg_unsent/vhg_outbox.h"
#include "internal/vhg_unsent/vhg_unsent.h"
#include "internal/vhg_utf8/vhg_utf8.h"

namespace tarnwick {
namespace {

// The resend pass this listener wakes; none for a test command's listener,
// whose records never spill.
void WakeResender(Resender* resender) {
  if (resender != nullptr) resender->Wake();
}
uint64_t PassesBegun(const Resender* resender) {
  return resender == nullptr ? 0 : resender->PassesBegun();
}
uint64_t LastClearPass(const Resender* resender) {
  return resender == nullptr ? UINT64_MAX : resender->LastClearPass();
}

// The pause after a failed bind or receive, cut short by a stop request.
constexpr int64_t kWindowMilliseconds = 250;
// At a stop, datagrams already in the socket's queue are still taken, up to
// this many batches, so a sender that never pauses cannot hold the stop up.
constexpr int kDrainBatches = 4096;
// A bind failure that persists is logged again at most this often.
constexpr auto kBindFailureRepeat = std::chrono::seconds(60);
// A queue that took in this much, however quickly it was uploaded, gives
// the memory back to the system once it has drained: a burst's records and
// lines leave freed memory behind even when the queue never grew long.
constexpr size_t kTrimAfterBytes = size_t{1} << 20;
// After a spill, memory is given back again this often until the resend
// pass has delivered it, at most kLateTrims times.
constexpr auto kLateTrimEvery = std::chrono::seconds(10);
constexpr int kLateTrims = 6;
// What the records of every listener take, added up, against the process's
// bounds; each listener also counts its own, to give them back.
class SharedBound {
 public:
  // Takes amount unless that would pass bound.
  bool TryTake(size_t amount, size_t bound) {
    size_t now = used_.load();
    do {
      if (now + amount > bound) return false;
    } while (!used_.compare_exchange_weak(now, now + amount));
    return true;
  }
  void Take(size_t amount) { used_ += amount; }
  void Give(size_t amount) { used_ -= amount; }

 private:
  std::atomic<size_t> used_{0};
};
SharedBound handedOffBytes;
SharedBound queuedBytes;
SharedBound queuedQsos;

// Takes room for a batch of cost bytes holding count QSOs in the queues'
// shared bounds, both or neither.
bool TryTakeQueueRoom(size_t cost, size_t count) {
  if (!queuedBytes.TryTake(cost, kMaxQueuedBytes)) return false;
  if (queuedQsos.TryTake(count, kMaxQueuedQsos)) return true;
  queuedBytes.Give(cost);
  return false;
}
void GiveQueueRoom(size_t cost, size_t count) {
  queuedBytes.Give(cost);
  queuedQsos.Give(count);
}

// A receive thread waiting for room at the door looks at the stop this often.
constexpr auto kHandOffRoomRecheck = std::chrono::milliseconds(100);
// The receive thread's own batch keeps its buffers between batches, unless
// a burst of large datagrams grew them past this.
constexpr size_t kKeptBatchBytes = size_t{256} << 10;

// The station's own fields, left out of a test command's sample: the
// logbook then files it under the station profile's own callsign.
constexpr std::string_view kStationFields[] = {"station_callsign", "operator", "my_gridsquare"};

// fields without the station's own, whatever their case.
FieldMap WithoutStationFields(const FieldMap& fields) {
  FieldMap kept;
  for (const auto& [name, value] : fields) {
    bool station = false;
    for (std::string_view field : kStationFields) {
      station = station || AsciiEqualNoCase(name, field);
    }
    if (!station) kept.Set(name, value);
  }
  return kept;
}

// Binds the listener's port (shared, joining multicastGroup, when that is
// set), retrying once per window while endFlag stays false. Returns false
// when asked to stop first.
bool BindUntilStopped(UdpSocket* socket, int64_t port, const std::string& multicastGroup,
                      const std::atomic<bool>& endFlag, const WakeHandle& wake) {
  std::string err;
  std::string lastLogged;
  auto lastLoggedAt = std::chrono::steady_clock::time_point::min();
  while (!endFlag) {
    if (socket->Bind(port, multicastGroup, &err)) {
      if (!err.empty()) vhg_logger::Get().Log(err, "");  // joined on one interface only
      return true;
    }
    auto now = std::chrono::steady_clock::now();
    if (err != lastLogged || now - lastLoggedAt >= kBindFailureRepeat) {
      vhg_logger::Get().Log(err, "");
      lastLogged = err;
      lastLoggedAt = now;
    }
    wake.Wait(kWindowMilliseconds);
  }
  return false;
}

// Hands the memory freed by a drained queue back to the system: the
// allocator keeps freed memory for reuse otherwise, and a burst would cost
// its peak for good.
void GiveMemoryBack() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// The allocator raises its thresholds each time a large block is freed,
// and then keeps up to twice that block's size free at the top of each
// thread's heap for good, where malloc_trim does not reach. Held at the
// allocator's own starting values, the heaps shrink back after a burst.
void HoldAllocatorThresholds() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    constexpr int kThresholdBytes = 128 << 10;
    mallopt(M_MMAP_THRESHOLD, kThresholdBytes);
    mallopt(M_TRIM_THRESHOLD, kThresholdBytes);
  });
#endif
}

}  // namespace

const char js8call_sample[] =
    "<call:5>ZZ0ZZ <gridsquare:0> <mode:4>MFSK <submode:3>JS8 <rst_sent:3>556 <rst_rcvd:3>556 "
    "<qso_date:8>20250416 <time_on:6>211335 <qso_date_off:8>20250416 <time_off:6>211335 "
    "<band:3>20m <freq:9>14.106279 <station_callsign:5>QQ0QQ <my_gridsquare:6>CN85SL "
    "<operator:5>QQ0QQ <eor>";
const char VARAC_sample[] =
    "<command:3>Log<parameters:245><CALL:5>zz0zz <MODE:7>DYNAMIC <SUBMODE:7>VARA HF "
    "<RST_SENT:3>+01 <RST_RCVD:3>+02 <QSO_DATE:8>20250416 <TIME_ON:6>215130 "
    "<QSO_DATE_OFF:8>20250416 <TIME_OFF:6>215131 <BAND:3>20m <STATION_CALLSIGN:5>QQ0QQ "
    "<TX_PWR:0> <COMMENT:14>QSO with VARAC <EOR>";
const char WSJTX_sample[] =
    "<call:5>zz0zz <gridsquare:4>EM54 <mode:3>FT8 <rst_sent:0> <rst_rcvd:0> "
    "<qso_date:8>20250417 <time_on:6>043403 <qso_date_off:8>20250417 <time_off:6>043459 "
    "<band:3>20m <freq:9>14.075307 <station_callsign:5>QQ0QQ <my_gridsquare:6>CN85SL "
    "<tx_pwr:2>50 <comment:3>FT8 <operator:5>QQ0QQ <eor>";

namespace {

const Client kClients[] = {
    {"JS8CALL", js8call_sample, "TJ"},
    {"VARAC", VARAC_sample, "TV"},
    {"WSJTX", WSJTX_sample, "TW"},
};

}  // namespace

std::span<const Client> Clients() { return kClients; }

const Client* FindClient(std::string_view name) {
  for (const Client& client : kClients) {
    if (name == client.name) return &client;
  }
  return nullptr;
}

bool BuildListener(const std::string& mode, Listeners* cp) {
  vhg_config_manager cd;
  GetConfig(&cd);  // a file that cannot be opened leaves cd empty
  return BuildListener(cd, mode, cp);
}

bool BuildListener(const vhg_config_manager& cd, const std::string& mode, Listeners* cp) {
  cp->Cloudlog_url = cd.Cloudlog_url;
  cp->Cloudlog_api_key = cd.Cloudlog_api_key;
  cp->Station_profile_id = cd.Station_profile_id;
  cp->Port = 0;
  cp->multicast_group.clear();
  cp->client_name.clear();
  cp->keepUnsent = true;
  cp->endFlag = false;
  if (cd.Cloudlog_api_key.empty()) return false;

  const int64_t port = FindClient(mode) != nullptr ? cd.PortOf(mode) : 0;
  if (port == 0) return false;
  cp->Port = port;
  cp->multicast_group = cd.MulticastOf(mode);
  cp->client_name = mode;
  return true;
}

void Listeners::Start() {
  HoldAllocatorThresholds();
  const std::string portstg = std::to_string(Port);
  UdpSocket socket;
  if (BindUntilStopped(&socket, Port, multicast_group, endFlag, wake_)) {
    vhg_logger::Get().Log("***** Begin listener on port:", portstg);
    {
      MutexLock reading(doorMu_);
      reader_ = DatagramReader(client_name);
    }
    {
      MutexLock lock(queueMu_);
      uploadEnd_ = false;
      doorEnd_ = false;
    }
    // Where the system cannot share the socket's wait, the upload thread
    // waits for work alone.
    (void)socket.ShareWith(wake_, work_);
    std::thread uploader([this, &socket] { UploadLoop(&socket); });
    std::thread door([this] { DoorLoop(); });
    ReceiveUntilStopped(&socket);
    DrainSocket(&socket);
    // Everything handed to the door is read before the queue is kept.
    CloseDoor();
    door.join();
    size_t firstLeft = 0;
    std::deque<QsoBatch> left = EndUploads(&firstLeft);
    // The abandoned upload's QSO is kept first: it came before the queue.
    uploader.join();
    for (const QsoBatch& batch : left) {
      Journal::Get().KeepAtStop(std::span(batch.qsos).subspan(firstLeft));
      firstLeft = 0;
    }
    // What reached the socket meanwhile is kept too.
    KeepLate(&socket);
    socket.Close();
    // Only a listener that began says it stopped.
    vhg_logger::Get().Log("***** Listener stopped on port:", portstg);
  }
}

void Listeners::ReceiveUntilStopped(UdpSocket* socket) {
  // This thread only receives and hands off; the reading happens at the
  // door and the uploads on the upload thread, so the socket's queue
  // empties as fast as it fills.
  DatagramBatch batch;
  std::string err;
  while (!endFlag) {
    UdpSocket::Result result = UdpSocket::Result::kError;
    {
      MutexLock lock(receiveMu_);
      result = TakeAndHandOff(socket, &batch, &err);
    }
    if (result == UdpSocket::Result::kReceived) continue;
    if (result == UdpSocket::Result::kTimeout) result = socket->Wait(wake_, &err);
    if (result == UdpSocket::Result::kError) {
      vhg_logger::Get().Log(err, "");
      // Whatever went wrong, do not spin on it: wait out the window.
      wake_.Wait(kWindowMilliseconds);
    }
  }
}

void Listeners::DrainSocket(UdpSocket* socket) {
  // It then goes the way of every record still queued. At most
  // kDrainBatches, so a sender that never pauses cannot hold the stop up.
  DatagramBatch batch;
  std::string err;
  MutexLock lock(receiveMu_);
  for (int i = 0; i < kDrainBatches; ++i) {
    if (TakeAndHandOff(socket, &batch, &err) != UdpSocket::Result::kReceived) break;
  }
}

void Listeners::KeepLate(UdpSocket* socket) {
  DatagramBatch batch;
  std::string err;
  MutexLock reading(doorMu_);
  for (int i = 0; i < kDrainBatches; ++i) {
    const UdpSocket::Result taken = socket->TakeBatch(&batch, &err);
    // Datagrams taken before a failure are kept all the same.
    const QsoBatch read = ReadAtDoor(batch);
    Journal::Get().Append(read.qsos);
    Journal::Get().KeepAtStop(read.qsos);
    batch.clear();
    if (taken != UdpSocket::Result::kReceived) break;
  }
}

UdpSocket::Result Listeners::TakeAndHandOff(UdpSocket* socket, DatagramBatch* batch,
                                            std::string* err) {
  const UdpSocket::Result result = socket->TakeBatch(batch, err);
  // Datagrams taken before a failure are handed on all the same.
  if (batch->empty()) return result;
  DatagramBatch copy = *batch;
  if (batch->Cost() > kKeptBatchBytes) {
    *batch = DatagramBatch();
  } else {
    batch->clear();
  }
  const size_t cost = copy.Cost();
  {
    MutexLock lock(queueMu_);
    // The door reads far faster than any sender fills it; it waits only
    // while the door writes a spill to a slow disk. A stop waits for no
    // room: what is taken then is handed off past the bound.
    // With nothing of its own at the door it never waits: each listener
    // goes on, whatever the others hold.
    bool taken = false;
    while (!handoff_.empty() && !endFlag) {
      taken = handedOffBytes.TryTake(cost, kMaxHandOffBytes);
      if (taken) break;
      handoffRoomCv_.wait_for(lock, kHandOffRoomRecheck);
    }
    if (!taken) handedOffBytes.Take(cost);
    handoff_.push_back(std::move(copy));
  }
  doorCv_.notify_one();
  return result;
}

void Listeners::DoorLoop() {
  // The receive loop goes first: a datagram it misses is lost, one the door
  // reads later is not.
  LowerThreadPriority();
  MutexLock lock(queueMu_);
  for (;;) {
    while (doorBusy_ || (handoff_.empty() && !doorEnd_)) doorCv_.wait(lock);
    if (handoff_.empty()) return;  // closed, with everything read
    DatagramBatch batch = std::move(handoff_.front());
    handoff_.pop_front();
    handedOffBytes.Give(batch.Cost());
    doorBusy_ = true;
    lock.unlock();
    handoffRoomCv_.notify_one();
    {
      MutexLock reading(doorMu_);
      Admit(ReadAtDoor(batch));
    }
    lock.lock();
    doorBusy_ = false;
  }
}

void Listeners::CloseDoor() {
  {
    // The idle upload thread takes nothing from the socket once the door is
    // closed: what it took before is handed off or read already.
    MutexLock taking(receiveMu_);
    MutexLock lock(queueMu_);
    doorEnd_ = true;
  }
  doorCv_.notify_all();
}

QsoBatch Listeners::ReadAtDoor(const DatagramBatch& batch) {
  QsoBatch read;
  const auto now = DatagramReader::Clock::now();
  for (size_t i = 0; i < batch.size(); ++i) {
    const std::string sender = batch.sender(i);
    if (batch.oversized(i)) {
      if (oversized_.ShouldLog(sender, now)) vhg_logger::Get().Log(kOversizedLine, sender);
      continue;
    }
    for (Qso& qso : reader_.Read(batch.bytes(i), sender, now)) {
      read.cost += qso.Cost();
      read.qsos.push_back(std::move(qso));
    }
  }
  return read;
}

void Listeners::Admit(QsoBatch batch) {
  if (batch.qsos.empty()) return;
  // On disk before anything else: a crash from here on loses none of them.
  Journal::Get().Append(batch.qsos);
  if (!TryQueue(&batch)) Spill(batch);
}

bool Listeners::TryQueue(QsoBatch* batch) {
  const size_t cost = batch->cost;
  bool wakeUploader = false;
  {
    MutexLock lock(queueMu_);
    EndSpillIfDelivered();
    if (spilling_ || !TryTakeQueueRoom(cost, batch->qsos.size())) {
      // Past the bound, and after a spilled batch until it is written and
      // the queue before it uploaded: to the unsent file, in order.
      spilling_ = true;
      spillWriting_ = true;
      return false;
    }
    // The upload thread looks at the queue again after each QSO.
    wakeUploader = uploaderWaits_;
    queuedCost_ += cost;
    queuedQsos_ += batch->qsos.size();
    costSinceTrim_ += cost;
    trimDue_ = trimDue_ || costSinceTrim_ > kTrimAfterBytes;
    queue_.push_back(std::move(*batch));
  }
  if (wakeUploader) work_.Signal();
  return true;
}

void Listeners::Spill(const QsoBatch& batch) {
  SaveUnsentRecords(batch.qsos);
  Journal::Get().Settle(batch.qsos.size());
  bool resend = false;
  {
    MutexLock lock(queueMu_);
    spillWriting_ = false;
    spillUnmarked_ = true;
    resend = SpillWritten();
  }
  if (resend) WakeResender(resender);
}

std::deque<QsoBatch> Listeners::EndUploads(size_t* firstLeft) {
  // No new upload starts, and the one in progress gets a moment for its
  // answer before it is abandoned: its QSO, like every one still queued, is
  // in the journal already.
  std::deque<QsoBatch> left;
  MutexLock lock(queueMu_);
  uploadEnd_ = true;
  left.swap(queue_);
  *firstLeft = frontTaken_;
  frontTaken_ = 0;
  GiveQueueRoom(queuedCost_, queuedQsos_);
  queuedCost_ = 0;
  queuedQsos_ = 0;
  work_.Signal();
  const auto deadline = std::chrono::steady_clock::now() + kStopUploadGrace;
  while (uploading_ && uploadEndedCv_.wait_until(lock, deadline) != std::cv_status::timeout) {
  }
  // If the server stored it after all, the later duplicate is harmless.
  if (uploading_) http_.Abandon();
  return left;
}

void Listeners::WaitForUploads(UdpSocket* socket, int64_t timeoutMilliseconds) {
  // After a failed take the socket is left to the receive loop for a
  // window, so that a failure that persists cannot keep this thread
  // spinning.
  const bool watch = !helperFailed_;
  const int64_t wait = watch ? timeoutMilliseconds : kWindowMilliseconds;
  const UdpSocket::Result waited = socket->WaitAsHelper(work_, wait, watch);
  // Whatever was signalled the caller looks at, under the lock.
  work_.Reset();
  helperFailed_ = false;
  if (waited != UdpSocket::Result::kReceived) return;
  // The datagram that woke this thread woke it alone: it takes it, after
  // the receive loop if that is taking from the socket at the same moment.
  MutexLock taking(receiveMu_);
  bool readHere = false;
  {
    MutexLock lock(queueMu_);
    uploaderWaits_ = false;  // what this thread queues needs no signal
    // Once the door is closed, what is left in the socket stays there.
    if (doorEnd_) return;
    // With nothing handed off before it, the datagram is read here: one
    // thread woken for it, not three.
    readHere = handoff_.empty() && !doorBusy_;
    doorBusy_ = readHere;
  }
  std::string err;
  if (!readHere) {
    helperFailed_ = TakeAndHandOff(socket, &helperBatch_, &err) == UdpSocket::Result::kError;
    return;
  }
  helperFailed_ = socket->TakeBatch(&helperBatch_, &err) == UdpSocket::Result::kError;
  {
    MutexLock reading(doorMu_);
    Admit(ReadAtDoor(helperBatch_));
  }
  if (helperBatch_.Cost() > kKeptBatchBytes) {
    helperBatch_ = DatagramBatch();
  } else {
    helperBatch_.clear();
  }
  MutexLock lock(queueMu_);
  doorBusy_ = false;
  if (!handoff_.empty()) doorCv_.notify_one();
}

void Listeners::UploadLoop(UdpSocket* socket) {
  // Uploads can wait; a datagram the receive loop misses is lost.
  LowerThreadPriority();
  Qso qso;
  while (TakeNext(socket, &qso)) {
    // Delivered, or kept in the unsent file: either way it leaves the
    // journal. Abandoned at a stop, it stays there.
    if (send2Cloudlog(*this, qso) == Delivery::kAbandoned) {
      Journal::Get().KeepAtStop(std::span(&qso, 1));
    } else {
      Journal::Get().Settle(1);
    }
    UploadEnded();
  }
}

bool Listeners::TakeNext(UdpSocket* socket, Qso* qso) {
  MutexLock lock(queueMu_);
  while (!uploadEnd_ && queue_.empty()) {
    if (trimDue_ && !spillWriting_) {
      trimDue_ = false;
      costSinceTrim_ = 0;
      lock.unlock();
      GiveMemoryBack();
      lock.lock();
      continue;
    }
    // The resend pass delivering a spill takes memory of its own: it is
    // given back again every kLateTrimEvery while lateTrims_ lasts.
    const auto at = std::chrono::steady_clock::now() + kLateTrimEvery;
    const int64_t wait = lateTrims_ == 0 ? -1 : std::chrono::milliseconds(kLateTrimEvery).count();
    uploaderWaits_ = true;
    lock.unlock();
    WaitForUploads(socket, wait);
    lock.lock();
    uploaderWaits_ = false;
    if (lateTrims_ > 0 && std::chrono::steady_clock::now() >= at) {
      lateTrims_ = LastClearPass(resender) >= spillPass_ ? 0 : lateTrims_ - 1;
      trimDue_ = true;
    }
  }
  // Once a stop has begun no new upload starts: what is queued goes to the
  // unsent file.
  if (uploadEnd_ || endFlag) return false;
  // One QSO at a time from the front batch: the lock is taken without a
  // wait, and a stop finds the rest still queued.
  QsoBatch& front = queue_.front();
  *qso = std::move(front.qsos[frontTaken_++]);
  if (frontTaken_ == front.qsos.size()) {
    queuedCost_ -= front.cost;
    queuedQsos_ -= front.qsos.size();
    GiveQueueRoom(front.cost, front.qsos.size());
    queue_.pop_front();
    frontTaken_ = 0;
  }
  uploading_ = true;
  return true;
}

void Listeners::UploadEnded() {
  bool resend = false;
  {
    MutexLock lock(queueMu_);
    uploading_ = false;
    resend = queue_.empty() && spilling_ && SpillWritten();
    // Only a stop waits for the upload in progress.
    if (uploadEnd_) uploadEndedCv_.notify_all();
  }
  if (resend) WakeResender(resender);
}

bool Listeners::SpillWritten() {
  if (!spillUnmarked_ || uploadEnd_ || !queue_.empty() || uploading_ || spillWriting_) {
    return false;
  }
  spillUnmarked_ = false;
  // The next pass to begin reads the file with all of it.
  spillPass_ = PassesBegun(resender) + 1;
  lateTrims_ = kLateTrims;
  // The upload thread may be waiting for work, and gives the memory back.
  trimDue_ = true;
  work_.Signal();
  return true;
}

void Listeners::EndSpillIfDelivered() {
  if (spilling_ && !spillUnmarked_ && !spillWriting_ && LastClearPass(resender) >= spillPass_) {
    spilling_ = false;
  }
}

bool Listeners::SpillWaiting() {
  MutexLock lock(queueMu_);
  return spilling_;
}

void Listeners::AskToStop() {
  endFlag = true;
  wake_.Signal();
}

void Listeners::Stop(std::thread* runner) {
  AskToStop();
  if (runner->joinable()) runner->join();
}

Delivery send2Cloudlog(Listeners& cp, const Qso& qso) {
  if (!cp.keepUnsent) return DeliverOrKeep(cp.http(), cp.target, qso, nullptr, /*keep=*/false);
  // A delivery wakes the resend pass, unless records spilled past the
  // queue's bound meanwhile wait for the older ones still queued: asked
  // once the upload has ended, as the spill may begin while it runs.
  const Delivery delivery =
      DeliverOrKeep(cp.http(), cp.target, qso, cp.resender, /*keep=*/true, /*wake=*/false);
  if (delivery == Delivery::kDelivered && !cp.SpillWaiting()) WakeResender(cp.resender);
  return delivery;
}

void TestListener(const std::string& mode) {
  const Client* client = FindClient(mode);
  if (client == nullptr) return;
  Listeners listener;
  if (!BuildListener(mode, &listener)) return;
  // The sample's station fields match no real station profile, and a test
  // that fails must not leave a made-up QSO in the outbox.
  listener.keepUnsent = false;
  listener.target = MakeUploadTarget(listener.Cloudlog_url, listener.Cloudlog_api_key,
                                     listener.Station_profile_id);
  for (const FieldMap& fields : ReadDatagram(client->sample).records) {
    send2Cloudlog(listener, Qso(WithoutStationFields(fields), client->name, {}));
  }
}

}  // namespace tarnwick
