#pragma once

// A stand-in in front of a real agent on loopback: every exchange goes to the agent, but
// the commands named here get a canned answer (written with the command classes) or
// "Unimplemented command", as an agent that lacks them gives. Counts what it answered.

#include "Common.Streaming.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

class TAgentStandIn {
public:
  using TWrite = std::function<void(TCommandWriter &Writer)>;

  explicit TAgentStandIn(int AgentPort);
  ~TAgentStandIn();
  TAgentStandIn(const TAgentStandIn &) = delete;
  TAgentStandIn &operator=(const TAgentStandIn &) = delete;

  // From now on, Command is answered by Write (its request is not passed on).
  void Answer(TXMLCommand Command, TWrite Write);
  // From now on, Command is answered with "Unimplemented command".
  void Refuse(TXMLCommand Command);
  std::string Host() const;
  // How often Command was answered here.
  int Asked(TXMLCommand Command) const;

private:
  struct TState;
  std::unique_ptr<TState> FState;
};

// A month of the path's figures, as an agent that pings its router and the provider's
// first hop (IPv4; the router a little slower in the evening) and asks two resolvers
// (one of them failing now and then) would answer XmlGetPathStats and XmlGetDnsStats.
void WriteMonthOfPathStats(TCommandWriter &Writer, int Year, int Month, int Days);
void WriteMonthOfDnsStats(TCommandWriter &Writer, int Year, int Month, int Days);
// XmlGetPath of an agent that finds the line down at the provider now.
void WriteProviderOutageNow(TCommandWriter &Writer);
