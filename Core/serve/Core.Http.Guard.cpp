#include "Core.Http.Guard.h"

#include "Core.Config.h"

#include <arpa/inet.h>

#include <algorithm>

namespace {

std::chrono::milliseconds Milliseconds(double Seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(Seconds * 1000 + 0.5));
}

// Entries of addresses that stopped failing are kept this long after their last
// wait ended, so that a slow brute force still meets its grown delay.
constexpr auto ForgetAfter = std::chrono::hours(1);
constexpr size_t PruneAbove = 4096;
// A successful login makes its address trusted this long.
constexpr auto TrustedFor = std::chrono::hours(1);

} // namespace

TServerLimits TServerLimits::FromConfig(const TAgentConfig &Config) {
  TServerLimits Limits;
  Limits.RequestTimeout = Milliseconds(Config.RequestTimeout);
  Limits.WriteTimeout = Limits.RequestTimeout;
  Limits.IdleTimeout = Milliseconds(Config.IdleTimeout);
  Limits.LoginDelay = Milliseconds(Config.LoginDelay);
  Limits.LoginDelayMax = Milliseconds(Config.LoginDelayMax);
  Limits.LoginLogInterval = Milliseconds(Config.LoginLogInterval);
  Limits.RemoteRefusalLogInterval = Milliseconds(Config.RemoteRefusalLogInterval);
  Limits.ConnectionsPerAddress = Config.ConnectionsPerAddress;
  Limits.Connections = Config.Connections;
  Limits.TrustedConnections = Config.Connections / 4;
  Limits.LoginRate = Config.LoginRate;
  return Limits;
}

std::string PlainAddress(const std::string &Address) {
  const std::string Mapped = "::ffff:";
  if (Address.size() > Mapped.size() && Address.compare(0, Mapped.size(), Mapped) == 0 &&
      Address.find('.') != std::string::npos)
    return Address.substr(Mapped.size());
  return Address;
}

bool IsLoopbackAddress(const std::string &Address) {
  const std::string Plain = PlainAddress(Address);
  in_addr V4{};
  if (::inet_pton(AF_INET, Plain.c_str(), &V4) == 1)
    return (ntohl(V4.s_addr) >> 24) == 127;
  in6_addr V6{};
  return ::inet_pton(AF_INET6, Plain.c_str(), &V6) == 1 && IN6_IS_ADDR_LOOPBACK(&V6);
}

// --- TAddressCounter ----------------------------------------------------------

bool TAddressCounter::TryAdd(const std::string &Address) {
  std::lock_guard<std::mutex> Guard(FMutex);
  int &Count = FCount[Address];
  if (Count >= FMax)
    return false;
  ++Count;
  return true;
}

void TAddressCounter::Remove(const std::string &Address) {
  std::lock_guard<std::mutex> Guard(FMutex);
  auto Found = FCount.find(Address);
  if (Found != FCount.end() && --Found->second <= 0)
    FCount.erase(Found);
}

// --- TReportGate --------------------------------------------------------------

bool TReportGate::Pass(const std::string &Key, std::chrono::milliseconds Interval, int &Held) {
  const auto Now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> Guard(FMutex);
  if (FEntries.size() > PruneAbove)
    std::erase_if(FEntries,
                  [&](const auto &Entry) { return Now - Entry.second.Last > ForgetAfter; });
  auto [Entry, Added] = FEntries.try_emplace(Key);
  if (!Added && Now - Entry->second.Last < Interval) {
    ++Entry->second.Held;
    return false;
  }
  Held = Added ? 0 : Entry->second.Held;
  Entry->second.Last = Now;
  Entry->second.Held = 0;
  return true;
}

// --- TLoginThrottle -----------------------------------------------------------

TLoginThrottle::TLoginThrottle(const TServerLimits &Limits)
    : FLimits(Limits), FTokens(std::max(1.0, Limits.LoginRate)), FRefilled(TClock::now()) {}

std::chrono::milliseconds TLoginThrottle::DelayAfter(int Failures) const {
  if (Failures <= 0)
    return std::chrono::milliseconds(0);
  auto Delay = FLimits.LoginDelay;
  for (int I = 1; I < Failures && Delay < FLimits.LoginDelayMax; ++I)
    Delay *= 2;
  return std::min(Delay, FLimits.LoginDelayMax);
}

