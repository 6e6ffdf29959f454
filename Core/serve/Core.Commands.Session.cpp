#include "Core.Commands.Session.h"

#include "Common.Streaming.h"
#include "Common.Types.h"
#include "Core.Settings.h"
#include "IPUtil.h"

#include <optional>

void HandleSessionSetup(const TCommandParts &Parts, TCommandReader &, TCommandWriter &Writer) {
  TSettings &Settings = Parts.Settings;
  Writer.WriteString("version", GetAppVersion());
  Writer.WriteString("nodename", GetLocalComputerName());
  TLockGuard<TSettings> Guard(Settings);
  TXMLPushGuard Push(Writer);
  Writer.AddNode("settings");
  Writer.WriteBoolean("speed", Settings.SpeedEnabled());
  Writer.WriteBoolean("uptime", Settings.UptimeEnabled());
  Writer.WriteInteger("ping", Settings.PingInterval());
  Writer.WriteInteger("interval", Settings.SpeedInterval());
}

void HandleSetSettings(const TCommandParts &Parts, TCommandReader &Reader, TCommandWriter &) {
  // Every value is read before anything changes; Change checks the ranges, applies
  // and only then saves, so a refused request leaves the settings as they were.
  // The console always sends the password; a request without one keeps it.
  const bool HasPassword = Reader.HasValue("password");
  const std::string Password = Reader.ReadString("password");
  const bool SpeedEnabled = Reader.ReadBoolean("speed");
  const bool UptimeEnabled = Reader.ReadBoolean("uptime");
  const int PingInterval = Reader.ReadInteger("ping");
  const int SpeedInterval = Reader.ReadInteger("interval");
  Parts.Settings.Change(HasPassword ? std::optional<std::string>(Password) : std::nullopt,
                        SpeedEnabled, UptimeEnabled, PingInterval, SpeedInterval);
}
