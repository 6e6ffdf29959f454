#pragma once

// A real vtragent in the fault lab's agent namespace (FaultLab.h), for tests and
// benchmarks of where a fault is: its targets on the lab's Internet side, path probing
// and the DNS probe against the lab's DNS server, a ping every PingInterval seconds and
// no speed tests. What it says is read as a console would (XmlGetPath over HTTP in the
// namespace) and from its database; cycles are counted by the lab.

#include "FaultLab.h"
#include "TestSupport.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct TLabAgentOptions {
  // Empty: the lab's six targets.
  std::vector<std::string> Targets;
  // [path] enabled and dns; false writes both switched off.
  bool Probing = true;
  int PingInterval = 1; // seconds
};

// The running outage as XmlGetPath tells it.
struct TLabOutage {
  std::string State; // up, down, dns, none
  std::string Verdict;
  std::string Text;
};

class TLabAgent {
public:
  TLabAgent(TFaultLab &Lab, const std::string &DataDir, TLabAgentOptions Options = {});
  ~TLabAgent();
  TLabAgent(const TLabAgent &) = delete;
  TLabAgent &operator=(const TLabAgent &) = delete;

  // Starts the agent; false when it refuses the [path] section (an agent without path
  // probing), with its message in Refusal(). Without Probing such an agent starts with
  // no [path] section: it probes nothing beyond the targets either. Other failures throw.
  bool Start();
  const std::string &Refusal() const { return FRefusal; }
  int Stop();
  TAgentProcess &Process() { return *FAgent; }

  std::string PathAnswer();
  TLabOutage Outage();
  // Every layer of both families judged (answers, or no-echo for a router that never
  // answered one) and no outage running.
  bool PathKnown();
  // Waits until the running outage's state (and verdict, when not empty) is this;
  // returns the lab's cycle count read right after the answer that showed it, 0 when
  // Timeout passed first.
  uint64_t CycleWhenOutageIs(const std::string &State, const std::string &Verdict,
                             std::chrono::milliseconds Timeout = std::chrono::seconds(60));
  bool WaitForCycle(uint64_t Cycle, std::chrono::milliseconds Timeout = std::chrono::seconds(60));
  // Waits until the journal has a line LIKE Pattern.
  bool WaitForJournal(const std::string &Pattern,
                      std::chrono::milliseconds Timeout = std::chrono::seconds(60));
  // Journal lines LIKE Pattern.
  int JournalLines(const std::string &Pattern);
  std::vector<std::vector<std::string>> Rows(const std::string &Sql);

private:
  TAgentOptions FOptions;
  bool FProbing;
  TFaultLab &FLab;
  std::string FDataDir;
  std::unique_ptr<TAgentProcess> FAgent;
  std::string FRefusal;
};

// The text between <Tag> and </Tag> after From in Xml; "" when absent.
std::string XmlElement(const std::string &Xml, const std::string &Tag, size_t From = 0);
