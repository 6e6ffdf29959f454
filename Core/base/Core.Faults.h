#pragma once

#include <chrono>
#include <string>

// Time budgets of the agent's fault handling, and the hooks through which the fault
// tests make it fail on purpose. In a build without VTR_TEST_HOOKS (every release
// build) the budgets are fixed and no hook ever fires.
//
// Test builds read two environment variables at the first call:
//   VTR_TEST_TIME_SCALE=0.05              multiplies every budget (busy time-out, lock
//                                         budget, stall limits, database file check)
//   VTR_TEST_FAULTS=timer-flush@3,uptime-hang@2
//                                         hooks by name, each active from N seconds
//                                         after the first call (0 without "@N")
// and, at InstallTestClock,
//   VTR_TEST_CLOCK_FILE=/tmp/x/clock      the agent's wall clock is the system clock plus
//                                         the seconds this file holds when it is read
//                                         (a clock that is set while the agent runs)
namespace Faults {

// Makes the wall clock of the process follow VTR_TEST_CLOCK_FILE; called once at start.
void InstallTestClock();

// Budget scaled for tests; never below 1 ms.
std::chrono::milliseconds Scaled(std::chrono::milliseconds Budget);
// The scale of a test build from now on (in place of VTR_TEST_TIME_SCALE), for tests that
// run the agent's workers in their own process; returns the scale it replaces.
double SetTimeScale(double Scale);

// True when the named hook is active now.
bool Active(const std::string &Name);
// True the first time it is asked while the named hook is active, false after.
bool FireOnce(const std::string &Name);

// How long another program may hold the database locked before the agent gives up
// and restarts: writes wait for it and are retried until then.
inline std::chrono::milliseconds LockBudget() {
  return Scaled(std::chrono::seconds(60));
}

// One statement's wait for a lock of another program (SQLite's busy time-out).
inline std::chrono::milliseconds BusyTimeout() {
  return Scaled(std::chrono::seconds(3));
}

// How often the agent checks that its database file is still the one it opened.
inline std::chrono::milliseconds DataCheckInterval() {
  return Scaled(std::chrono::seconds(60));
}

} // namespace Faults
