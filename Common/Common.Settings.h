#pragma once

#include <string>

// The agent's settings as plain values; the console keeps one copy per device. The
// data budget and the quiet hours came later: a console learns them with their own
// command, and an agent without them leaves them unknown (HasSchedule false).
class TCommonSettings {
public:
  virtual ~TCommonSettings() = default;

  const std::string &Password() const { return FPassword; }
  void SetPassword(const std::string &Value) { FPassword = Value; }
  // Seconds from the start of one ping cycle to the start of the next.
  int PingInterval() const { return FPingInterval; }
  void SetPingInterval(int Value) { FPingInterval = Value; }
  bool SpeedEnabled() const { return FSpeedEnabled; }
  void SetSpeedEnabled(bool Value) { FSpeedEnabled = Value; }
  // Minutes between scheduled speed tests.
  int SpeedInterval() const { return FSpeedInterval; }
  void SetSpeedInterval(int Value) { FSpeedInterval = Value; }
  bool UptimeEnabled() const { return FUptimeEnabled; }
  void SetUptimeEnabled(bool Value) { FUptimeEnabled = Value; }

  // Monthly data budget of the speed tests in GB (decimal); 0: none.
  int DataBudget() const { return FDataBudget; }
  void SetDataBudget(int Value) { FDataBudget = Value; }
  // Quiet hours in minutes after midnight, local time; equal values: none.
  int QuietFrom() const { return FQuietFrom; }
  void SetQuietFrom(int Value) { FQuietFrom = Value; }
  int QuietTo() const { return FQuietTo; }
  void SetQuietTo(int Value) { FQuietTo = Value; }
  bool HasSchedule() const { return FHasSchedule; }
  void SetHasSchedule(bool Value) { FHasSchedule = Value; }

protected:
  std::string FPassword;
  int FPingInterval = 0;
  bool FSpeedEnabled = false;
  int FSpeedInterval = 0;
  bool FUptimeEnabled = false;
  int FDataBudget = 0;
  int FQuietFrom = 0;
  int FQuietTo = 0;
  bool FHasSchedule = false;
};
