#include "Core.Service.h"

#include "Common.Types.h"
#include "Core.Config.h"
#include "Core.Main.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>

namespace {

// systemd sets JOURNAL_STREAM to "device:inode" of the stream it connected to stderr.
bool StderrIsJournal() {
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

} // namespace

void WriteServiceErrorEntry(const std::string &Text) {
  sd_journal_send("MESSAGE=%s", Text.c_str(), "PRIORITY=%i", LOG_ERR, "SYSLOG_IDENTIFIER=%s",
                  TVTRService::ServiceName, nullptr);
  if (!StderrIsJournal())
    std::fprintf(stderr, "%s\n", Text.c_str());
}

TVTRService::TVTRService(TServiceOptions Options) : FOptions(std::move(Options)) {}

TVTRService::~TVTRService() = default;

bool TVTRService::ServiceStart() {
  try {
    bool Given = !FOptions.ConfigPath.empty();
    AgentConfig = LoadAgentConfig(Given ? FOptions.ConfigPath : TAgentConfig::DefaultPath, Given);
    if (!FOptions.DataDir.empty())
      AgentConfig.DataDir = FOptions.DataDir;
    if (FOptions.Port != 0)
      AgentConfig.Port = FOptions.Port;
    LocalOnly = AgentConfig.LocalOnly;
    FMain = std::make_unique<TMainClass>();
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
  // signal waits for sigwait below, even when it arrives during start-up.
  sigset_t Signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &Signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  if (!ServiceStart())
    return 1;
  sd_notify(0, "READY=1");
  int Signal = 0;
  while (sigwait(&Signals, &Signal) != 0) {
  }
  sd_notify(0, "STOPPING=1");
  return ServiceStop() ? 0 : 1;
}
