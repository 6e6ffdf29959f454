#pragma once

// The uptime monitor's ways to the network and to time, which tests replace.

#include "Common.Types.h"
#include "Core.Latency.h"
#include "Core.Measurements.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

// Sends one echo; the monitor's only way to reach the network (tests replace it).
class IUptimePinger {
public:
  virtual ~IUptimePinger() = default;
  virtual bool Ping(const TUptimeTarget &Target, uint32_t TimeoutMs, uint32_t &RoundTrip) = 0;
  // After a failed Ping: the errno that kept the echo from being sent at all (EPERM,
  // EACCES, ENETUNREACH), or 0 when it went out and no reply came.
  virtual int LastSendError() { return 0; }
  // One echo to each of the path's layers (the home router, the provider's first hop)
  // with TimeoutMs each, a result per layer: Tried false when the echo was not allowed
  // or had no socket (nothing measured), Sent false when it could not go out (no route:
  // as silent as a lost one). By default one after another through Ping.
  virtual std::vector<TEchoResult> PingLayers(const std::vector<TUptimeTarget> &Layers,
                                              uint32_t TimeoutMs);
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

// The real ICMP echo: one socket per family for the pinger's lifetime, not one per echo.
std::unique_ptr<IUptimePinger> IcmpUptimePinger();
std::unique_ptr<IUptimeClock> SystemUptimeClock();

bool IsPermissionError(int Error);
// No socket to be had: the process is out of descriptors, the system out of them or of memory.
bool IsResourceError(int Error);
// The echo was never sent for a reason that is no loss of the line.
inline bool IsNotMeasured(int Error) {
  return IsPermissionError(Error) || IsResourceError(Error);
}
