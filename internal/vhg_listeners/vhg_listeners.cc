#include "internal/vhg_listeners/vhg_listeners.h"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "internal/vhg_config_manager/vhg_config_manager.h"
#include "internal/vhg_console/vhg_console.h"
#include "internal/vhg_logger/vhg_logger.h"
#include "internal/vhg_udp/vhg_udp.h"
#include "internal/vhg_unsent/vhg_unsent.h"

namespace tarnwick {
namespace {

// The pause after a failed bind or receive, cut short by a stop request.
constexpr int64_t kWindowMilliseconds = 250;
// At a stop, datagrams already in the socket's queue are still taken, up to
// this many batches, so a sender that never pauses cannot hold the stop up.
constexpr int kDrainBatches = 4096;
// A bind failure that persists is logged again at most this often.
constexpr auto kBindFailureRepeat = std::chrono::seconds(60);

// Binds the listener's port, retrying once per window while endFlag stays
// false. Returns false when asked to stop first.
bool BindUntilStopped(UdpSocket* socket, int64_t port, const std::atomic<bool>& endFlag,
                      const WakeHandle& wake) {
  std::string err;
  std::string lastLogged;
  auto lastLoggedAt = std::chrono::steady_clock::time_point::min();
  while (!endFlag) {
    if (socket->Bind(port, &err)) return true;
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

bool BuildListener(const std::string& mode, Listeners* cp) {
  vhg_config_manager cd;
  bool loaded = GetConfig(&cd);
  cp->Cloudlog_url = cd.Cloudlog_url;
  cp->Cloudlog_api_key = cd.Cloudlog_api_key;
  cp->Station_profile_id = cd.Station_profile_id;
  cp->Port = 0;
  cp->client_name.clear();
  cp->verbose = true;
  cp->endFlag = false;
  cp->threadFlag = true;
  if (!loaded || cd.Cloudlog_api_key.empty()) return false;

  int64_t port = 0;
  if (mode == "JS8CALL") port = cd.JS8CALL_port;
  if (mode == "VARAC") port = cd.VARAC_port;
  if (mode == "WSJTX") port = cd.WSJTX_port;
  if (port == 0) return false;
  cp->Port = port;
  cp->client_name = mode;
  return true;
}

void Listeners::Start() {
  const std::string portstg = std::to_string(Port);
  UdpSocket socket;
  if (BindUntilStopped(&socket, Port, endFlag, wake_)) {
    vhg_logger::Get().Log("***** Begin listener on port:", portstg);
    std::thread uploader;
    {
      std::lock_guard<std::mutex> lock(queue_mu_);
      upload_end_ = false;
    }
    uploader = std::thread([this] { UploadLoop(); });

    // This thread only receives and queues; everything else happens on the
    // upload thread, so the socket's queue empties as fast as it fills.
    std::vector<std::string> batch;
    std::vector<std::string> senders;
    batch.reserve(kReceiveBatch);
    senders.reserve(kReceiveBatch);
    std::string err;
    auto enqueue = [this, &batch, &senders] {
      if (batch.empty()) return;
      bool wasEmpty;
      {
        std::lock_guard<std::mutex> lock(queue_mu_);
        wasEmpty = queue_.empty();
        for (size_t i = 0; i < batch.size(); ++i) {
          queue_.push_back(Datagram{std::move(batch[i]),
                                    i < senders.size() ? std::move(senders[i]) : std::string()});
        }
      }
      batch.clear();
      senders.clear();
      // The upload thread looks at the queue again after each upload.
      if (wasEmpty) queue_cv_.notify_one();
    };
    while (!endFlag) {
      const UdpSocket::Result result = socket.ReceiveBatch(wake_, &batch, &err, &senders);
      enqueue();
      if (result == UdpSocket::Result::kError) {
        vhg_logger::Get().Log(err, "");
        // Whatever went wrong, do not spin on it: wait out the window.
        wake_.Wait(kWindowMilliseconds);
      }
    }
    // What reached the socket before the stop is taken too: it then goes
    // the way of every record still queued.
    for (int i = 0; i < kDrainBatches; ++i) {
      const UdpSocket::Result result = socket.ReceiveBatch(wake_, &batch, &err, &senders);
      enqueue();
      if (result != UdpSocket::Result::kReceived) break;
    }
    socket.Close();
    {
      std::lock_guard<std::mutex> lock(queue_mu_);
      upload_end_ = true;
    }
    queue_cv_.notify_all();
    uploader.join();
  }
  threadFlag = false;
  vhg_logger::Get().Log("***** Listener stopped on port:", portstg);
}

void Listeners::UploadLoop() {
  // Uploads can wait; a datagram the receive loop misses is lost.
  LowerThreadPriority();
  std::unique_lock<std::mutex> lock(queue_mu_);
  for (;;) {
    queue_cv_.wait(lock, [this] { return upload_end_ || !queue_.empty(); });
    if (upload_end_) break;
    Datagram datagram = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    if (client_name == "JS8CALL") Js8call(datagram.bytes, datagram.sender);
    if (client_name == "VARAC") VARAC(datagram.bytes, datagram.sender);
    if (client_name == "WSJTX") WSJTX(datagram.bytes, datagram.sender);
    lock.lock();
  }
  // Stopping: what is still queued is kept for later instead of delaying
  // the stop by one upload each.
  std::deque<Datagram> left;
  left.swap(queue_);
  lock.unlock();
  for (const Datagram& datagram : left) {
    for (const std::string& record : ReadDatagram(datagram.bytes).records) SaveUnsent(record);
  }
}

void Listeners::AskToStop() {
  endFlag = true;
  wake_.Signal();
}

void Listeners::Stop(std::thread* runner) {
  AskToStop();
  if (runner->joinable()) runner->join();
}

// Every listener reads every client's messages: users point programs at the
// wrong port.
void Listeners::Js8call(std::string_view pkt_stg, std::string_view sender) {
  Forward(pkt_stg, sender);
}

void Listeners::VARAC(std::string_view pkt_stg, std::string_view sender) {
  Forward(pkt_stg, sender);
}

void Listeners::WSJTX(std::string_view pkt_stg, std::string_view sender) {
  Forward(pkt_stg, sender);
}

void Listeners::Forward(std::string_view pkt_stg, std::string_view sender) {
  DatagramRecords read = ReadDatagram(pkt_stg);
  for (const std::string& record : read.records) send2Cloudlog(*this, record);
  if (read.records.empty() && !read.known_message &&
      ignored_.ShouldLog(sender, IgnoredSenders::Clock::now())) {
    vhg_logger::Get().Log("Ignored a datagram with no ADIF record from:", sender);
  }
}

bool send2Cloudlog(Listeners& cp, const std::string& pkt_stg) {
  vhg_logger::Get().Log("Sending to CloundLog:", pkt_stg);
  Payload payload = {
      {"key", cp.Cloudlog_api_key},
      {"station_profile_id", cp.Station_profile_id},
      {"type", "adif"},
      {"string", pkt_stg},
  };
  SendResult result = SendADI2Cloudlog(cp.http(), ApiUrl(cp.Cloudlog_url), payload);
  if (result == SendResult::kDelivered) return true;
  SaveUnsent(pkt_stg);
  return false;
}

void TestListener(const std::string& mode) {
  const char* sample = nullptr;
  if (mode == "JS8CALL") sample = js8call_sample;
  if (mode == "VARAC") sample = VARAC_sample;
  if (mode == "WSJTX") sample = WSJTX_sample;
  if (sample == nullptr) return;
  Listeners listener;
  if (!BuildListener(mode, &listener)) return;
  if (mode == "JS8CALL") listener.Js8call(sample);
  if (mode == "VARAC") listener.VARAC(sample);
  if (mode == "WSJTX") listener.WSJTX(sample);
}

}  // namespace tarnwick
