#include "internal/vhg_listeners/vhg_listeners.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "internal/vhg_adi/vhg_adi_parser.h"
#include "internal/vhg_config_manager/vhg_config_manager.h"
#include "internal/vhg_console/vhg_console.h"
#include "internal/vhg_listeners/vhg_resend.h"
#include "internal/vhg_logger/vhg_logger.h"
#include "internal/vhg_tcp/vhg_url.h"
#include "internal/vhg_udp/vhg_udp.h"
#include "internal/vhg_unsent/vhg_unsent.h"
#include "internal/vhg_utf8/vhg_utf8.h"

namespace tarnwick {
namespace {

// The pause after a failed bind or receive, cut short by a stop request.
constexpr int64_t kWindowMilliseconds = 250;
// At a stop, datagrams already in the socket's queue are still taken, up to
// this many batches, so a sender that never pauses cannot hold the stop up.
constexpr int kDrainBatches = 4096;
// A bind failure that persists is logged again at most this often.
constexpr auto kBindFailureRepeat = std::chrono::seconds(60);

// The station's own fields, left out of a test command's sample: the
// logbook then files it under the station profile's own callsign.
constexpr std::string_view kStationFields[] = {"station_callsign", "operator", "my_gridsquare"};

bool SameNameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

const std::string* FindNoCase(const FieldMap& fields, std::string_view name) {
  for (const auto& [field, value] : fields) {
    if (SameNameNoCase(field, name)) return &value;
  }
  return nullptr;
}

// The record without the station's own fields, whatever their case.
std::string WithoutStationFields(const std::string& record) {
  FieldMap fields = ParseADIRecord(record);
  FieldMap kept;
  for (const auto& [name, value] : fields) {
    bool station = false;
    for (std::string_view field : kStationFields) station = station || SameNameNoCase(name, field);
    if (!station) kept.Set(name, value);
  }
  return Encode_adi(kept);
}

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

namespace {

const Client kClients[] = {
    {"JS8CALL", &vhg_config_manager::JS8CALL_port, &Listeners::Js8call, js8call_sample, "TJ"},
    {"VARAC", &vhg_config_manager::VARAC_port, &Listeners::VARAC, VARAC_sample, "TV"},
    {"WSJTX", &vhg_config_manager::WSJTX_port, &Listeners::WSJTX, WSJTX_sample, "TW"},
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
  bool loaded = GetConfig(&cd);
  cp->Cloudlog_url = cd.Cloudlog_url;
  cp->Cloudlog_api_key = cd.Cloudlog_api_key;
  cp->Station_profile_id = cd.Station_profile_id;
  cp->Port = 0;
  cp->client_name.clear();
  cp->verbose = true;
  cp->keepUnsent = true;
  cp->endFlag = false;
  cp->threadFlag = true;
  if (!loaded || cd.Cloudlog_api_key.empty()) return false;

  const Client* client = FindClient(mode);
  const int64_t port = client != nullptr ? cd.*client->port : 0;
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
      MutexLock lock(queueMu_);
      uploadEnd_ = false;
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
      // Past the bound each further record goes to the unsent file at once,
      // on this thread: slower, but the memory stays bounded.
      std::vector<std::string> overflow;
      {
        MutexLock lock(queueMu_);
        wasEmpty = queue_.empty();
        for (size_t i = 0; i < batch.size(); ++i) {
          if (queuedBytes_ + batch[i].size() > kMaxQueuedBytes) {
            overflow.push_back(std::move(batch[i]));
            continue;
          }
          queuedBytes_ += batch[i].size();
          queue_.push_back(Datagram{std::move(batch[i]),
                                    i < senders.size() ? std::move(senders[i]) : std::string()});
        }
      }
      batch.clear();
      senders.clear();
      // The upload thread looks at the queue again after each upload.
      if (wasEmpty) queueCv_.notify_one();
      for (const std::string& datagram : overflow) SaveDatagram(datagram);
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
    // Stopping: no new upload starts, and what is still queued is kept
    // before anything else, so that a stop cut short loses nothing.
    std::deque<Datagram> left;
    {
      MutexLock lock(queueMu_);
      uploadEnd_ = true;
      left.swap(queue_);
      queuedBytes_ = 0;
    }
    queueCv_.notify_all();
    for (const Datagram& waiting : left) SaveDatagram(waiting.bytes);
    {
      MutexLock lock(queueMu_);
      const auto grace = StopIsHurried() ? kHurriedStopUploadGrace : kStopUploadGrace;
      const auto deadline = std::chrono::steady_clock::now() + grace;
      while (uploading_ && queueCv_.wait_until(lock, deadline) != std::cv_status::timeout) {
      }
      if (uploading_) {
        // The record of the abandoned upload is kept in the unsent file; if
        // the server stored it after all, the later duplicate is harmless.
        http_.Abandon();
      }
    }
    uploader.join();
  }
  threadFlag = false;
  vhg_logger::Get().Log("***** Listener stopped on port:", portstg);
}

void Listeners::UploadLoop() {
  // Uploads can wait; a datagram the receive loop misses is lost.
  LowerThreadPriority();
  const Client* client = FindClient(client_name);
  MutexLock lock(queueMu_);
  for (;;) {
    while (!uploadEnd_ && queue_.empty()) queueCv_.wait(lock);
    // Once a stop has begun no new upload starts: what is queued goes to the
    // unsent file.
    if (uploadEnd_ || endFlag) break;
    Datagram datagram = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= datagram.bytes.size();
    uploading_ = true;
    lock.unlock();
    if (client != nullptr) (this->*client->handler)(datagram.bytes, datagram.sender);
    lock.lock();
    uploading_ = false;
    queueCv_.notify_all();
  }
}

void Listeners::SaveDatagram(std::string_view datagram) {
  for (const std::string& record : ReadDatagram(datagram).records) SaveUnsent(record);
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

std::string DescribeQso(std::string_view record) {
  const FieldMap fields = ParseADIRecord(record);
  std::string text;
  auto add = [&text](const std::string& part) {
    if (part.empty()) return;
    if (!text.empty()) text += ' ';
    text += part;
  };
  auto digits = [](const std::string& value) {
    return std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  for (const char* name : {"call", "band", "mode"}) {
    if (const std::string* value = FindNoCase(fields, name)) add(*value);
  }
  // "20250417" as "2025-04-17", "043403" as "04:34:03"; anything else as
  // it stands.
  auto grouped = [&digits](const std::string& value, size_t first, char separator) {
    if (!digits(value)) return value;
    std::string shown(value, 0, first);
    for (size_t at = first; at < value.size(); at += 2) {
      shown.push_back(separator);
      shown.append(value, at, 2);
    }
    return shown;
  };
  if (const std::string* date = FindNoCase(fields, "qso_date")) {
    add(date->size() == 8 ? grouped(*date, 4, '-') : *date);
  }
  if (const std::string* time = FindNoCase(fields, "time_on")) {
    add(time->size() == 4 || time->size() == 6 ? grouped(*time, 2, ':') : *time);
  }
  return text;
}

UploadOutcome UploadQso(HttpClient& client, const std::string& url, const std::string& apiKey,
                        const std::string& stationProfileId, const std::string& record) {
  vhg_logger& log = vhg_logger::Get();
  log.Log("Sending to CloundLog:", record);
  const Payload payload = {
      {"key", apiKey},
      {"station_profile_id", stationProfileId},
      {"type", "adif"},
      {"string", record},
  };
  UploadOutcome outcome = UploadRecord(client, url, payload);
  if (outcome.result == SendResult::kDelivered) {
    if (outcome.label.empty()) {
      log.Log("Cloudlog stored the record:", DescribeQso(record));
    } else {
      log.Log(outcome.label, outcome.text);
    }
  }
  return outcome;
}

bool send2Cloudlog(Listeners& cp, const std::string& pkt_stg) {
  const std::string record = cp.keepUnsent ? pkt_stg : WithoutStationFields(pkt_stg);
  const UploadOutcome outcome = UploadQso(cp.http(), ApiUrl(cp.Cloudlog_url), cp.Cloudlog_api_key,
                                          cp.Station_profile_id, record);
  if (outcome.result == SendResult::kDelivered) {
    // The server is back: records kept meanwhile need not wait for the
    // next pass.
    if (cp.keepUnsent) ResendSoon();
    return true;
  }
  if (!outcome.label.empty()) vhg_logger::Get().Log(outcome.label, outcome.text);
  if (cp.keepUnsent && SaveUnsent(pkt_stg) && outcome.result == SendResult::kRecordRefused) {
    KeptForItself(pkt_stg);
  }
  return false;
}

void TestListener(const std::string& mode) {
  const Client* client = FindClient(mode);
  if (client == nullptr) return;
  Listeners listener;
  if (!BuildListener(mode, &listener)) return;
  // The sample's station fields match no real station profile, and a test
  // that fails must not leave a made-up QSO in the outbox.
  listener.keepUnsent = false;
  (listener.*client->handler)(client->sample, {});
}

}  // namespace tarnwick
