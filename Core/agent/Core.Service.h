#pragma once

#include "Core.Config.h"

#include <chrono>
#include <memory>
#include <string>

class TMainClass;

// What the command line gives the service.
struct TServiceOptions {
  // Empty: the default file, whose absence means defaults.
  std::string ConfigPath;
  // Non-empty: overrides [storage] data_dir.
  std::string DataDir;
  // Not 0: overrides [network] port.
  int Port = 0;
};

// The agent as a systemd service in the foreground: SIGTERM, SIGINT and SIGHUP are the
// stop request; readiness and stopping are reported with sd_notify. A failure to start or
// stop is written to the journal (identifier VTRService, priority error) and to stderr.
class TVTRService {
public:
  static constexpr const char *ServiceName = "VTRService";
  static constexpr const char *DisplayName = "Vantoring";
  static constexpr const char *StartErrorText =
      "Unexpected startup error occurred. Error message: %s";
  static constexpr const char *StopErrorText =
      "Unexpected shutdown error occurred. Error message: %s";
  // After an internal error the agent stops what it can within this time, then exits.
  static constexpr std::chrono::seconds FatalStopDeadline{10};

  explicit TVTRService(TServiceOptions Options);
  ~TVTRService();

  // Reads the configuration (LocalOnly included) and creates the main object. On
  // failure writes the start-error entry and returns false.
  bool ServiceStart();
  // Frees the main object; a failure writes the stop-error entry. Returns false then.
  bool ServiceStop();
  bool ServiceShutdown() { return ServiceStop(); }

  // Start, READY=1, wait for SIGTERM, SIGINT or SIGHUP, STOPPING=1, stop. Returns the exit
  // status: 0, or 1 when the start or the stop failed. A fatal error of any worker
  // ends the wait as well: the agent then stops without "has stopped" (within
  // FatalStopDeadline, else it exits at once) and Run returns 1. Blocks the stop
  // signals first, so call it before any other thread exists.
  int Run();

private:
  void StopAfterFatal();

  TServiceOptions FOptions;
  TAgentConfig FConfig;
  std::unique_ptr<TMainClass> FMain;
};

// One journal entry with priority error and identifier VTRService, and the same line on
// stderr unless stderr already goes to the journal.
void WriteServiceErrorEntry(const std::string &Text);

// The line the agent writes to stderr and the journal once it runs: version, data
// file, port and listen address, ping targets, speed-test URL, mail relay.
std::string StartupSummary(const TAgentConfig &Config);
