/*
 * Drives an agent process in the lab's agent namespace and turns its HTTP answers and database
 * rows into values that a test can check or wait for. The constructor writes the database and the
 * options, and Start has to run before the agent can be queried. PathAnswer fetches one XML
 * document, from which Outage and PathKnown cut what they need. The waiting methods repeat such
 * reads through WaitUntil and take cycle numbers from the lab's counters, not from a clock.
 */
#include "FaultLabAgent.h"

#include "Common.Streaming.h"
#include "HttpTestClient.h"

#include <sys/stat.h>

#include <stdexcept>

// Plain text search, not a parser: a tag with attributes is not found, and the first closing tag
// of the same name ends the element. In "<state>up</state>" Begin is 0, Start is 0 + 5 + 2 = 7 and
// End is 9, which gives "up".
std::string XmlElement(const std::string &Xml, const std::string &Tag, size_t From) {
  const size_t Begin = Xml.find("<" + Tag + ">", From);
  if (Begin == std::string::npos)
    return std::string();
  const size_t Start = Begin + Tag.size() + 2;
  const size_t End = Xml.find("</" + Tag + ">", Start);
  return End == std::string::npos ? std::string() : Xml.substr(Start, End - Start);
}

TLabAgent::TLabAgent(TFaultLab &Lab, const std::string &DataDir, TLabAgentOptions Options)
    : FProbing(Options.Probing), FLab(Lab), FDataDir(DataDir) {
  // The ping interval and no speed tests, in the database before the first start.
  RunProgram({"sqlite3", FDataDir + "/Vantor.DB",
              "CREATE TABLE CONFIG (PARAM_NAME TEXT NOT NULL PRIMARY KEY, PARAM_VALUE VARIANT);"
              "INSERT INTO CONFIG VALUES ('uptime.interval', " +
                  std::to_string(Options.PingInterval) + "), ('speed.enabled', 0);"});
  ::chmod((FDataDir + "/Vantor.DB").c_str(), 0600);
  TAgentOptions &Agent = FOptions;
  Agent.DataDir = FDataDir;
  Agent.Targets = Options.Targets.empty() ? Lab.Targets() : Options.Targets;
  Agent.Wrapper = {"/usr/sbin/ip", "netns", "exec", Lab.AgentNamespace()};
  const char *On = Options.Probing ? "true" : "false";
  Agent.ExtraToml = std::string("[path]\nenabled = ") + On + "\ndns = " + On +
                    "\ndns_domain = \"example.test\"\nresolv_conf = \"" + Lab.ResolvConf() +
                    "\"\n\n";
  FAgent = std::make_unique<TAgentProcess>(Agent);
}

TLabAgent::~TLabAgent() = default;

// A refusal is told from other failures by "[path]" in the error text. With Probing off, a second
// attempt follows without that section, and FRefusal keeps the first message even when this
// attempt succeeds.
bool TLabAgent::Start() {
  try {
    FAgent->Start();
    return true;
  } catch (const std::runtime_error &Error) {
    const std::string Message = Error.what();
    if (Message.find("[path]") == std::string::npos)
      throw;
    FRefusal = Message;
    if (FProbing)
      return false;
  }
  FOptions.ExtraToml.clear();
  FAgent = std::make_unique<TAgentProcess>(FOptions);
  FAgent->Start();
  return true;
}

namespace {

// Doubles each quote so that the text stays one SQL literal: it's becomes 'it''s'. The LIKE
// wildcards % and _ pass through and keep their meaning.
std::string SqlQuoted(const std::string &Text) {
  std::string Quoted = "'";
  for (char C : Text)
    Quoted += C == '\'' ? std::string("''") : std::string(1, C);
  return Quoted + "'";
}

} // namespace

int TLabAgent::JournalLines(const std::string &Pattern) {
  return std::stoi(
      TSQLiteReader(FAgent->DatabasePath())
          .Value("SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT LIKE " + SqlQuoted(Pattern)));
}

int TLabAgent::Stop() {
  return FAgent->Stop();
}

std::string TLabAgent::PathAnswer() {
  // A socket belongs to the namespace its thread is in when it is made, so the scope comes before
  // the client. Destruction runs in reverse, so the client is gone before the thread returns.
  TNetNsScope In(FLab.AgentNamespace());
  TCurlClient Client(FAgent->Port());
  return Client.Post(CommandRequest(XmlGetPath), "kovel", "").Body;
}

TLabOutage TLabAgent::Outage() {
  const std::string Node = XmlElement(PathAnswer(), "outage");
  return {XmlElement(Node, "state"), XmlElement(Node, "verdict"), XmlElement(Node, "text")};
}

bool TLabAgent::PathKnown() {
  const std::string Answer = PathAnswer();
  const std::string Path = XmlElement(Answer, "path");
  // An empty path counts as not known, and one unknown or silent layer anywhere in it is enough
  // for false.
  return !Path.empty() && Path.find("<state>unknown</state>") == std::string::npos &&
         Path.find("<state>silent</state>") == std::string::npos &&
         XmlElement(XmlElement(Answer, "outage"), "state") != "down" &&
         XmlElement(XmlElement(Answer, "outage"), "state") != "dns";
}

uint64_t TLabAgent::CycleWhenOutageIs(const std::string &State, const std::string &Verdict,
                                      std::chrono::milliseconds Timeout) {
  uint64_t SeenAt = 0;
  WaitUntil(
      [&] {
        const TLabOutage Now = Outage();
        if (Now.State != State || (!Verdict.empty() && Now.Verdict != Verdict))
          return false;
        // Read after the answer, so the count is never older than the state it belongs to; a cycle
        // that starts between the two reads is included.
        SeenAt = FLab.Cycles();
        return true;
      },
      Timeout);
  return SeenAt;
}

bool TLabAgent::WaitForCycle(uint64_t Cycle, std::chrono::milliseconds Timeout) {
  return WaitUntil([&] { return FLab.Cycles() >= Cycle; }, Timeout);
}

bool TLabAgent::WaitForJournal(const std::string &Pattern, std::chrono::milliseconds Timeout) {
  return WaitUntil(
      [&] {
        try {
          return JournalLines(Pattern) > 0;
        } catch (const std::exception &) {
          return false; // the database is busy or not made yet
        }
      },
      Timeout);
}

std::vector<std::vector<std::string>> TLabAgent::Rows(const std::string &Sql) {
  return TSQLiteReader(FAgent->DatabasePath()).Rows(Sql);
}
