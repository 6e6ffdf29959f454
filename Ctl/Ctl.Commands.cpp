/*
 * Turns vtrctl's commands into exchanges with an agent and the answers into JSON. The client
 * commands follow one path: Execute sends the request, small helpers walk the returned reader, and
 * the values are copied into ordered_json, which keeps keys in the order they are added. Every
 * Execute on a client reuses the same reader, so values are copied out before the next exchange.
 * Discovery works without a client, over a UDP socket of its own. Failures leave as exceptions; a
 * null result stands for a command with nothing to show.
 */
#include "Ctl.Commands.h"

#include "Common.HttpComm.h"
#include "Common.Types.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <system_error>

using nlohmann::ordered_json;

namespace {

// The zero date stands for "no data" in answers.
ordered_json DateTimeValue(TDateTime Value) {
  return Value == 0 ? ordered_json() : ordered_json(IsoDateTimeText(Value));
}
ordered_json DateValue(TDateTime Value) {
  return Value == 0 ? ordered_json() : ordered_json(IsoDateText(Value));
}

const char *SpeedTestStateName(int State) {
  switch (State) {
  case 0:
    return "idle";
  case 1:
    return "upload";
  case 2:
    return "download";
  }
  return "unknown";
}

// Maps the agent's names to the keys of the JSON result, which carry the unit: "interval" becomes
// speed_interval_min and "ping" becomes ping_interval_s. WriteSettings is the reverse mapping, so
// a setting added here has to be added there too, or CtlSettingsSet would not send it.
ordered_json ReadSettings(TCommandReader &Reader) {
  TXMLPushGuard Push(Reader);
  Reader.SelectNode("settings");
  return {{"speed", Reader.ReadBoolean("speed")},
          {"speed_interval_min", Reader.ReadInteger("interval")},
          {"uptime", Reader.ReadBoolean("uptime")},
          {"ping_interval_s", Reader.ReadInteger("ping")}};
}

// Reads each item of the list Name into a row.
template <class TReadRow>
ordered_json ReadList(TCommandReader &Reader, const char *Name, TReadRow ReadRow) {
  // A list that is absent gives an empty array, not null, so callers can iterate over the result
  // without a check.
  ordered_json Rows = ordered_json::array();
  TXMLPushGuard Push(Reader);
  if (!Reader.TrySelectNode(Name))
    return Rows;
  for (int I = 0, Count = Reader.ChildCount(); I < Count; ++I) {
    // Each pass needs its own guard: SelectChild counts from the list node, so the reader has to
    // be back there before the next item.
    TXMLPushGuard Item(Reader);
    Reader.SelectChild(I);
    Rows.push_back(ReadRow());
  }
  return Rows;
}

// Reads the group Name into an object; null when the answer has none.
template <class TReadGroup>
ordered_json ReadGroup(TCommandReader &Reader, const char *Name, TReadGroup ReadGroupValues) {
  TXMLPushGuard Push(Reader);
  if (!Reader.TrySelectNode(Name))
    return ordered_json();
  return ReadGroupValues();
}

std::string NormalisedGuid(std::string Text) {
  // "{ab-1}" and "AB-1" both become "AB-1", so a GUID matches with or without braces and in either
  // letter case.
  Text.erase(std::remove_if(Text.begin(), Text.end(), [](char C) { return C == '{' || C == '}'; }),
             Text.end());
  std::transform(Text.begin(), Text.end(), Text.begin(),
                 [](unsigned char C) { return toupper(C); });
  return Text;
}

void WriteSettings(TCommandWriter &Writer, const ordered_json &Settings,
                   const std::string &Password) {
  Writer.WriteString("password", Password);
  Writer.WriteBoolean("speed", Settings["speed"].get<bool>());
  Writer.WriteBoolean("uptime", Settings["uptime"].get<bool>());
  Writer.WriteInteger("ping", Settings["ping_interval_s"].get<int>());
  Writer.WriteInteger("interval", Settings["speed_interval_min"].get<int>());
}

} // namespace

