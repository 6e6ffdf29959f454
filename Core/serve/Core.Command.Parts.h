#pragma once

// The parts of the agent that the console's commands read and change, handed to
// the command server by the agent's main object.

#include "Core.Http.Guard.h"
#include "Core.Path.h"

#include <functional>
#include <string>

class TAlertBuffers;
class TAlertList;
class TSQLiteDBEx;
class TSettings;
class TSpeedTest;
class TUptimeMonitor;
class TCommandReader;
class TCommandWriter;
struct TAgentConfig;

// References stay valid while the command server lives. Handlers meet the rest of
// the agent only through the locks of Settings, Database and Alerts.
struct TCommandParts {
  TSQLiteDBEx &Database;
  TSettings &Settings;
  TAlertList &Alerts;
  TAlertBuffers &AlertBuffers;
  // The measuring workers, created and freed by the settings under their lock: each
  // is called with the Settings lock held and gives null while its worker is off.
  std::function<TUptimeMonitor *()> UptimeMonitor;
  std::function<TSpeedTest *()> SpeedTest;
  // The path's layers as the uptime monitor knows them now; empty: not known.
  std::function<TPathSnapshot()> PathSnapshot;
  // Where the running outage is, for people ("provider (router answers, provider's
  // first hop silent)"); empty while the line is up or nobody judges it.
  std::function<std::string()> RunningVerdictText;
  // The line's state as the fault locator judges it now (XmlGetPath's "outage");
  // empty: nobody judges it.
  std::function<TRunningOutage()> RunningOutage;
};

// Where the command server listens and what a client may cost it.
struct TCommandServerOptions {
  int Port = 0;
  // 127.0.0.1 only ([Parameters] LocalOnly).
  bool LocalOnly = false;
  TServerLimits Limits;
  // PEM files of the certificate and the key; empty: plain HTTP.
  std::string TlsCert, TlsKey;

  // Port, LocalOnly, limits and TLS files of the configuration file.
  static TCommandServerOptions FromConfig(const TAgentConfig &Config);
};
