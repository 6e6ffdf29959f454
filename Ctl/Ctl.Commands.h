#pragma once

// vtrctl's commands. Each runs its exchanges through the client and returns its
// result as JSON (an object, or an array of rows); null for an action that
// succeeded and has nothing to show.

#include "Ctl.Client.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

using TCtlResult = nlohmann::ordered_json;

// Version, computer name, settings, speed-test state and what keeps the agent
// from measuring.
TCtlResult CtlStatus(TCtlClient &Client, const std::string &Host);

enum class TPeriodList { None, Speed, Ping, Downtime };
// From and To are yyyy-mm-dd (inclusive). Without a list: the period's summary;
// with one: its rows.
TCtlResult CtlPeriod(TCtlClient &Client, const std::string &From, const std::string &To,
                     TPeriodList List);

TCtlResult CtlSettingsGet(TCtlClient &Client);

// The values to change; what is not given keeps the agent's current value. The
// password the agent asks for stays unless NewPassword is given.
struct TSettingsChange {
  std::optional<bool> SpeedEnabled;
  std::optional<bool> UptimeEnabled;
  std::optional<int> PingInterval;  // seconds
  std::optional<int> SpeedInterval; // minutes
  std::optional<std::string> NewPassword;
};
// Applies the change and answers the settings the agent has afterwards.
TCtlResult CtlSettingsSet(TCtlClient &Client, const std::string &Password,
                          const TSettingsChange &Change);

TCtlResult CtlAlertsGet(TCtlClient &Client);
// Replaces the agent's alert list with the JSON array Json.
TCtlResult CtlAlertsSet(TCtlClient &Client, const std::string &Json);
// Runs one alert's actions once. Which is a GUID of the agent's list (braces and
// letter case optional) or the JSON text of an alert. Raises ECtlRefused with the
// agent's reason when an action failed.
TCtlResult CtlAlertsTest(TCtlClient &Client, const std::string &Which);

// The path's layers, a row each (family, layer, address, source, state, reason, since),
// and a last row "outage" with the line's state, the running outage's verdict and why.
// An agent of an older release gives one row with a note instead.
TCtlResult CtlPath(TCtlClient &Client);
// The down periods (DOWNTIME) and name-resolution periods of the days From to To,
// oldest first, each with its verdict and the seconds of each place; "—" as the
// verdict of a period the agent judged not (an older release). Hours: the hours with
// lost cycles by where they were lost instead.
TCtlResult CtlOutages(TCtlClient &Client, const std::string &From, const std::string &To,
                      bool Hours);

TCtlResult CtlRunTest(TCtlClient &Client);
TCtlResult CtlReset(TCtlClient &Client);

// Sends the discovery datagram to Address ("ADDR" or "ADDR:PORT", IPv4) and lists
// the agents that answer within Window. Raises ECtlUnreachable when none does.
TCtlResult CtlDiscover(const std::string &Address, std::chrono::milliseconds Window);

// The contents of a file, or of standard input for "-".
std::string ReadInputFile(const std::string &Path);
// The first line of a password file (a trailing line break is not part of it).
std::string ReadPasswordFile(const std::string &Path);