TCtlResult CtlStatus(TCtlClient &Client, const std::string &Host) {
  TCommandReader &Setup = Client.Execute(XmlSessionSetup);
  ordered_json Result = {{"host", Host},
                         {"nodename", Setup.ReadString("nodename")},
                         {"version", Setup.ReadString("version")}};
  const ordered_json Settings = ReadSettings(Setup);
  for (const auto &[Key, Value] : Settings.items())
    Result[Key] = Value;
  // Setup and Status are the same reader, so everything wanted from the session answer is read
  // before this second Execute.
  TCommandReader &Status = Client.Execute(XmlGetStatus);
  ordered_json Speed = ReadGroup(Status, "speed", [&Status]() -> ordered_json {
    // An empty group counts as no data, the same as a missing one, so both speed test fields below
    // become null.
    if (Status.ChildCount() == 0)
      return ordered_json();
    return {{"state", SpeedTestStateName(Status.ReadInteger("state"))},
            {"next_s", Status.ReadInteger("next")}};
  });
  Result["speed_test"] = Speed.is_null() ? ordered_json() : Speed["state"];
  Result["next_speed_test_s"] = Speed.is_null() ? ordered_json() : Speed["next_s"];
  Result["problem"] = Status.Message();
  return Result;
}

TCtlResult CtlPeriod(TCtlClient &Client, const std::string &From, const std::string &To,
                     TPeriodList List) {
  const TDateTime DateLo = ParseIsoDate(From), DateHi = ParseIsoDate(To);
  const auto Body = [&](TCommandWriter &Writer) {
    Writer.WriteDate("date-lo", DateLo);
    Writer.WriteDate("date-hi", DateHi);
  };
  // None asks for the summary with one object per group; the other values ask for the detailed
  // data, from which a single list is returned.
  if (List == TPeriodList::None) {
    TCommandReader &R = Client.Execute(XmlGetPeriodInfo, Body);
    ordered_json Result = {{"from", From}, {"to", To}};
    Result["speed"] = ReadGroup(R, "speed", [&R]() -> ordered_json {
      return {{"avg_in", R.ReadFloat("avg-in")},
              {"avg_out", R.ReadFloat("avg-out")},
              {"max_in", R.ReadFloat("max-in")},
              {"max_out", R.ReadFloat("max-out")},
              {"first", DateTimeValue(R.ReadDateTime("min-ts"))},
              {"last", DateTimeValue(R.ReadDateTime("max-ts"))}};
    });
    Result["ping"] = ReadGroup(R, "ping", [&R]() -> ordered_json {
      return {{"ping_ms", R.ReadFloat("ping")},
              {"jitter_ms", R.ReadFloat("jitter")},
              {"loss", R.ReadFloat("loss")},
              {"first_day", DateValue(R.ReadDate("min-day"))},
              {"last_day", DateValue(R.ReadDate("max-day"))}};
    });
    Result["downtime"] = ReadGroup(R, "downtime", [&R]() -> ordered_json {
      return {{"duration_s", R.ReadInteger("duration")}};
    });
    return Result;
  }
  TCommandReader &R = Client.Execute(XmlGetPeriodData, Body);
  switch (List) {
  case TPeriodList::Speed:
    return ReadList(R, "speed", [&R]() -> ordered_json {
      return {{"time", IsoDateTimeText(R.ReadDateTime("ts"))},
              {"avg_in", R.ReadInteger("avg-in")},
              {"avg_out", R.ReadInteger("avg-out")},
              {"max_in", R.ReadInteger("max-in")},
              {"max_out", R.ReadInteger("max-out")}};
    });
  case TPeriodList::Ping:
    return ReadList(R, "ping", [&R]() -> ordered_json {
      return {{"day", IsoDateText(R.ReadDate("day"))},
              {"hour", R.ReadInteger("hour")},
              {"best_ms", R.ReadInteger("ping-best")},
              {"total_ms", R.ReadInteger("ping-total")},
              {"jitter_total_ms", R.ReadInteger("diff-total")},
              {"count", R.ReadInteger("ping-count")},
              {"lost", R.ReadInteger("lost-count")}};
    });
  case TPeriodList::Downtime:
    return ReadList(R, "downtime", [&R]() -> ordered_json {
      return {{"day", IsoDateText(R.ReadDate("day"))},
              {"started", IsoTimeText(R.ReadTime("started"))},
              {"duration_s", R.ReadInteger("duration")}};
    });
  case TPeriodList::None:
    break;
  }
  return ordered_json();
}

TCtlResult CtlSettingsGet(TCtlClient &Client) {
  return ReadSettings(Client.Execute(XmlSessionSetup));
}

