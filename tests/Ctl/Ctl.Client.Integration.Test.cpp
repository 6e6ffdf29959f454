// vtrctl against a fake agent that misbehaves: whatever the agent sends, vtrctl ends in
// bounded time with exit status 2 and a reason, never prints a control character to the
// terminal or a formula into CSV, and reads long lists whole.

#include "CannedHttpServer.h"
#include "DiscoveryStandIn.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

using nlohmann::json;

namespace {

struct TClientRun {
  int Status = -1;
  std::string Output; // stdout and stderr together
};

// vtrctl, killed by timeout(1) after 60 s: a hang guard only, far beyond any limit the
// tests set, so that a vtrctl that never gives up fails the test instead of blocking it.
TClientRun Ctl(const std::vector<std::string> &Args) {
  std::vector<std::string> Argv = {"timeout", "60", VTRCTL_PATH};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  TClientRun Run;
  Run.Status = RunProgram(Argv, &Run.Output);
  return Run;
}

// An answer document of Command with Body inside its root.
std::string Document(const std::string &Command, const std::string &Body, bool Success = true,
                     const std::string &Message = "") {
  return "\xEF\xBB\xBF<root>" + Body + "<command>" + Command + "</command><status><value>" +
         (Success ? "1" : "0") + "</value><message>" + Message + "</message></status></root>";
}

std::string CommandOf(const std::string &Request) {
  const size_t Begin = Request.find("<command>");
  const size_t End = Request.find("</command>");
  if (Begin == std::string::npos || End == std::string::npos)
    return "";
  return Request.substr(Begin + 9, End - Begin - 9);
}

// A fake agent that answers each command with Answers(command), whole.
TCannedHttpServer::TStreaming Answering(std::function<std::string(const std::string &)> Answers) {
  return {[Answers](const std::string &Request, const TCannedHttpServer::TWrite &Write) {
    Write(TCannedHttpServer::Response(200, Answers(CommandOf(Request))));
  }};
}

std::string SessionSetup(const std::string &NodeName) {
  return Document("XmlSessionSetup",
                  "<version>1.0.0</version><nodename>" + NodeName +
                      "</nodename><settings><speed>1</speed><interval>30</interval>"
                      "<uptime>1</uptime><ping>10</ping></settings>");
}

} // namespace

