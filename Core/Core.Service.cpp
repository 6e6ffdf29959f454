/*
 * Takes the agent from start to stop as a systemd service. Run blocks the stop signals, lets
 * ServiceStart load the configuration, prepare the data folder and build FMain, then sleeps in
 * sigwait until SIGTERM or SIGINT arrives and finishes through ServiceStop. A standard exception
 * from starting or from Shutdown becomes an error entry and an exit code of 1. AgentConfig is
 * shared state and has to be complete, with the values of FOptions applied, before FMain is
 * constructed.
 */
#include "Core.Service.h"

#include "Common.Types.h"
#include "Core.Config.h"
#include "Core.DB.h"
#include "Core.Main.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

namespace {

// systemd sets JOURNAL_STREAM to "device:inode" of the stream it connected to stderr.
bool StderrIsJournal() {
  // The variable is inherited and may outlive a redirection of stderr, so its numbers are compared
  // with the descriptor as it is now. A missing or malformed value counts as not the journal.
  const char *Stream = std::getenv("JOURNAL_STREAM");
  struct stat Info;
  if (!Stream || ::fstat(STDERR_FILENO, &Info) != 0)
    return false;
  unsigned long long Device = 0, Inode = 0;
  if (std::sscanf(Stream, "%llu:%llu", &Device, &Inode) != 2)
    return false;
  return Device == Info.st_dev && Inode == Info.st_ino;
}

sigset_t StopSignals() {
  sigset_t Set;
  sigemptyset(&Set);
  sigaddset(&Set, SIGTERM);
  sigaddset(&Set, SIGINT);
  return Set;
}

void WriteServiceEntry(int Priority, const std::string &Text) {
  // Text goes through "%s", so a percent sign in it is not taken as a format. The copy to stderr
  // is left out when stderr is the journal, which would otherwise hold the entry twice.
  sd_journal_send("MESSAGE=%s", Text.c_str(), "PRIORITY=%i", Priority, "SYSLOG_IDENTIFIER=%s",
                  TVTRService::ServiceName, nullptr);
  if (!StderrIsJournal())
    std::fprintf(stderr, "%s\n", Text.c_str());
}

// The data folder is made (with its parents) and checked before the database opens,
// so that a failure names the folder and the system's reason instead of SQLite's
// "unable to open database file".
void PrepareDataFolder(const std::string &Dir) {
  // A folder that already exists is no error here.
  std::error_code Error;
  std::filesystem::create_directories(Dir, Error);
  if (Error)
    throw std::runtime_error("Cannot create the data folder " + Dir + ": " + Error.message());
  if (!std::filesystem::is_directory(Dir, Error))
    throw std::runtime_error("The data folder " + Dir + " is not a folder");
  // Creating files in a folder needs search permission (X_OK) as well as write permission.
  if (::access(Dir.c_str(), R_OK | W_OK | X_OK) != 0)
    throw std::runtime_error("Cannot write to the data folder " + Dir + ": " +
                             std::strerror(errno));
}

} // namespace

std::string StartupSummary(const TAgentConfig &Config) {
  std::string Targets;
  for (const std::string &Target : Config.UptimeTargets)
    Targets += (Targets.empty() ? "" : " ") + Target;
  std::string Mail = Config.MailHost.empty()
                         ? std::string("no mail relay")
                         : "mail relay " + Config.MailHost + ":" + std::to_string(Config.MailPort);
  return Format("vtragent %s: data %s, port %d on %s, ping targets %s, speed test %s, %s",
                GetAppVersion().c_str(), TDatabase::DatabasePath(Config.DataDir).c_str(),
                Config.Port, Config.LocalOnly ? "127.0.0.1 only" : "every address", Targets.c_str(),
                Config.SpeedTestUrl.c_str(), Mail.c_str());
}

void WriteServiceErrorEntry(const std::string &Text) {
  WriteServiceEntry(LOG_ERR, Text);
}

TVTRService::TVTRService(TServiceOptions Options) : FOptions(std::move(Options)) {}

TVTRService::~TVTRService() = default;

bool TVTRService::ServiceStart() {
  try {
    bool Given = !FOptions.ConfigPath.empty();
    AgentConfig = LoadAgentConfig(Given ? FOptions.ConfigPath : TAgentConfig::DefaultPath, Given);
    // An empty DataDir or a Port of 0 in the options means not given, and the value from the
    // configuration stays.
    if (!FOptions.DataDir.empty())
      AgentConfig.DataDir = FOptions.DataDir;
    if (FOptions.Port != 0)
      AgentConfig.Port = FOptions.Port;
    LocalOnly = AgentConfig.LocalOnly;
    PrepareDataFolder(AgentConfig.DataDir);
    FMain = std::make_unique<TMainClass>();
    WriteServiceEntry(LOG_INFO, StartupSummary(AgentConfig));
    return true;
  } catch (const std::exception &E) {
    WriteServiceErrorEntry(Format(StartErrorText, E.what()));
    return false;
  }
}

bool TVTRService::ServiceStop() {
  // Nothing to stop after a failed start or an earlier stop, which counts as success.
  if (!FMain)
    return true;
  bool Stopped = true;
  try {
    FMain->Shutdown();
  } catch (const std::exception &E) {
    WriteServiceErrorEntry(Format(StopErrorText, E.what()));
    Stopped = false;
  }
  // The object is freed even when Shutdown threw; only the return value tells of the failure.
  FMain.reset();
  return Stopped;
}

int TVTRService::Run() {
  // Blocked before any thread starts, so that every thread inherits the mask and the
  // signal waits for sigwait below, even when it arrives during start-up.
  sigset_t Signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &Signals, nullptr);
  // Writing to a connection the peer has closed then fails with EPIPE instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  if (!ServiceStart())
    return 1;
  // Sent only after a complete start, so systemd does not take a failing agent for a running one.
  // Without a notify socket the call does nothing.
  sd_notify(0, "READY=1");
  int Signal = 0;
  while (sigwait(&Signals, &Signal) != 0) {
  }
  sd_notify(0, "STOPPING=1");
  return ServiceStop() ? 0 : 1;
}
