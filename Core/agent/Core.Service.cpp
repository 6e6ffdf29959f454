#include "Core.Service.h"

#include "Common.Types.h"
#include "Core.Config.h"
#include "Core.DB.h"
#include "Core.Logger.h"
#include "Core.Main.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <thread>
#include <unistd.h>

namespace {

// SIGHUP as well: the default action would end the agent without its stop (a closed
// terminal of "make run", a "kill -HUP" meant as a reload), and the agent has no
// configuration it could read again while it runs.
sigset_t StopSignals() {
  sigset_t Set;
  sigemptyset(&Set);
  sigaddset(&Set, SIGTERM);
  sigaddset(&Set, SIGINT);
  sigaddset(&Set, SIGHUP);
  return Set;
}

// Waits until a stop signal arrives or Fatal is set; true for Fatal.
bool WaitForStopOrFatal(int SignalFd, TEvent &Fatal) {
  pollfd Polls[2] = {{SignalFd, POLLIN, 0}, {Fatal.Handle(), POLLIN, 0}};
  for (;;) {
    if (Fatal.IsSet())
      return true;
    if (::poll(Polls, 2, -1) < 0)
      continue;
    if (Fatal.IsSet())
      return true;
    signalfd_siginfo Info;
    if ((Polls[0].revents & POLLIN) && ::read(SignalFd, &Info, sizeof Info) == sizeof Info)
      return false;
  }
}

// Ends the process with status 1 when the stop after an internal error does not finish
// in time (a worker that hangs, a database that never answers).
void StartFatalDeadline() {
  std::thread([] {
    std::this_thread::sleep_for(TVTRService::FatalStopDeadline);
    WriteSystemJournal(LOG_CRIT, "The agent did not stop in time after an internal error");
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(1);
  }).detach();
}

// The data folder is made (with its parents) and checked before the database opens,
// so that a failure names the folder and the system's reason instead of SQLite's
// "unable to open database file".
void PrepareDataFolder(const std::string &Dir) {
  std::error_code Error;
  std::filesystem::create_directories(Dir, Error);
  if (Error)
    throw std::runtime_error("Cannot create the data folder " + Dir + ": " + Error.message());
  if (!std::filesystem::is_directory(Dir, Error))
    throw std::runtime_error("The data folder " + Dir + " is not a folder");
  if (::access(Dir.c_str(), R_OK | W_OK | X_OK) != 0)
    throw std::runtime_error("Cannot write to the data folder " + Dir + ": " +
                             std::strerror(errno));
}

// Every descriptor the hard limit allows: the soft limit (often 1024) is what a flood of
// connections exhausts first. A limit that cannot be raised (a seccomp filter) stays.
void RaiseDescriptorLimit() {
  rlimit Limit{};
  if (::getrlimit(RLIMIT_NOFILE, &Limit) != 0 || Limit.rlim_cur >= Limit.rlim_max)
    return;
  Limit.rlim_cur = Limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &Limit);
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
  WriteSystemJournal(LOG_ERR, Text);
}

TVTRService::TVTRService(TServiceOptions Options) : FOptions(std::move(Options)) {}

TVTRService::~TVTRService() = default;

bool TVTRService::ServiceStart() {
  try {
    bool Given = !FOptions.ConfigPath.empty();
    FConfig = LoadAgentConfig(Given ? FOptions.ConfigPath : TAgentConfig::DefaultPath, Given);
    if (!FOptions.DataDir.empty())
      FConfig.DataDir = FOptions.DataDir;
    if (FOptions.Port != 0)
      FConfig.Port = FOptions.Port;
    PrepareDataFolder(FConfig.DataDir);
    FMain = std::make_unique<TMainClass>(FConfig);
    WriteSystemJournal(LOG_INFO, StartupSummary(FConfig));
    return true;
  } catch (const std::exception &E) {
    WriteServiceErrorEntry(Format(StartErrorText, E.what()));
    return false;
  }
}

bool TVTRService::ServiceStop() {
  if (!FMain)
    return true;
  bool Stopped = true;
  try {
    FMain->Shutdown();
  } catch (const std::exception &E) {
    WriteServiceErrorEntry(Format(StopErrorText, E.what()));
    Stopped = false;
  }
  FMain.reset();
  return Stopped;
}

int TVTRService::Run() {
  // Blocked before any thread starts, so that every thread inherits the mask and the
  // signal waits for the signalfd below, even when it arrives during start-up.
  sigset_t Signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &Signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  TUniqueFd SignalFd(::signalfd(-1, &Signals, SFD_CLOEXEC));
  if (!SignalFd.Valid()) {
    WriteServiceErrorEntry(Format(StartErrorText, "signalfd failed"));
    return 1;
  }
  // A worker that fails, on whatever thread, wakes this thread, which stops the
  // agent and exits with status 1 so that systemd restarts it.
  TEvent Fatal(true, false);
  SetFatalNotifier([&Fatal] { Fatal.SetEvent(); });
  struct TNotifierReset {
    ~TNotifierReset() { SetFatalNotifier(nullptr); }
  } NotifierReset;

  if (!ServiceStart())
    return 1;
  sd_notify(0, "READY=1");
  const bool AfterFatal = WaitForStopOrFatal(SignalFd.Get(), Fatal);
  sd_notify(0, "STOPPING=1");
  if (AfterFatal) {
    StartFatalDeadline();
    StopAfterFatal();
    return 1;
  }
  const bool Stopped = ServiceStop();
  return Stopped && !Fatal.IsSet() ? 0 : 1;
}

void TVTRService::StopAfterFatal() {
  if (!FMain)
    return;
  try {
    FMain->Shutdown(false);
  } catch (const std::exception &E) {
    WriteServiceErrorEntry(Format(StopErrorText, E.what()));
  }
  FMain.reset();
}