TEST(VtrCtlWithFakeAgent, TrickledAnswerEndsAtTheTimeout) {
  // Fifteen bytes every 100 ms: never a stall, never an end.
  TCannedHttpServer Agent({[](const std::string &, const TCannedHttpServer::TWrite &Write) {
    if (!Write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n"))
      return;
    while (Write("<root><a>1</a>\n"))
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }});
  const TClientRun Run = Ctl({"--host", Agent.Host(), "--timeout", "2", "status"});
  EXPECT_EQ(Run.Status, 2) << Run.Output;
  EXPECT_NE(Run.Output.find("no complete answer within 2 s"), std::string::npos) << Run.Output;
}

TEST(VtrCtlWithFakeAgent, AnswerBeyondSixtyFourMebibytesIsRefused) {
  struct TCase {
    const char *Name;
    std::string Head;
  } Cases[] = {
      {"announced", "HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\n"},
      {"unannounced", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
  };
  for (const TCase &C : Cases) {
    // 100 MiB of one long text value, a mebibyte at a time.
    TCannedHttpServer Agent({[&C](const std::string &, const TCannedHttpServer::TWrite &Write) {
      const std::string Chunk(1 << 20, 'x');
      if (!Write(C.Head) || !Write("\xEF\xBB\xBF<root><nodename>"))
        return;
      for (int I = 0; I < 100 && Write(Chunk); ++I) {
      }
    }});
    const TClientRun Run = Ctl({"--host", Agent.Host(), "status"});
    EXPECT_EQ(Run.Status, 2) << C.Name << ": " << Run.Output;
    EXPECT_NE(Run.Output.find("the answer is larger than 64 MiB"), std::string::npos)
        << C.Name << ": " << Run.Output;
  }
}

TEST(VtrCtlWithFakeAgent, DeeplyNestedAlertListIsRefused) {
  const std::string Deep = std::string(5000, '[') + std::string(5000, ']');
  TCannedHttpServer Agent(Answering([&Deep](const std::string &Command) {
    return Document(Command, "<json>" + Deep + "</json>");
  }));
  for (const char *Format : {"table", "json", "csv"}) {
    const TClientRun Run = Ctl({"--host", Agent.Host(), "--format", Format, "alerts", "get"});
    EXPECT_EQ(Run.Status, 2) << Format << ": " << Run.Output;
    EXPECT_NE(Run.Output.find("nested deeper than 32 levels"), std::string::npos) << Run.Output;
  }
  // As deep as an alert list may be is read.
  const std::string Allowed = std::string(32, '[') + std::string(32, ']');
  TCannedHttpServer Shallow(Answering([&Allowed](const std::string &Command) {
    return Document(Command, "<json>" + Allowed + "</json>");
  }));
  const TClientRun Run = Ctl({"--host", Shallow.Host(), "--format", "json", "alerts", "get"});
  EXPECT_EQ(Run.Status, 0) << Run.Output;
}

// vtrctl reads lists through the same reader as the console, whose tests read the longest
// list a document can hold (99 000 items); here a tenth of that, as each row costs the
// sanitizer build of vtrctl about 0.1 ms of JSON building. bench/protocol.sh has the figure.
TEST(VtrCtlWithFakeAgent, LongListIsReadWhole) {
  constexpr int Count = 10000;
  std::string Items = "<downtime>";
  for (int I = 0; I < Count; ++I)
    Items += "<d/>";
  Items += "</downtime>";
  // The last item differs, so that an item read twice or skipped shows.
  Items.replace(Items.size() - 15, 4, "<d><duration>42</duration></d>");
  TCannedHttpServer Agent(
      Answering([&Items](const std::string &Command) { return Document(Command, Items); }));
  const TClientRun Run = Ctl({"--host", Agent.Host(), "--format", "csv", "period", "2026-11-01",
                              "2026-11-30", "--list", "downtime"});
  ASSERT_EQ(Run.Status, 0) << Run.Output.substr(0, 400);
  EXPECT_EQ(std::count(Run.Output.begin(), Run.Output.end(), '\n'), Count + 1);
  EXPECT_EQ(Run.Output.substr(Run.Output.size() - 24), "1899-12-30,00:00:00,42\r\n");
}

TEST(VtrCtlWithFakeAgent, ControlCharactersAndFormulasFromTheAgentAreDisarmed) {
  const std::string Alerts =
      R"J([{"guid":"=HYPERLINK(\"http://evil.example/\")","type":3,"downtime":-5,)J"
      R"J("sendmail":{"enabled":false,"target":"@SUM(A1)"},)J"
      R"J("execute":{"enabled":true,"filename":"\u001b]0;owned\u0007\u001b[2J\u009b31m"}}])J";
  TCannedHttpServer Agent(Answering([&](const std::string &Command) {
    if (Command == "XmlGetAlerts")
      return Document(Command, "<json>" + Alerts + "</json>");
    if (Command == "XmlSessionSetup")
      return SessionSetup("lab&#27;[31m");
    if (Command == "XmlGetStatus")
      return Document(Command, "<speed/>", true, "bad&#27;]0;x&#7;");
    // A refusal whose message carries an escape sequence and a line break.
    return Document(Command, "", false, "no&#27;[2J\r\nway");
  }));
  struct TCase {
    std::vector<std::string> Args;
    int Status;
    std::vector<std::string> Present, Absent;
  } Cases[] = {
      {{"alerts", "get"},
       0,
       {"=HYPERLINK(\"http://evil.example/\")", "?]0;owned??[2J?31m", "-5"},
       {"\x1B", "\x07", "\xC2\x9B"}},
      {{"alerts", "get", "--format", "csv"},
       0,
       {"\"'=HYPERLINK(\"\"http://evil.example/\"\")\",3,-5,false,'@SUM(A1),true,"},
       {}},
      {{"alerts", "get", "--format", "json"}, 0, {R"("\u001b]0;owned\u0007\u001b[2J)"}, {"\x1B"}},
      {{"status"}, 0, {"lab?[31m", "bad?]0;x?"}, {"\x1B", "\x07"}},
      {{"run-test"}, 1, {"vtrctl: no?[2J\nway\n"}, {"\x1B"}},
  };
  for (const TCase &C : Cases) {
    const TClientRun Run = Ctl([&] {
      std::vector<std::string> Args = {"--host", Agent.Host()};
      Args.insert(Args.end(), C.Args.begin(), C.Args.end());
      return Args;
    }());
    EXPECT_EQ(Run.Status, C.Status) << C.Args.back() << ": " << Run.Output;
    for (const std::string &Text : C.Present)
      EXPECT_NE(Run.Output.find(Text), std::string::npos) << Text << " in " << Run.Output;
    for (const std::string &Text : C.Absent)
      EXPECT_EQ(Run.Output.find(Text), std::string::npos) << "a byte of " << Run.Output;
  }
}

TEST(VtrCtlWithFakeAgent, DiscoverListsOnlyWellFormedAnswers) {
  TDiscoveryStandIn Responder({"office-pc", "", std::string(256, 'a'), "esc\x1B[2J", "caf\xC3\xA9",
                               std::string("nul\0", 4), "lab pc 2"});
  const TClientRun Run =
      Ctl({"--format", "json", "discover", "--address", Responder.Address(), "--wait", "500"});
  ASSERT_EQ(Run.Status, 0) << Run.Output;
  const json Found = json::parse(Run.Output);
  std::vector<std::string> Names;
  for (const json &Agent : Found)
    Names.push_back(Agent["name"]);
  EXPECT_EQ(Names, (std::vector<std::string>{"office-pc", "lab pc 2"})) << Run.Output;

  TDiscoveryStandIn Garbage({"\x1B]0;x\x07", std::string(300, 'b')});
  EXPECT_EQ(Ctl({"discover", "--address", Garbage.Address(), "--wait", "300"}).Status, 2);
}
