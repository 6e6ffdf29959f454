#include "Core.UptimePinger.h"

#include "General.DateTime.h"
#include "IPUtil.h"

#include <cerrno>

namespace {

class TIcmpPinger : public IUptimePinger {
public:
  bool Ping(const TUptimeTarget &Target, uint32_t TimeoutMs, uint32_t &RoundTrip) override {
    uint8_t Ttl;
    return FSockets.Ping(Target.Family, Target.Address(), TimeoutMs, RoundTrip, Ttl, FSendError,
                         Target.ScopeId);
  }
  int LastSendError() override { return FSendError; }

private:
  TPingSockets FSockets;
  int FSendError = 0;
};

class TSystemClock : public IUptimeClock {
public:
  std::chrono::system_clock::time_point Now() override { return WallClockNow(); }
  int64_t SteadyMs() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  bool WaitForShutdown(TEvent &Shutdown, int64_t TimeoutMs) override {
    return Shutdown.WaitFor(std::chrono::milliseconds(TimeoutMs)) == TWaitResult::wrSignaled;
  }
};

} // namespace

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

bool IsResourceError(int Error) {
  return Error == EMFILE || Error == ENFILE || Error == ENOMEM || Error == ENOBUFS;
}
