#pragma once

#include "Core.Families.h"
#include "Core.Latency.h"
#include "Core.Types.h"
#include "General.DateTime.h"

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Connection state of the uptime monitor; csNone until its first cycle completed.
enum TConnState : uint8_t { csNone, csUp, csDown };

// The marker for "no reply" in ping times throughout measurement and alerts.
inline constexpr int32_t NoPingReply = 2147483647;

// One address the monitor pings, parsed from the configuration.
struct TUptimeTarget {
  std::string Text;
  int Family = AF_INET; // AF_INET or AF_INET6
  in_addr Address4{};
  in6_addr Address6{};

  // Throws std::invalid_argument when Text is neither an IPv4 nor an IPv6 address.
  static TUptimeTarget Parse(const std::string &Text);
};

// Sends one echo; the monitor's only way to reach the network (tests replace it).
class IUptimePinger {
public:
  virtual ~IUptimePinger() = default;
  virtual bool Ping(const TUptimeTarget &Target, uint32_t TimeoutMs, uint32_t &RoundTrip) = 0;
  // After a failed Ping: the errno that kept the echo from being sent at all (EPERM,
  // EACCES, ENETUNREACH), or 0 when it went out and no reply came.
  virtual int LastSendError() { return 0; }
};

// The monitor's time: the wall clock for the rows, a steady millisecond count for
// the cycle schedule, and the wait between cycles (tests replace it).
class IUptimeClock {
public:
  virtual ~IUptimeClock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  virtual int64_t SteadyMs() = 0;
  // Waits on Shutdown for up to TimeoutMs; true when Shutdown was set.
  virtual bool WaitForShutdown(TEvent &Shutdown, int64_t TimeoutMs) = 0;
};

// Pings the configured targets once every ping interval, keeps the hourly UPTIME
// counters, records down periods in DOWNTIME and feeds the alert buffers.
// Construction starts the worker; destruction stops it (an echo in progress runs to
// its 1000 ms time-out).
//
// When not one echo of a cycle may be sent (no permission for ICMP sockets), nothing
// was measured: the cycle is not stored, the state is left as it is, one error names
// the cause and the fix, Problem() reports it, and the next try comes after
// CannotPingRetryMs. A family without a route to any of its targets is written to
// the journal once; the other family's echoes still decide the cycle.
class TUptimeMonitor : public TWaitableThread {
public:
  static constexpr uint32_t EchoTimeoutMs = 1000;
  static constexpr int64_t CannotPingRetryMs = 60000;

  // Targets are pinged IPv4 first, then IPv6, each in the given order. An address
  // that is neither IPv4 nor IPv6, or an empty list, throws std::invalid_argument
  // before the thread starts. Null Pinger / Clock select the real ICMP echo and the system clock.
  explicit TUptimeMonitor(const std::vector<std::string> &Targets,
                          std::unique_ptr<IUptimePinger> Pinger = nullptr,
                          std::unique_ptr<IUptimeClock> Clock = nullptr);
  // The configured targets ([uptime] targets).
  TUptimeMonitor();
  ~TUptimeMonitor() override;

  // Best round-trip time of the last completed cycle; NoPingReply when all failed.
  int32_t PingTime() const { return FPingTime.load(); }
  TConnState ConnState() const { return FConnState.load(); }
  // Local time of the last change of ConnState.
  TDateTime ChangeTime() const;
  // Completed cycles since start (for tests and benchmarks).
  int64_t Cycles() const { return FCycles.load(); }
  // Why the monitor measures nothing now (pings cannot be sent); empty while it measures.
  std::string Problem() const;
  // Each target's answer in the last cycle and each family's state.
  const TFamilyWatch &Families() const { return *FFamilies; }

protected:
  void ProtectedExecute() override;

private:
  // One cycle; returns the number of echoes that succeeded, or -1 when not one echo
  // could be sent for lack of permission (nothing is recorded then).
  int RunCycle();
  void SetProblem(const std::string &Text);
  void NoteUnroutedFamilies(const bool (&Sent)[2], const int (&Errors)[2]);
  void RecordGoodCycle(int32_t BestTime);
  void RecordLostCycle();
  void EndDownPeriod();
  void ExecuteDowntimeAlerts(std::chrono::system_clock::time_point Started);
  // Each echo's round trip per target and hour, each family's connectivity.
  void RecordShape(const std::vector<TEchoResult> &Echoes);
  void StoreShape();
  int64_t ReadPeriodMs();

  std::vector<TUptimeTarget> FTargets;
  std::unique_ptr<IUptimePinger> FPinger;
  std::unique_ptr<IUptimeClock> FClock;
  std::atomic<int32_t> FPingTime{NoPingReply};
  int32_t FLastTime = NoPingReply;
  std::atomic<TConnState> FConnState{csNone};
  std::atomic<std::chrono::system_clock::time_point> FChangeTime{};
  std::atomic<int64_t> FCycles{0};
  mutable std::mutex FProblemLock;
  std::string FProblem;
  bool FUnrouted[2] = {false, false}; // IPv4, IPv6: reported as without a route
  std::unique_ptr<TLatencyRecorder> FLatency;
  std::unique_ptr<TFamilyWatch> FFamilies;
};

// The agent's uptime monitor while uptime monitoring is enabled; created and freed
// by Settings (ApplyCommonParams), freed at stop by TMainClass.
extern TUptimeMonitor *UptimeMonitor;
