// One walk through a large unsent file, for its peak memory and the time a
// stop takes during it. Run in an empty scratch directory, once per mode, so
// each figure is the process's own:
//
//   unsent_walk make MB       writes Tarnwick-unsent.adi of about MB megabytes
//   unsent_walk keep          visits every record and keeps it
//   unsent_walk deliver       visits every record and calls it delivered
//   unsent_walk stop-keep MS  keeps records; a stop comes after MS ms
//   unsent_walk stop-deliver MS  delivers records; a stop comes after MS ms
//
// Prints one line: records visited, the walk's end, seconds taken, the
// seconds from the stop to the walk's return (stop modes), VmHWM in KiB.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "internal/vhg_unsent/vhg_unsent.h"

namespace {

long VmHwmKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// A record of the size the program writes for an FT8 QSO.
std::string Record(long i) {
  const std::string call = "QQ" + std::to_string(i);
  return "<call:" + std::to_string(call.size()) + ">" + call +
         " <gridsquare:4>JO01 <mode:3>FT8 <rst_sent:3>-10 <rst_rcvd:3>-12 <qso_date:8>20260101 "
         "<time_on:6>120000 <band:3>20m <freq:9>14.074000 <eor>";
}

int Make(long megabytes) {
  std::ofstream file(tarnwick::kUnsentFileName, std::ios::binary);
  file << "Records Tarnwick could not deliver to Cloudlog.\n"
          "<adif_ver:5>3.1.4 <programid:8>Tarnwick <EOH>\n";
  long records = 0;
  for (long bytes = 0; bytes < megabytes * 1000 * 1000; ++records) {
    const std::string line = Record(records) + "\n";
    file << line;
    bytes += static_cast<long>(line.size());
  }
  std::printf("made %ld records\n", records);
  return file ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "make" && argc == 3) return Make(std::atol(argv[2]));
  const bool deliver = mode == "deliver" || mode == "stop-deliver";
  const bool stops = mode.rfind("stop-", 0) == 0;
  const long stopAfterMs = stops && argc == 3 ? std::atol(argv[2]) : 0;

  std::atomic<bool> stop{false};
  Clock::time_point stoppedAt{};
  std::thread stopper;
  if (stops) {
    stopper = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(stopAfterMs));
      stoppedAt = Clock::now();
      stop = true;
    });
  }
  long visited = 0;
  const auto began = Clock::now();
  std::string err;
  const tarnwick::WalkEnd end = tarnwick::WalkUnsent(
      [&](const std::string&) {
        if (stop) return tarnwick::UnsentStep::kEndPass;
        ++visited;
        return deliver ? tarnwick::UnsentStep::kDelivered : tarnwick::UnsentStep::kKeep;
      },
      &err, &stop);
  const auto ended = Clock::now();
  if (stopper.joinable()) stopper.join();
  const double took = std::chrono::duration<double>(ended - began).count();
  const double afterStop =
      stops && stop ? std::chrono::duration<double>(ended - stoppedAt).count() : 0;
  std::printf("%s: visited %ld, end %d%s%s, %.2f s, after the stop %.3f s, VmHWM %ld KiB\n",
              mode.c_str(), visited, static_cast<int>(end), err.empty() ? "" : " ", err.c_str(),
              took, afterStop, VmHwmKib());
  return end == tarnwick::WalkEnd::kDone ? 0 : 1;
}