TCtlResult CtlSettingsSet(TCtlClient &Client, const std::string &Password,
                          const TSettingsChange &Change) {
  // The request carries all settings, so the current ones are read first and only the given
  // changes laid over them. Changing just the ping interval to 30 sends speed, uptime and the
  // speed interval back exactly as they were read.
  ordered_json Settings = CtlSettingsGet(Client);
  if (Change.SpeedEnabled)
    Settings["speed"] = *Change.SpeedEnabled;
  if (Change.UptimeEnabled)
    Settings["uptime"] = *Change.UptimeEnabled;
  if (Change.PingInterval)
    Settings["ping_interval_s"] = *Change.PingInterval;
  if (Change.SpeedInterval)
    Settings["speed_interval_min"] = *Change.SpeedInterval;
  // The agent sets whatever password the request carries (none: an empty one), so
  // the current one travels along unless it is being changed.
  const std::string NewPassword = Change.NewPassword.value_or(Password);
  Client.Execute(XmlSetSettings,
                 [&](TCommandWriter &Writer) { WriteSettings(Writer, Settings, NewPassword); });
  // The request itself had to log in with the old password. From here the agent expects the new
  // one, so the client switches before reading the settings back; had Execute raised, the old one
  // would still be in place.
  Client.SetPassword(NewPassword);
  return CtlSettingsGet(Client);
}

TCtlResult CtlAlertsGet(TCtlClient &Client) {
  const std::string Json = Client.Execute(XmlGetAlerts).ReadString("json");
  try {
    return ParseJsonText(Json.empty() ? "[]" : Json);
  } catch (const ordered_json::exception &E) {
    throw ECtlUnreachable(std::string("The agent's alert list is not JSON: ") + E.what());
  }
}

TCtlResult CtlAlertsSet(TCtlClient &Client, const std::string &Json) {
  Client.Execute(XmlSetAlerts, [&](TCommandWriter &Writer) { Writer.WriteString("json", Json); });
  return ordered_json();
}

TCtlResult CtlAlertsTest(TCtlClient &Client, const std::string &Which) {
  std::string Json = Which;
  // A text with both a brace and a colon is taken as an alert definition and sent unchanged.
  // Anything else is looked up as a GUID; "{AB-1}" has a brace but no colon, so it goes to the
  // lookup.
  if (Which.find('{') == std::string::npos || Which.find(':') == std::string::npos) {
    const ordered_json Alerts = CtlAlertsGet(Client);
    const auto Found = std::find_if(Alerts.begin(), Alerts.end(), [&](const ordered_json &A) {
      // The order of the tests matters: on a const object operator[] requires that the key exists,
      // and get<std::string> raises for a value that is not a string.
      return A.is_object() && A.contains("guid") && A["guid"].is_string() &&
             NormalisedGuid(A["guid"].get<std::string>()) == NormalisedGuid(Which);
    });
    if (Found == Alerts.end())
      throw ECtlRefused("The agent has no alert " + Which);
    Json = Found->dump();
  }
  TCommandReader &R = Client.Execute(
      XmlTestAlert, [&](TCommandWriter &Writer) { Writer.WriteString("json", Json); });
  // Execute only ensures that the command itself did not fail; whether the alert's actions worked
  // is a separate value in the answer.
  if (!R.ReadBoolean("success"))
    throw ECtlRefused("The alert's actions failed: " + R.ReadString("message"));
  return ordered_json();
}

namespace {

// An agent of an older release does not know the command.
bool IsUnimplemented(const ECtlRefused &E) {
  // ECtlRefused carries only a message, so an unknown command is recognised by its exact text.
  return std::string(E.what()) == UnimplementedCommandText;
}

// Verdict shown for a down period that has no matching entry from XmlGetOutages.
const char *const NotJudged = "\u2014";

ordered_json TextOrNull(const std::string &Text) {
  return Text.empty() ? ordered_json() : ordered_json(Text);
}

ordered_json SinceValue(TCommandReader &Reader) {
  return Reader.HasValue("since") ? DateTimeValue(Reader.ReadDateTime("since")) : ordered_json();
}

ordered_json OlderAgentNote(const char *What) {
  return {{"note", std::string("The agent does not tell ") + What + ": it is of an older release"}};
}

void AddShares(TCommandReader &R, ordered_json &Row, const char *Suffix) {
  for (const char *Place : {"home", "provider", "beyond", "unknown"})
    Row[std::string(Place) + Suffix] = R.ReadInteger(Place);
}

// The periods of XmlGetOutages by day, start and kind; false from an older agent.
bool ReadVerdicts(TCtlClient &Client, const TCtlClient::TRequestBody &Body, bool Hours,
                  ordered_json &Rows) {
  try {
    TCommandReader &R = Client.Execute(XmlGetOutages, Body);
    // Rows is assigned only after the whole list was read, so it keeps its former value when false
    // is returned.
    Rows = ReadList(R, Hours ? "hours" : "outages", [&R, Hours]() -> ordered_json {
      ordered_json Row = {{"day", IsoDateText(R.ReadDate("day"))}};
      if (Hours) {
        Row["hour"] = R.ReadInteger("hour");
        AddShares(R, Row, "");
        return Row;
      }
      Row["started"] = IsoTimeText(R.ReadTime("started"));
      Row["kind"] = R.ReadString("kind");
      Row["duration_s"] = R.ReadInteger("duration");
      Row["verdict"] = R.ReadString("verdict");
      AddShares(R, Row, "_s");
      Row["reason"] = TextOrNull(R.ReadString("reason"));
      return Row;
    });
    return true;
  } catch (const ECtlRefused &E) {
    // Another refusal, such as a wrong password, is a real error and must not be mistaken for an
    // older agent.
    if (!IsUnimplemented(E))
      throw;
    return false;
  }
}

} // namespace

