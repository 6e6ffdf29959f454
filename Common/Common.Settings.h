#pragma once

#include <string>

// The agent's five settings as plain values; the console keeps one copy per device.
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

protected:
  std::string FPassword;
  int FPingInterval = 0;
  bool FSpeedEnabled = false;
  int FSpeedInterval = 0;
  bool FUptimeEnabled = false;
};