void TLoginThrottle::Forget(TClock::time_point Now) {
  if (FEntries.size() > PruneAbove)
    std::erase_if(FEntries, [&](const auto &Entry) {
      return !Entry.second.Busy && Now - Entry.second.NextTurn > ForgetAfter;
    });
  if (FTrusted.size() > PruneAbove)
    std::erase_if(FTrusted, [&](const auto &Entry) { return Entry.second < Now; });
}

bool TLoginThrottle::TrustedLocked(const std::string &Address, TClock::time_point Now) const {
  if (IsLoopbackAddress(Address))
    return true;
  auto Found = FTrusted.find(Address);
  return Found != FTrusted.end() && Found->second > Now;
}

bool TLoginThrottle::Trusted(const std::string &Address) {
  std::lock_guard<std::mutex> Guard(FMutex);
  return TrustedLocked(Address, TClock::now());
}

TLoginThrottle::TClock::time_point TLoginThrottle::TokenDue(TClock::time_point Now) {
  if (FLimits.LoginRate <= 0)
    return Now;
  const double Burst = std::max(1.0, FLimits.LoginRate);
  FTokens = std::min(Burst, FTokens + std::chrono::duration<double>(Now - FRefilled).count() *
                                          FLimits.LoginRate);
  FRefilled = Now;
  if (FTokens >= 1)
    return Now;
  return Now + std::chrono::duration_cast<TClock::duration>(
                   std::chrono::duration<double>((1 - FTokens) / FLimits.LoginRate));
}

bool TLoginThrottle::WaitTurn(const std::string &Address, const std::atomic<bool> &Cancelled) {
  std::unique_lock<std::mutex> Lock(FMutex);
  Forget(TClock::now());
  for (;;) {
    if (FStopped || Cancelled)
      return false;
    const auto Now = TClock::now();
    TEntry &Entry = FEntries[Address];
    // The entry may go while this waits (a success of the same address).
    if (Entry.Busy) {
      FChanged.wait(Lock);
      continue;
    }
    if (Now < Entry.NextTurn) {
      FChanged.wait_until(Lock, TClock::time_point(Entry.NextTurn));
      continue;
    }
    if (!TrustedLocked(Address, Now)) {
      if (FChecking >= FLimits.ConcurrentChecks) {
        FChanged.wait(Lock);
        continue;
      }
      if (const auto Due = TokenDue(Now); Due > Now) {
        FChanged.wait_until(Lock, Due);
        continue;
      }
      if (FLimits.LoginRate > 0)
        FTokens -= 1;
      ++FChecking;
      Entry.HoldsSlot = true;
    }
    Entry.Busy = true;
    return true;
  }
}

void TLoginThrottle::EndAttempt(TEntry &Entry) {
  Entry.Busy = false;
  if (Entry.HoldsSlot)
    --FChecking;
  Entry.HoldsSlot = false;
  FChanged.notify_all();
}

void TLoginThrottle::Failed(const std::string &Address) {
  std::lock_guard<std::mutex> Guard(FMutex);
  TEntry &Entry = FEntries[Address];
  EndAttempt(Entry);
  ++Entry.Failures;
  Entry.NextTurn = TClock::now() + DelayAfter(Entry.Failures);
}

void TLoginThrottle::Succeeded(const std::string &Address) {
  std::lock_guard<std::mutex> Guard(FMutex);
  if (auto Found = FEntries.find(Address); Found != FEntries.end()) {
    EndAttempt(Found->second);
    FEntries.erase(Found);
  }
  FTrusted[Address] = TClock::now() + TrustedFor;
  FChanged.notify_all();
}

void TLoginThrottle::Release(const std::string &Address) {
  std::lock_guard<std::mutex> Guard(FMutex);
  auto Found = FEntries.find(Address);
  if (Found != FEntries.end()) {
    EndAttempt(Found->second);
    if (Found->second.Failures == 0)
      FEntries.erase(Found);
  }
  FChanged.notify_all();
}

std::chrono::milliseconds TLoginThrottle::CurrentDelay(const std::string &Address) {
  std::lock_guard<std::mutex> Guard(FMutex);
  auto Found = FEntries.find(Address);
  if (Found == FEntries.end())
    return std::chrono::milliseconds(0);
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(Found->second.NextTurn -
                                                                        TClock::now()));
}

void TLoginThrottle::Wake() {
  std::lock_guard<std::mutex> Guard(FMutex);
  FChanged.notify_all();
}

void TLoginThrottle::Stop() {
  std::lock_guard<std::mutex> Guard(FMutex);
  FStopped = true;
  FChanged.notify_all();
}