TCtlResult CtlPath(TCtlClient &Client) {
  try {
    TCommandReader &R = Client.Execute(XmlGetPath);
    ordered_json Rows = ReadList(R, "path", [&R]() -> ordered_json {
      return {{"family", R.ReadInteger("family")},
              {"layer", R.ReadString("layer")},
              {"address", TextOrNull(R.ReadString("address"))},
              {"source", R.ReadString("source")},
              {"state", R.ReadString("state")},
              {"reason", TextOrNull(R.ReadString("reason"))},
              {"since", SinceValue(R)}};
    });
    // The outage becomes a row of its own, with the keys of the path rows, null where they do not
    // apply, plus a verdict. It goes last, after the path.
    ordered_json Outage = ReadGroup(R, "outage", [&R]() -> ordered_json {
      return {{"family", nullptr},
              {"layer", "outage"},
              {"address", nullptr},
              {"source", nullptr},
              {"state", R.ReadString("state")},
              {"reason", TextOrNull(R.ReadString("text"))},
              {"since", SinceValue(R)},
              {"verdict", TextOrNull(R.ReadString("verdict"))}};
    });
    if (!Outage.is_null())
      Rows.push_back(std::move(Outage));
    return Rows;
  } catch (const ECtlRefused &E) {
    if (!IsUnimplemented(E))
      throw;
    return OlderAgentNote("the path");
  }
}

TCtlResult CtlOutages(TCtlClient &Client, const std::string &From, const std::string &To,
                      bool Hours) {
  const TDateTime DateLo = ParseIsoDate(From), DateHi = ParseIsoDate(To);
  const auto Body = [&](TCommandWriter &Writer) {
    Writer.WriteDate("date-lo", DateLo);
    Writer.WriteDate("date-hi", DateHi);
  };
  ordered_json Verdicts;
  // When the agent does not know the command, Verdicts stays null, and iterating over a null JSON
  // value yields nothing. The loops below then need no special case and each down period keeps
  // NotJudged.
  const bool Judged = ReadVerdicts(Client, Body, Hours, Verdicts);
  if (Hours)
    return Judged ? Verdicts : OlderAgentNote("where lost cycles were lost");
  // Every down period of DOWNTIME, with its verdict where there is one.
  ordered_json Rows = ordered_json::array();
  for (ordered_json Down : CtlPeriod(Client, From, To, TPeriodList::Downtime)) {
    ordered_json Row = {{"day", Down["day"]},
                        {"started", Down["started"]},
                        {"kind", "down"},
                        {"duration_s", Down["duration_s"]},
                        {"verdict", NotJudged}};
    // The two lists are joined by day and start time. A match replaces the row but keeps the
    // length from the downtime list: a period of 90 s whose verdict says 85 s is shown with 90 and
    // the verdict's shares. A down verdict without a period of the same start does not appear in
    // the result.
    for (const ordered_json &Verdict : Verdicts)
      if (Verdict["kind"] == "down" && Verdict["day"] == Row["day"] &&
          Verdict["started"] == Row["started"]) {
        Row = Verdict;
        Row["duration_s"] = Down["duration_s"];
      }
    Rows.push_back(std::move(Row));
  }
  for (const ordered_json &Verdict : Verdicts)
    if (Verdict["kind"] == "dns")
      Rows.push_back(Verdict);
  // Day and time are ISO text of fixed width, so comparing them as strings puts them in time
  // order. The stable sort keeps a down period ahead of a DNS period with the same start, as the
  // down rows were added first.
  std::stable_sort(Rows.begin(), Rows.end(), [](const ordered_json &A, const ordered_json &B) {
    return std::make_pair(A["day"].get<std::string>(), A["started"].get<std::string>()) <
           std::make_pair(B["day"].get<std::string>(), B["started"].get<std::string>());
  });
  return Rows;
}

