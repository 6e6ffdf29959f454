#pragma once

#include "Core.Timer.h"

#include <atomic>
#include <chrono>
#include <memory>

// True when the command server listens on 127.0.0.1 only ([Parameters] LocalOnly of
// the configuration file); set by the service before the main object is created.
extern bool LocalOnly;

// The running agent. The constructor brings it up in this order: database, logger,
// settings (which start the measuring workers), mail dispatcher, alert list, the
// command server object, the tick, the listeners, then "Vantor has started". The
// destructor (or Shutdown) brings it down in reverse. A start-up failure releases
// what was created and rethrows.
class TMainClass {
public:
  static constexpr const char *ProductName = "Vantor";

  explicit TMainClass(std::chrono::milliseconds TickInterval = std::chrono::milliseconds(1000));
  // Calls Shutdown when it has not run; errors are written to stderr only.
  ~TMainClass();
  TMainClass(const TMainClass &) = delete;
  TMainClass &operator=(const TMainClass &) = delete;

  // Brings the agent down; every step runs, the first error is rethrown at the end.
  void Shutdown();

  // Once a second on the tick thread: tick count to the command server, speed-test
  // schedule, journal flush.
  void TimerTick(TTimer &Sender);
  int TickCount() const { return FTickCount.load(); }

  // A scheduled speed test starts at the ticks that are multiples of the interval in
  // seconds; an interval below 1 minute schedules none.
  static bool SpeedTestDue(int TickCount, int SpeedIntervalMinutes);

private:
  void CreateDatabase();
  void CreateObjects();
  void CreateServers(std::chrono::milliseconds TickInterval);
  void FreeServers();
  void FreeObjects();
  void FreeDatabase();

  std::atomic<int> FTickCount{0};
  std::unique_ptr<TTimer> FTimer;
  // The command server (THttpCommandServer) joins here as FServer.
  bool FShutdownDone = false;
};
