// The entry module: command line, banner and menu, the configuration
// dialogue, and the list of running listeners with run and stop.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/vhg_config_manager/vhg_config_manager.h"
#include "internal/vhg_console/vhg_console.h"
#include "internal/vhg_listeners/vhg_listeners.h"
#include "internal/vhg_listeners/vhg_resend.h"
#include "internal/vhg_logger/vhg_logger.h"
#include "internal/vhg_tcp/vhg_station.h"
#include "internal/vhg_tcp/vhg_url.h"
#include "internal/vhg_thread/vhg_mutex.h"
#include "internal/vhg_udp/vhg_udp.h"

namespace tarnwick {
namespace {

constexpr char kLogFileName[] = "Tarnwick.log";

constexpr char kBanner[] =
    "Welcome to Tarnwick\n"
    "   by the Vornhald Group\n"
    "           v1.1\n"
    "\n"
    " Enter one of the following commands:\n"
    "    S  for Set or update configuration\n"
    "    R  to start listening for UDP packets.\n"
    "    Q  to Quite and close program\n"
    "\n"
    " To run this program without prompt add these command line options:\n"
    "    run  - to start listening for UDP packets per configuration settings\n"
    "    log  - to log activity. Omit for no logging.\n"
    "    Example: tarnwick.exe run log\n"
    "\n";

// The settings check of the latest run: asks Cloudlog for the station
// profiles on a thread of its own, beside the listeners, and logs one
// "Cloudlog check:" line. A stop abandons it and never waits for it.
class SettingsCheck {
 public:
  static std::shared_ptr<SettingsCheck> Start(const std::string& url, const std::string& key,
                                              const std::string& profileId) {
    auto check = std::shared_ptr<SettingsCheck>(new SettingsCheck());
    // The thread holds the check, so it outlives the run that started it.
    std::thread([check, url, key, profileId] {
      const StationList stations = FetchStationProfiles(check->client_, url, key);
      MutexLock lock(check->mu_);
      if (!check->abandoned_) {
        vhg_logger::Get().Log("Cloudlog check:", CheckText(stations, profileId));
      }
    }).detach();
    return check;
  }

  // Ends the request at once; once this returns the check logs nothing.
  void Abandon() {
    {
      MutexLock lock(mu_);
      abandoned_ = true;
    }
    client_.Abandon();
  }

 private:
  SettingsCheck() = default;

