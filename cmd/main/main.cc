// The entry module: command line, banner and menu, the configuration
// dialogue, and the list of running listeners with run and stop.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/vhg_config_manager/vhg_client_table.h"
#include "internal/vhg_config_manager/vhg_config_manager.h"
#include "internal/vhg_console/vhg_console.h"
#include "internal/vhg_listeners/vhg_listeners.h"
#include "internal/vhg_logger/vhg_logger.h"
#include "internal/vhg_tcp/vhg_station.h"
#include "internal/vhg_tcp/vhg_url.h"
#include "internal/vhg_thread/vhg_mutex.h"
#include "internal/vhg_udp/vhg_udp.h"
#include "internal/vhg_unsent/vhg_journal.h"
#include "internal/vhg_unsent/vhg_resend.h"
#include "internal/vhg_unsent/vhg_unsent.h"
#include "internal/vhg_unsent/vhg_upload.h"
#include "internal/vhg_utf8/vhg_utf8.h"

namespace tarnwick {
namespace {

constexpr char kLogFileName[] = "Tarnwick.log";
// The exit status of a run that can do nothing with its configuration
// (sysexits' EX_CONFIG), which a service manager can be told not to retry.
constexpr int kConfigurationError = 78;
// The exit status of a command line with a word tarnwick does not know
// (sysexits' EX_USAGE).
constexpr int kUsageError = 64;
// QSOs were lost at the stop: no file took them, nor standard error.
constexpr int kQsosLost = 1;
// How far into a stop its journal may take to last (the lines are in the
// system's cache by then), and records no file took may take to reach
// standard error; the console then gets what is left of the second.
constexpr auto kStopJournalWait = std::chrono::milliseconds(600);
constexpr auto kStopStandardErrorWait = std::chrono::milliseconds(750);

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
  // leftOff, when not empty, names the clients the settings left off; the
  // line ends with it.
  static std::shared_ptr<SettingsCheck> Start(const std::string& url, const std::string& key,
                                              const std::string& profileId,
                                              const std::string& leftOff) {
    auto check = std::shared_ptr<SettingsCheck>(new SettingsCheck());
    // The thread holds the check, so it outlives the run that started it.
    std::thread([check, url, key, profileId, leftOff] {
      const StationList stations = FetchStationProfiles(check->client_, url, key);
      MutexLock lock(check->mu_);
      if (!check->abandoned_) {
        vhg_logger::Get().Log("Cloudlog check:", CheckText(stations, profileId) +
                                                     (leftOff.empty() ? "" : "; " + leftOff));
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
// Resends the unsent file while listeners run; each listener of the run
// wakes it, so it outlives them.
std::unique_ptr<Resender> resender GUARDED_BY(lifecycleMu);
// The check of the settings the listeners run with.
std::shared_ptr<SettingsCheck> settingsCheck GUARDED_BY(lifecycleMu);

void Print(std::string_view text) { vhg_logger::Get().Print(text); }

// Stops every listener in the list, in order, and empties it.
void stop() REQUIRES(lifecycleMu) {
  // Every listener is asked first: each wakes at once, reads what was
  // handed to it and abandons its upload in progress, side by side; their
  // QSOs stay in the journal. The resend upload in progress is abandoned
  // meanwhile: its record is still in the file.
  for (RunningListener& running : listeners_list) running.listener->AskToStop();
  if (settingsCheck) {
    settingsCheck->Abandon();
    settingsCheck.reset();
  }
  if (resender) resender->Stop();
  for (RunningListener& running : listeners_list) running.listener->Stop(&running.thread);
  listeners_list.clear();
  // No listener is left to wake it.
  resender.reset();
}

// Why the settings gave run no listener to start: the file could not be
// read as a whole, or what was read enables no client.
std::string WhyNoClient(ConfigFileState state, const std::string& reason,
                        const vhg_config_manager& cd) {
  if (state == ConfigFileState::kMissing) return "no configuration file (use S to create it)";
  if (state == ConfigFileState::kNotOpened) {
    return std::string(kConfigFileName) + " cannot be read: " + reason +
           " (check its owner and permissions)";
  }
  if (state == ConfigFileState::kReadFailed) {
    return std::string(kConfigFileName) + " cannot be read: " + reason;
  }
  if (cd.Cloudlog_api_key.empty()) return "the API key is empty (use S to set it)";
  return "every port is 0 (use S to set one)";
}

// The client's multicast group is one the listener can join: empty, or a
// multicast address. Otherwise *why says what is wrong with it.
bool UsableGroup(const ClientRow& row, const Listeners& listener, std::string* why) {
  uint8_t group[4];
  if (listener.multicast_group.empty() || ParseMulticastGroup(listener.multicast_group, &group)) {
    return true;
  }
  *why = std::string(row.multicast_key) + " \"" + listener.multicast_group + "\" in " +
         kConfigFileName +
         " is not a multicast group address (224.0.0.0 to 239.255.255.255; leave it empty for "
         "none)";
  return false;
}

// Tries each listener's port as its listener will bind it. Returns true when
// at least one can be bound; otherwise *why gives each port's reason.
bool SomePortBinds(const std::vector<RunningListener>& listeners, std::string* why) {
  std::string reasons;
  for (const RunningListener& running : listeners) {
    UdpSocket probe;
    std::string err;
    if (probe.Bind(running.listener->Port, running.listener->multicast_group, &err)) return true;
    reasons += (reasons.empty() ? "" : "; ") + err;
  }
  *why = "no port can be bound (" + reasons + ")";
  return false;
}

// Starts a listener for each enabled client, reading the settings once.
// Returns false when none starts, after one line that says why. With
// unlessNoPortBinds, a run whose every port fails to bind (in use) starts
// nothing either; otherwise such listeners keep trying to bind.
bool run(bool unlessNoPortBinds = false) {
  MutexLock lock(lifecycleMu);
  // Listeners from an earlier run are stopped first, so none is left running
  // that nothing can stop.
  stop();
  vhg_config_manager cd;
  std::string reason;
  const ConfigFileState state = ReadConfigFile(&cd, &reason);
  LogIgnoredLines(cd);
  const std::string leftOff = ClientsLeftOff(cd);
  // The settings of this run, read once: every listener and the resend
  // pass upload with them.
  const UploadTarget target =
      MakeUploadTarget(cd.Cloudlog_url, cd.Cloudlog_api_key, cd.Station_profile_id);
  // Listeners left out for a setting they cannot work with, and why.
  std::vector<std::string> refused;
  for (const ClientRow* row : RowsInOrder(&ClientRow::run_order)) {
    auto listener = std::make_unique<Listeners>();
    if (!BuildListener(cd, std::string(row->name), listener.get())) continue;
    std::string why;
    if (!UsableGroup(*row, *listener, &why)) {
      refused.push_back(why);
      continue;
    }
    listeners_list.push_back(RunningListener{std::move(listener), std::thread()});
  }
  std::string nothing;
  if (listeners_list.empty()) {
    nothing = refused.empty() ? WhyNoClient(state, reason, cd) : refused.front();
    if (!leftOff.empty()) nothing += "; " + leftOff;
  } else {
    for (const std::string& why : refused) vhg_logger::Get().Log("Listener not started:", why);
    if (unlessNoPortBinds && !SomePortBinds(listeners_list, &nothing)) listeners_list.clear();
  }
  if (!nothing.empty()) {
    // Explains why run started nothing, so a new user is not left guessing.
    vhg_logger::Get().Log("No listener started:", nothing);
    return false;
  }
  resender = std::make_unique<Resender>(target);
  for (RunningListener& running : listeners_list) {
    Listeners* listener = running.listener.get();
    listener->target = target;
    listener->resender = resender.get();
    running.thread = std::thread([listener] { listener->Start(); });
  }
  resender->Start();
  settingsCheck =
      SettingsCheck::Start(cd.Cloudlog_url, cd.Cloudlog_api_key, cd.Station_profile_id, leftOff);
  return true;
}

// Stops the listeners, closes the log and ends the process with status
// (0 unless it could do nothing, or QSOs were lost: no file and not even
// standard error took them).
[[noreturn]] void quit(int status = 0) {
  // A lock another process holds is waited for no more: a record then
  // goes to a side file at once.
  StopWaitingForLocks();
  MutexLock lock(lifecycleMu);
  const auto begun = std::chrono::steady_clock::now();
  stop();
  // Every QSO not delivered is in the unsent file or the journal, which
  // keeps them for the next start; what only memory held goes there too.
  const std::vector<std::string> unwritten =
      Journal::Get().Close(TakeUnsentWaiting(), begun + kStopJournalWait);
  if (ShowUnsavedAtStop(unwritten, begun + kStopStandardErrorWait) > 0 && status == 0) {
    status = kQsosLost;
  }
  vhg_logger::Get().Close();
  std::fflush(stdout);
  std::exit(status);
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

// S's steps, in the order it asks.
void PrintSetupHelp() {
  Print("Enter new values or leave blank to keep current value\n");
  Print("API key is from Cloudlog account\n");
  Print(
      "Station profile id - This can be found when editing a station profile its a number and "
      "displayed in the URL string.\n");
  Print("Leave port number as 0 to not enable that listener\n");
  Print("\n");
}

void KeepOrReplace(std::string* setting, const std::string& answer) {
  const std::string value = Trimmed(answer);
  if (!value.empty()) *setting = value;
}

// A URL typed without a scheme ("log.example.org") gets https://, and the
// check after the save says what to try when that cannot be reached.
// Returns whether it was added.
bool AskUrl(vhg_config_manager* cd) {
  std::string url = Trimmed(GetUserPromptText(
      "Cloudlog URL  (current value=" + ForLine(UrlForLine(cd->Cloudlog_url)) + "):"));
  bool schemeAdded = false;
  if (!url.empty() && url.find("://") == std::string::npos) {
    url = "https://" + url;
    schemeAdded = true;
    vhg_logger::Get().Log("Cloudlog URL without http:// or https://:",
                          "https:// added, giving " + UrlForLine(url));
  }
  if (!url.empty()) cd->Cloudlog_url = url;
  return schemeAdded;
}

// The key is not shown as it is typed; the echo is off before the prompt
// appears, so nothing typed after it is echoed.
void AskApiKey(vhg_config_manager* cd) {
  const bool hidden = HideInputEcho();
  std::string key = GetUserPromptText("Cloud log API key:");
  if (hidden) {
    ShowInputEcho();
    Print("\n");
  }
  key = Trimmed(key);
  if (!key.empty()) {
    cd->Cloudlog_api_key = key;
    cd->unopened_api_key.clear();
  }
}

// The key's station profiles, shown to choose the id from; the same answer
// serves the check once the settings are saved.
StationList ShowStationProfiles(const vhg_config_manager& cd) {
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
  return stations;
}

// A port answer that is no port keeps the current one, and says so: a
// listener silently set to 0 would be off without anyone noticing.
void KeepOrReplacePort(const std::string& name, int64_t* port, const std::string& answer) {
  if (Trimmed(answer).empty()) return;
  if (std::optional<int64_t> value = PortAnswer(answer)) {
    *port = *value;
    return;
  }
  vhg_logger::Get().Log(name + " port not changed:",
                        "\"" + answer + "\" is not a whole number from 0 to 65535, it stays " +
                            std::to_string(*port));
}

// The dialogue asks for the ports in an order of its own, not in the order
// run takes the clients.
void AskPorts(vhg_config_manager* cd) {
  for (const ClientRow* row : RowsInOrder(&ClientRow::ask_order)) {
    const std::string name(row->name);
    int64_t* port = &cd->ports[ClientIndex(row->name)];
    KeepOrReplacePort(
        name, port,
        GetUserPromptText(name + " port (current value=" + std::to_string(*port) + "):"));
  }
}

void SaveAndCheck(const vhg_config_manager& cd, const StationList& stations, bool schemeAdded) {
  if (!SaveConfig(cd)) return;
  std::string check = CheckText(stations, cd.Station_profile_id);
  if (schemeAdded &&
      (stations.kind == StationList::kUnreachable || stations.kind == StationList::kUntrusted)) {
    check += "; a logbook on the home network often needs http:// (use S to type it)";
  }
  if (std::all_of(cd.ports.begin(), cd.ports.end(), [](int64_t port) { return port == 0; })) {
    check +=
        "; every client is off: each port is 0, so nothing will be forwarded (use S to set "
        "one)";
  }
  vhg_logger::Get().Log("Cloudlog check:", check);
}

void set_config() {
  vhg_config_manager cd;
  GetConfig(&cd);
  PrintSetupHelp();
  const bool schemeAdded = AskUrl(&cd);
  AskApiKey(&cd);
  const StationList stations = ShowStationProfiles(cd);
  KeepOrReplace(&cd.Station_profile_id, GetUserPromptText("Station profile ID  (current value=" +
                                                          ForLine(cd.Station_profile_id) + "):"));
  AskPorts(&cd);
  SaveAndCheck(cd, stations, schemeAdded);
}

std::string VersionText() { return std::string("tarnwick ") + TARNWICK_VERSION + "\n"; }

std::string UsageText() {
  return std::string(
             "Usage: tarnwick [run] [log]\n"
             "       tarnwick -h | --help | -v | --version\n"
             "\n"
             "Forwards the QSOs that WSJT-X, JS8Call and VarAC log, as they broadcast them\n"
             "over UDP, to a Cloudlog or Wavelog logbook.\n"
             "\n"
             "Without words it shows its menu (a command, then ENTER):\n"
             "  S           set or update the configuration (Cloudlog URL, API key,\n"
             "              station profile id, one UDP port per client; 0 leaves it off)\n"
             "  R           start listening for UDP packets\n"
             "  Q           quit\n"
             "  TW, TJ, TV  send a sample QSO to Cloudlog as WSJT-X, JS8Call or VarAC would\n"
             "\n"
             "Unattended, as a service:\n"
             "  run  start listening at once, with the settings of ") +
         kConfigFileName +
         "\n"
         "  log  also write the activity to " +
         kLogFileName +
         "\n"
         "It runs until ENTER, or, with input that is no terminal, until it is asked to\n"
         "stop. A run that can start no listener, with input that is no terminal, says\n"
         "why and ends with status 78. Any other word ends it with status 64.\n"
         "\n"
         "Files, in the working directory:\n"
         "  " +
         kConfigFileName +
         "         the settings, the API key sealed (written by S)\n"
         "  " +
         kLogFileName +
         "         the activity log (run log, and the menu)\n"
         "  " +
         kUnsentFileName + "  QSOs not yet in the logbook, sent again later\n";
}

// The words of the command line that ask for something of their own.
struct Words {
  bool run = false;
  bool log = false;
};

// Reads the words after the program's name, "run" and "log" in any case of
// letters. Returns the first other word in *unknown, and false.
bool ReadWords(int argc, char** argv, Words* words, std::string* unknown) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (AsciiEqualNoCase(word, "run")) {
      words->run = true;
    } else if (AsciiEqualNoCase(word, "log")) {
      words->log = true;
    } else {
      unknown->assign(word);
      return false;
    }
  }
  return true;
}

[[noreturn]] void autoRun(const Words& words) {
  if (words.log) vhg_logger::Get().Open(kLogFileName, /*endLine=*/true);
  // A service (input from nowhere) that can start no listener ends, so that
  // its manager shows it failed instead of running idle for ever; its line
  // has said why.
  const bool service = !InputIsTerminal();
  if (words.run && !run(/*unlessNoPortBinds=*/service) && service) quit(kConfigurationError);
  Print("\n\nPress ENTER to exit\n\n");
  std::string line;
  if (!ReadLine(&line)) {
    if (!words.run) {
      // Nothing runs and nothing will be typed: waiting would only look
      // like a service that forwards nothing.
      vhg_logger::Get().Log("Nothing started:",
                            "no \"run\" among the words (tarnwick run log starts the listeners)");
      quit();
    }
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
  // Asked what this is, the program answers that alone, before any other
  // output, whatever words stand beside it.
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    const bool version = word == "--version" || word == "-v";
    if (version || word == "--help" || word == "-h") {
      const std::string text = version ? tarnwick::VersionText() : tarnwick::UsageText();
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
      return 0;
    }
  }
  // A word that is not known is a typo that would otherwise start nothing,
  // for ever, without a word.
  tarnwick::Words words;
  std::string unknown;
  if (!tarnwick::ReadWords(argc, argv, &words, &unknown)) {
    const std::string text =
        "tarnwick: unknown word \"" + tarnwick::ForLine(unknown) + "\"; try tarnwick --help\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return tarnwick::kUsageError;
  }
  tarnwick::InitNetworking();
  tarnwick::OnStopRequest([] { tarnwick::quit(); });
  if (argc > 1) tarnwick::autoRun(words);
  tarnwick::interactive();
}
