#pragma once

// The measurement results the alerts are evaluated over, kept with the alerts each
// has already triggered.

#include "Common.Alerts.h"
#include "Core.Speed.h"
#include "Core.Uptime.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Both directions of a failed speed test carry this marker.
constexpr TSpeedItem SpeedTestFailed{-1, -1};

using TClockPoint = std::chrono::system_clock::time_point;

// One buffered result with the alerts (by GUID) it has already triggered.
class TBaseBufferItem {
public:
  explicit TBaseBufferItem(TClockPoint Time) : FTime(Time) {}
  virtual ~TBaseBufferItem() = default;

  TClockPoint Time() const { return FTime; }
  bool WasHandled(const TGuid &Guid) const;
  // Marking an item twice for one alert is a programming error.
  void SetHandled(const TGuid &Guid);
  size_t HandledCount() const { return FHandled.size(); }
  // The time as alert e-mails show it, formatted once: every alert that fires on
  // this item lists it.
  const std::string &TimeText() const;

private:
  // Evaluation asks WasHandled for every alert and result; marks are kept sorted as
  // two words each so that a hundred alerts cost a few compares, not a scan.
  using THandledKey = std::array<uint64_t, 2>;
  static THandledKey HandledKey(const TGuid &Guid);

  TClockPoint FTime;
  std::vector<THandledKey> FHandled;
  mutable std::string FTimeText;
};

class TPingBufferItem : public TBaseBufferItem {
public:
  // PingTime: the cycle's best time in ms, or NoPingReply.
  TPingBufferItem(int32_t PingTime, TClockPoint Time)
      : TBaseBufferItem(Time), FPingTime(PingTime) {}
  int32_t PingTime() const { return FPingTime; }

private:
  int32_t FPingTime;
};

// The latency of one speed test in ms: idle before it and the worse direction's
// 90th percentile while the line was loaded; empty what was not measured.
struct TLoadedFigures {
  std::optional<double> Idle;
  std::optional<double> LoadedP90;
};

class TSpeedBufferItem : public TBaseBufferItem {
public:
  TSpeedBufferItem(const TSpeedItem &Upload, const TSpeedItem &Download, TClockPoint Time,
                   const TLoadedFigures &Latency = {})
      : TBaseBufferItem(Time), FUploadSpeed(Upload), FDownloadSpeed(Download), FLatency(Latency) {}
  const TSpeedItem &UploadSpeed() const { return FUploadSpeed; }
  const TSpeedItem &DownloadSpeed() const { return FDownloadSpeed; }
  const TLoadedFigures &Latency() const { return FLatency; }

private:
  TSpeedItem FUploadSpeed;
  TSpeedItem FDownloadSpeed;
  TLoadedFigures FLatency;
};

using TBaseBufferItemArray = std::vector<TBaseBufferItem *>;

// Owning list of buffer items in arrival order.
template <class T> class TBaseBufferList {
public:
  void Add(std::unique_ptr<T> Item) { FItems.push_back(std::move(Item)); }
  // The newest Count items, oldest first; empty when fewer than Count are held.
  TBaseBufferItemArray GetNewestItems(int Count) const {
    TBaseBufferItemArray Result;
    if (Count <= 0 || static_cast<size_t>(Count) > FItems.size())
      return Result;
    Result.reserve(static_cast<size_t>(Count));
    for (size_t I = FItems.size() - static_cast<size_t>(Count); I < FItems.size(); ++I)
      Result.push_back(FItems[I].get());
    return Result;
  }
  // Item Age counted from the newest (0), for evaluation without copying.
  const T &Newest(size_t Age) const { return *FItems[FItems.size() - 1 - Age]; }
  size_t Count() const { return FItems.size(); }
  // Frees the oldest items beyond Keep.
  void Trim(size_t Keep) {
    while (FItems.size() > Keep)
      FItems.pop_front();
  }

private:
  std::deque<std::unique_ptr<T>> FItems;
};

// Local date and time of a result as shown in alert e-mails: the locale's form when
// one is set, "yyyy-mm-dd hh:mm:ss" under the C locale.
std::string FormatAlertTime(TClockPoint Time);
