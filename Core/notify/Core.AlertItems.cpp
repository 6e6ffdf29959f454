/*
 * Marks buffered results with the alerts that have fired on them and formats their times in local
 * time. SetHandled and WasHandled share one sorted key vector, so both must build their keys
 * through HandledKey.
 */
#include "Core.AlertItems.h"

#include <cassert>
#include <clocale>
#include <cstring>
#include <ctime>

bool TBaseBufferItem::WasHandled(const TGuid &Guid) const {
  return std::binary_search(FHandled.begin(), FHandled.end(), HandledKey(Guid));
}

void TBaseBufferItem::SetHandled(const TGuid &Guid) {
  assert(!WasHandled(Guid) && "Core.Alerts: item already handled for this alert");
  THandledKey Key = HandledKey(Guid);
  FHandled.insert(std::upper_bound(FHandled.begin(), FHandled.end(), Key), Key);
}

TBaseBufferItem::THandledKey TBaseBufferItem::HandledKey(const TGuid &Guid) {
  THandledKey Key;
  // The words are in the machine's byte order, so the keys sort consistently here but not in the
  // order of the GUID texts.
  std::memcpy(Key.data(), Guid.Bytes.data(), sizeof(Key));
  return Key;
}

const std::string &TBaseBufferItem::TimeText() const {
  if (FTimeText.empty())
    FTimeText = FormatAlertTime(FTime);
  return FTimeText;
}

std::string FormatAlertTime(TClockPoint Time) {
  time_t Seconds = std::chrono::system_clock::to_time_t(Time);
  struct tm Local;
  localtime_r(&Seconds, &Local);
  // With a null locale setlocale only reports the current one.
  const char *Locale = std::setlocale(LC_TIME, nullptr);
  // The C locale's "%x" has a two-digit year and month first; ISO is unambiguous.
  bool Plain = !Locale || std::strcmp(Locale, "C") == 0 || std::strcmp(Locale, "POSIX") == 0;
  char Text[128];
  size_t Length = std::strftime(Text, sizeof(Text), Plain ? "%Y-%m-%d %H:%M:%S" : "%x %X", &Local);
  return std::string(Text, Length);
}
