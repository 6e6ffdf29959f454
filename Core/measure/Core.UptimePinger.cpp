/*
 * Sends the ICMP echoes and reads the clocks for the uptime monitor, and sorts errno values into
 * permission and resource failures. A single target goes through Ping, and LastSendError then
 * tells a failed send from a missing reply. Path layers go through PingLayers: the ICMP class
 * sends them all before it waits, while the interface's default calls Ping for one layer after
 * another. The concrete classes are local to this unit, so callers get them from the two
 * factories.
 */
#include "Core.UptimePinger.h"

#include "General.DateTime.h"
#include "IPUtil.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>

namespace {

class TIcmpPinger : public IUptimePinger {
public:
  bool Ping(const TUptimeTarget &Target, uint32_t TimeoutMs, uint32_t &RoundTrip) override {
    uint8_t Ttl;
    return FSockets.Ping(Target.Family, Target.Address(), TimeoutMs, RoundTrip, Ttl, FSendError,
                         Target.ScopeId);
  }
  int LastSendError() override { return FSendError; }
  // All layer echoes go out at once and are collected together, each over a session of
  // its own kept while its layer is probed: a silent layer costs the time-out once.
  std::vector<TEchoResult> PingLayers(const std::vector<TUptimeTarget> &Layers,
                                      uint32_t TimeoutMs) override {
    std::map<std::string, std::unique_ptr<TEchoSession>> Kept;
    std::vector<TEchoSession *> Sessions;
    for (const TUptimeTarget &Layer : Layers) {
      std::unique_ptr<TEchoSession> &Session = Kept[Layer.Text];
      if (auto Known = FSessions.find(Layer.Text); Known != FSessions.end())
        Session = std::move(Known->second);
      else if (!Session)
        Session = std::make_unique<TEchoSession>(Layer.Family, Layer.Address(), Layer.ScopeId);
      Sessions.push_back(Session.get());
    }
    // Sessions of layers absent from this call are closed here. The raw pointers in Sessions stay
    // good, because moving the map does not move the objects it owns.
    FSessions = std::move(Kept);
    std::vector<TEchoResult> Results(Layers.size());
    for (size_t I = 0; I < Sessions.size(); ++I) {
      // No socket: nothing measured. Not sent (no route): as silent as a lost one.
      Results[I].Tried = Sessions[I]->Valid();
      Results[I].Sent = Results[I].Tried && Sessions[I]->Send();
    }
    // One deadline for all layers, set after the last send. With 1000 ms and a silent first layer,
    // the second is left with about 0 ms, and the clamp below keeps a passed deadline from
    // becoming a negative wait.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (size_t I = 0; I < Sessions.size(); ++I) {
      if (!Results[I].Sent)
        continue;
      const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
          Deadline - std::chrono::steady_clock::now());
      double RoundTripMs = 0;
      if (Sessions[I]->Receive(std::max<int64_t>(Left.count(), 0), RoundTripMs)) {
        Results[I].Answered = true;
        // Fractions are cut off: 12.9 ms is stored as 12, and a reply within 1 ms as 0, so
        // Answered, not RoundTrip, tells whether a reply came.
        Results[I].RoundTrip = static_cast<uint32_t>(RoundTripMs);
      }
    }
    return Results;
  }

private:
  TPingSockets FSockets;
  int FSendError = 0;
  std::map<std::string, std::unique_ptr<TEchoSession>> FSessions; // by layer address
};

class TSystemClock : public IUptimeClock {
public:
  std::chrono::system_clock::time_point Now() override { return WallClockNow(); }
  int64_t SteadyMs() override {
    using namespace std::chrono;
    // Counts from an arbitrary epoch, so only differences between two readings mean anything.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  bool WaitForShutdown(TEvent &Shutdown, int64_t TimeoutMs) override {
    return Shutdown.WaitFor(std::chrono::milliseconds(TimeoutMs)) == TWaitResult::wrSignaled;
  }
};

} // namespace

// Waits for each layer in turn, so three silent layers at 1000 ms can take 3 seconds.
std::vector<TEchoResult> IUptimePinger::PingLayers(const std::vector<TUptimeTarget> &Layers,
                                                   uint32_t TimeoutMs) {
  std::vector<TEchoResult> Results(Layers.size());
  for (size_t I = 0; I < Layers.size(); ++I) {
    TEchoResult &Result = Results[I];
    uint32_t RoundTrip = 0;
    if (Ping(Layers[I], TimeoutMs, RoundTrip)) {
      Result = {true, true, true, RoundTrip};
      continue;
    }
    // Read before the next Ping replaces it. 0 means the echo went out and no reply came: Tried
    // and Sent are true, Answered stays false.
    const int Error = LastSendError();
    // EINVAL: an address the socket refuses (a link-local one without its interface).
    Result.Tried = !IsNotMeasured(Error) && Error != EINVAL;
    Result.Sent = Error == 0;
  }
  return Results;
}

std::unique_ptr<IUptimePinger> IcmpUptimePinger() {
  return std::make_unique<TIcmpPinger>();
}

std::unique_ptr<IUptimeClock> SystemUptimeClock() {
  return std::make_unique<TSystemClock>();
}

bool IsPermissionError(int Error) {
  return Error == EPERM || Error == EACCES;
}

// EMFILE is the process's own descriptor limit, ENFILE the system-wide one; ENOMEM and ENOBUFS
// mean the kernel lacks memory or buffers.
bool IsResourceError(int Error) {
  return Error == EMFILE || Error == ENFILE || Error == ENOMEM || Error == ENOBUFS;
}