  HttpClient client_;  // used by the check's thread; Abandon from any
  Mutex mu_;
  bool abandoned_ GUARDED_BY(mu_) = false;
};

struct RunningListener {
  std::unique_ptr<Listeners> listener;
  std::thread thread;
};

// Guards listeners_list, and makes run, stop and the end of the process take
// turns: the command loop and a stop request may race.
Mutex lifecycleMu;
// The listeners started by the latest run.
std::vector<RunningListener> listeners_list GUARDED_BY(lifecycleMu);
// Resends the unsent file while listeners run.
std::unique_ptr<Resender> resender GUARDED_BY(lifecycleMu);
// The check of the settings the listeners run with.
std::shared_ptr<SettingsCheck> settingsCheck GUARDED_BY(lifecycleMu);

void Print(std::string_view text) { vhg_logger::Get().Print(text); }

// Stops every listener in the list, in order, and empties it.
void stop() REQUIRES(lifecycleMu) {
  // Every listener is asked first: each wakes at once, saves its queue and
  // gives its upload in progress the same few seconds, side by side. The
  // resend upload in progress is abandoned meanwhile: its record is still
  // in the file.
  for (RunningListener& running : listeners_list) running.listener->AskToStop();
  if (settingsCheck) {
    settingsCheck->Abandon();
    settingsCheck.reset();
  }
  if (resender) {
    resender->Stop();
    resender.reset();
  }
  for (RunningListener& running : listeners_list) running.listener->Stop(&running.thread);
  listeners_list.clear();
}

// Explains why run started nothing, so a new user is not left guessing.
void explainNothingStarted() {
  vhg_config_manager cd;
  if (!GetConfig(&cd)) {
    vhg_logger::Get().Log("No listener started:", "no configuration file (use S to create it)");
  } else if (cd.Cloudlog_api_key.empty()) {
    vhg_logger::Get().Log("No listener started:", "the API key is empty (use S to set it)");
  } else {
    vhg_logger::Get().Log("No listener started:", "every port is 0 (use S to set one)");
  }
}

void run() {
  MutexLock lock(lifecycleMu);
  // Listeners from an earlier run are stopped first, so none is left running
  // that nothing can stop.
  stop();
  for (const Client& client : Clients()) {
    auto listener = std::make_unique<Listeners>();
    if (BuildListener(client.name, listener.get())) {
      listeners_list.push_back(RunningListener{std::move(listener), std::thread()});
    }
  }
  if (listeners_list.empty()) {
    explainNothingStarted();
    return;
  }
  for (RunningListener& running : listeners_list) {
    Listeners* listener = running.listener.get();
    running.thread = std::thread([listener] { listener->Start(); });
  }
  // Every listener carries the same settings; the first one's serve.
  const Listeners& settings = *listeners_list.front().listener;
  resender = std::make_unique<Resender>(settings.Cloudlog_url, settings.Cloudlog_api_key,
                                        settings.Station_profile_id);
  resender->Start();
  settingsCheck = SettingsCheck::Start(settings.Cloudlog_url, settings.Cloudlog_api_key,
                                       settings.Station_profile_id);
}

// Stops the listeners, closes the log and ends the process with status 0.
[[noreturn]] void quit() {
  MutexLock lock(lifecycleMu);
  stop();
  vhg_logger::Get().Close();
  std::fflush(stdout);
  std::exit(0);
}

// Prints prompt without a line end and reads one answer; "" at end of input.
std::string GetUserPromptText(const std::string& prompt) {
  Print(prompt);
  std::string answer;
  ReadLine(&answer);
  return answer;
}

// An answer as it was meant: without the spaces and tabs typed around it.
std::string Trimmed(const std::string& answer) {
  const size_t first = answer.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return answer.substr(first, answer.find_last_not_of(" \t") - first + 1);
}

void set_config() {
  vhg_config_manager cd;
  GetConfig(&cd);
  Print("Enter new values or leave blank to keep current value\n");
  Print("API key is from Cloudlog account\n");
  Print(
      "Station profile id - This can be found when editing a station profile its a number and "
      "displayed in the URL string.\n");
  Print("Leave port number as 0 to not enable that listener\n");
  Print("\n");

  auto keepOrReplace = [](std::string* setting, const std::string& answer) {
    const std::string value = Trimmed(answer);
    if (!value.empty()) *setting = value;
  };
  // A port answer that is no port keeps the current one, and says so: a
  // listener silently set to 0 would be off without anyone noticing.
  auto keepOrReplacePort = [](const char* name, int64_t* port, const std::string& answer) {
    if (Trimmed(answer).empty()) return;
    if (std::optional<int64_t> value = PortAnswer(answer)) {
      *port = *value;
      return;
    }
    vhg_logger::Get().Log(std::string(name) + " port not changed:",
                          "\"" + answer + "\" is not a whole number from 0 to 65535, it stays " +
                              std::to_string(*port));
  };
  keepOrReplace(&cd.Cloudlog_url, GetUserPromptText("Cloudlog URL  (current value=" +
                                                    ForLine(UrlForLine(cd.Cloudlog_url)) + "):"));
  // The key is not shown as it is typed; the echo is off before the prompt
  // appears, so nothing typed after it is echoed.
  const bool hidden = HideInputEcho();
  std::string key = GetUserPromptText("Cloud log API key:");
  if (hidden) {
    ShowInputEcho();
    Print("\n");
  }
  key = Trimmed(key);
  if (!key.empty()) {
    cd.Cloudlog_api_key = key;
    cd.unopened_api_key.clear();
  }
  // The key's station profiles, to choose the id from; the same answer
  // serves the check once the settings are saved.
  StationList stations;
  {
    HttpClient client;
    stations = FetchStationProfiles(client, cd.Cloudlog_url, cd.Cloudlog_api_key);
  }
  const std::string notListed = WhyNotListed(stations);
  if (notListed.empty()) {
    Print("Station profiles of this API key:\n");
    for (const StationProfile& profile : stations.profiles) Print(ProfileLine(profile) + "\n");
  } else {
    vhg_logger::Get().Log("Station profiles not listed:", notListed);
  }
  keepOrReplace(&cd.Station_profile_id, GetUserPromptText("Station profile ID  (current value=" +
                                                          ForLine(cd.Station_profile_id) + "):"));
  // The dialogue asks for the ports in an order of its own, not in the
  // order run takes the clients.
  for (const char* name : {"WSJTX", "JS8CALL", "VARAC"}) {
    int64_t* port = &(cd.*FindClient(name)->port);
    keepOrReplacePort(name, port,
                      GetUserPromptText(std::string(name) +
                                        " port (current value=" + std::to_string(*port) + "):"));
  }
  if (SaveConfig(cd)) {
    vhg_logger::Get().Log("Cloudlog check:", CheckText(stations, cd.Station_profile_id));
  }
}

[[noreturn]] void autoRun(int argc, char** argv) {
  bool doRun = false;
  bool doLog = false;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "run") doRun = true;
    if (word == "log") doLog = true;
  }
  if (doLog) vhg_logger::Get().Open(kLogFileName, /*endLine=*/true);
  if (doRun) run();
  Print("\n\nPress ENTER to exit\n\n");
  std::string line;
  if (!ReadLine(&line)) {
    // No input to wait for (a service with stdin from /dev/null): go on
    // until the process is asked to stop.
    WaitForever();
  }
  quit();
}

[[noreturn]] void interactive() {
  Print(kBanner);
  vhg_logger::Get().Open(kLogFileName);
  std::string line;
  for (;;) {
    Print("\nEnter command (S,R or Q):");
    if (!ReadLine(&line)) quit();  // end of input acts as Q
    if (line == "S") {
      set_config();
    } else if (line == "R") {
      run();
    } else if (line == "Q") {
      quit();
    } else {
      for (const Client& client : Clients()) {
        if (line == client.test_command) TestListener(client.name);
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  tarnwick::InitConsole();
  tarnwick::InitNetworking();
  tarnwick::OnStopRequest([] { tarnwick::quit(); });
  if (argc > 1) tarnwick::autoRun(argc, argv);
  tarnwick::interactive();
}