TCtlResult CtlRunTest(TCtlClient &Client) {
  Client.Execute(XmlRunTest);
  return ordered_json();
}

TCtlResult CtlReset(TCtlClient &Client) {
  Client.Execute(XmlReset);
  return ordered_json();
}

TCtlResult CtlDiscover(const std::string &Address, std::chrono::milliseconds Window) {
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_port = htons(DefaultProtocolPort);
  std::string Host = Address;
  if (const size_t Colon = Address.rfind(':'); Colon != std::string::npos) {
    Host = Address.substr(0, Colon);
    const std::string Port = Address.substr(Colon + 1);
    // The length and digit tests run before std::stoi, which would otherwise raise exceptions of
    // its own. The range test refuses 0 and 70000, so the cast to uint16_t below loses nothing.
    if (Port.empty() || Port.size() > 5 ||
        Port.find_first_not_of("0123456789") != std::string::npos || std::stoi(Port) < 1 ||
        std::stoi(Port) > 65535)
      throw std::invalid_argument("Not a valid discovery port: " + Port);
    To.sin_port = htons(static_cast<uint16_t>(std::stoi(Port)));
  }
  // inet_pton accepts dotted numbers only, so a host name is refused, not resolved.
  if (inet_pton(AF_INET, Host.c_str(), &To.sin_addr) != 1)
    throw std::invalid_argument("Not a valid IPv4 discovery address: " + Host);

  TUniqueFd Socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int On = 1;
  // Sending to a broadcast address fails unless SO_BROADCAST is set. The socket is not bound:
  // sendto gives it a free port, and the answers are awaited on that port.
  if (!Socket.Valid() || setsockopt(Socket.Get(), SOL_SOCKET, SO_BROADCAST, &On, sizeof(On)) != 0 ||
      sendto(Socket.Get(), DiscoveryText, strlen(DiscoveryText), 0,
             reinterpret_cast<const sockaddr *>(&To), sizeof(To)) < 0)
    throw ECtlUnreachable("Cannot send the discovery datagram to " + Address + ": " +
                          strerror(errno));

  ordered_json Found = ordered_json::array();
  using TClock = std::chrono::steady_clock;
  const auto Deadline = TClock::now() + Window;
  for (auto Now = TClock::now(); Now < Deadline; Now = TClock::now()) {
    pollfd Poll{Socket.Get(), POLLIN, 0};
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Now);
    // The cast rounds down, so with 0.4 ms to go Left is 0; the added millisecond keeps poll from
    // returning at once and the loop from spinning. A timeout or an interrupting signal goes back
    // to the loop condition, which decides whether time remains.
    if (poll(&Poll, 1, static_cast<int>(Left.count()) + 1) <= 0)
      continue;
    char Buffer[512];
    sockaddr_in From{};
    socklen_t FromSize = sizeof(From);
    const ssize_t Size = recvfrom(Socket.Get(), Buffer, sizeof(Buffer), 0,
                                  reinterpret_cast<sockaddr *>(&From), &FromSize);
    // Whatever else reaches the socket (a stray datagram, a garbled or oversized
    // answer) is not an agent.
    if (Size <= 0 || !IsDiscoveryAnswer(std::string_view(Buffer, static_cast<size_t>(Size))))
      continue;
    char FromText[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &From.sin_addr, FromText, sizeof(FromText));
    const ordered_json Agent = {{"name", std::string(Buffer, static_cast<size_t>(Size))},
                                {"address", FromText},
                                {"port", ntohs(From.sin_port)}};
    // A repeated answer is listed once. Name, address and port are compared together, so agents
    // that share a name still get separate rows.
    if (std::find(Found.begin(), Found.end(), Agent) == Found.end())
      Found.push_back(Agent);
  }
  if (Found.empty())
    throw ECtlUnreachable("No agent answered the discovery at " + Address);
  return Found;
}

std::string ReadInputFile(const std::string &Path) {
  if (Path == "-")
    return std::string(std::istreambuf_iterator<char>(std::cin), {});
  std::ifstream File(Path, std::ios::binary);
  if (!File)
    throw std::invalid_argument("Cannot read " + Path + ": " + strerror(errno));
  std::ostringstream Text;
  Text << File.rdbuf();
  return Text.str();
}

std::string ReadPasswordFile(const std::string &Path) {
  std::string Text = ReadInputFile(Path);
  // Only the first line is the password, so the line break an editor leaves at the end does not
  // count. Spaces are kept, and an empty first line gives an empty password.
  if (const size_t End = Text.find_first_of("\r\n"); End != std::string::npos)
    Text.resize(End);
  return Text;
}
