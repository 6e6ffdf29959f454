// Faults injected into a real vtragent on loopback; each test checks what the database
// and the journal hold afterwards.

#include "HttpTestClient.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

std::string Status(TAgentProcess &Agent, TXMLCommand Command,
                   const std::vector<std::pair<std::string, std::string>> &Values = {}) {
  TCurlClient Client(Agent.Port());
  return Client.Post(CommandRequest(Command, Values), "kovel", "").Body;
}

// Journal rows whose text starts with Prefix.
std::vector<std::string> Events(TAgentProcess &Agent, const std::string &Prefix) {
  std::vector<std::string> Found;
  for (const auto &Row : TSQLiteReader(Agent.DatabasePath()).Rows("SELECT MESSAGE_TEXT FROM EVENT"))
    if (Row[0].rfind(Prefix, 0) == 0)
      Found.push_back(Row[0]);
  return Found;
}

bool WaitFor(const std::function<bool()> &Ready) {
  for (int I = 0; I < 500 && !Ready(); ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return Ready();
}

} // namespace

TEST(AgentFaults, ARefusedSettingChangesNothingAndAStoredOneNeverBlocksTheStart) {
  TTempDir Data("vtr-data");
  TAgentOptions Options;
  Options.DataDir = Data.Path();
  {
    TAgentProcess Agent(Options);
    Agent.Start();
    EXPECT_NE(Agent.Stderr().find("vtragent 1."), std::string::npos) << Agent.Stderr();
    EXPECT_NE(Agent.Stderr().find(", no mail relay"), std::string::npos) << Agent.Stderr();
    std::string Answer =
        Status(Agent, XmlSetSettings,
               {{"speed", "0"}, {"uptime", "1"}, {"interval", "30"}, {"ping", "2000000000"}});
    EXPECT_NE(Answer.find("<value>0</value><message>Invalid ping interval 2000000000"),
              std::string::npos)
        << Answer;
    EXPECT_EQ(TSQLiteReader(Agent.DatabasePath())
                  .Value("SELECT COUNT(*) FROM CONFIG WHERE PARAM_NAME = 'uptime.interval'"),
              "0");
    EXPECT_EQ(Agent.Stop(), 0);
  }
  // Written by hand (or by an older version): out of range, yet the next start works.
  std::string Output;
  ASSERT_EQ(RunProgram({"sqlite3", Data.File("Vantor.DB"),
                        "INSERT OR REPLACE INTO CONFIG VALUES ('uptime.interval', 0), "
                        "('speed.interval', 100000), ('speed.enabled', 0)"},
                       &Output),
            0)
      << Output;
  TAgentProcess Agent(Options);
  Agent.Start();
  ASSERT_TRUE(WaitFor([&] { return Events(Agent, "Vantor has started").size() == 2; }));
  EXPECT_EQ(
      Events(Agent, "The stored "),
      (std::vector<std::string>{
          "The stored speed test interval 100000 is outside 1 to 1440 minutes; the default 30 "
          "is used",
          "The stored ping interval 0 is outside 1 to 3600 seconds; the default 10 is used"}));
  std::string Setup = Status(Agent, XmlSessionSetup);
  EXPECT_NE(Setup.find("<ping>10</ping><interval>30</interval>"), std::string::npos) << Setup;
  EXPECT_EQ(Agent.Stop(), 0);
}

// Without CAP_NET_RAW and outside net.ipv4.ping_group_range (the default "1 0"), as
// "make run" by a normal user is.
TEST(AgentFaults, PingsThatCannotBeSentAreNoOutage) {
  std::string Range;
  RunProgram({"cat", "/proc/sys/net/ipv4/ping_group_range"}, &Range);
  if (Range.rfind("1\t0", 0) != 0)
    GTEST_SKIP() << "ping sockets are allowed here: " << Range;
  TAgentOptions Options;
  // Root keeps its uid and loses the capability; anyone else has none to lose.
  if (::geteuid() == 0)
    Options.Wrapper = {"/usr/bin/setpriv", "--inh-caps", "-net_raw", "--bounding-set", "-net_raw"};
  TAgentProcess Agent(Options);
  Agent.Start();
  ASSERT_TRUE(WaitFor([&] { return !Events(Agent, "Cannot send pings").empty(); }))
      << Agent.Stderr();
  std::string Answer = Status(Agent, XmlGetStatus);
  EXPECT_NE(Answer.find("<value>1</value><message>Cannot send pings: Operation not permitted. "
                        "Set net.ipv4.ping_group_range"),
            std::string::npos)
      << Answer;
  EXPECT_EQ(Agent.Stop(), 0);
  TSQLiteReader Db(Agent.DatabasePath());
  EXPECT_EQ(Db.Value("SELECT COUNT(*) FROM UPTIME"), "0");
  EXPECT_EQ(Db.Value("SELECT COUNT(*) FROM DOWNTIME"), "0");
  EXPECT_EQ(Events(Agent, "Cannot send pings").size(), 1u);
}

TEST(AgentFaults, ATestAlertWhoseMailCannotBeQueuedReportsWhy) {
  TAgentProcess Agent;
  Agent.Start();
  std::string Answer =
      Status(Agent, XmlTestAlert,
             {{"json", R"({"guid":"{8E6F1A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B}","type":3,"downtime":60,)"
                       R"("sendmail":{"enabled":true,"target":"ops@example.org"},)"
                       R"("execute":{"enabled":false,"filename":""}})"}});
  EXPECT_NE(Answer.find("<success>0</success><message>The e-mail cannot be sent: no mail relay is "
                        "configured ([mail] host)</message>"),
            std::string::npos)
      << Answer;
  EXPECT_EQ(Agent.Stop(), 0);
}

// A start refused for want of descriptors (or memory, or threads) says which step it was
// taking: the database, a worker, a listener. The agent runs under "timeout", so that a
// limit that lets it start ends it too.
TEST(AgentFaults, AStartWithoutDescriptorsNamesTheStepThatFailed) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer checks a virtual call's target through a pipe of its own; without a
  // free descriptor the check fails, and a failed check ends the program.
  GTEST_SKIP() << "a sanitizer build cannot run out of descriptors; run in a Release build";
#endif
  TTempDir Dir("vtr-limit");
  const std::string Config =
      Dir.WriteFile("agent.toml", "[Parameters]\nLocalOnly = 1\n[uptime]\ntargets = "
                                  "[\"127.0.0.1\"]\n[speedtest]\nurl = \"http://127.0.0.1:9\"\n"
                                  "[mail]\nhost = \"\"\n[path]\nenabled = false\ndns = false\n");
  const std::string Prefix = "Unexpected startup error occurred. Error message: ";
  int Named = 0;
  // Descriptors inherited from the test runner shift the steps; the first limit that
  // lets the agent start ends the walk.
  for (int Limit = 6; Limit <= 60; Limit += 2) {
    SCOPED_TRACE("descriptor limit " + std::to_string(Limit));
    std::filesystem::remove_all(Dir.File("data"));
    std::string Output;
    const int Status =
        RunProgram({"/usr/bin/timeout", "5", "/usr/bin/prlimit",
                    "--nofile=" + std::to_string(Limit), "--", VTRAGENT_PATH, "--config", Config,
                    "--data-dir", Dir.File("data"), "--port", std::to_string(FreeTcpUdpPort())},
                   &Output);
    if (Status == 124)
      break; // it started
    EXPECT_EQ(Status, 1) << Output;
    const size_t At = Output.find(Prefix);
    ASSERT_NE(At, std::string::npos) << Output;
    const std::string Reason = Output.substr(At + Prefix.size());
    EXPECT_TRUE(Reason.rfind("Cannot start the ", 0) == 0 ||
                Reason.rfind("Cannot read configuration file", 0) == 0 ||
                Reason.rfind("Unable to open the database file", 0) == 0 ||
                Reason.rfind("Could not bind", 0) == 0)
        << Reason;
    EXPECT_NE(Reason.find("pen"), std::string::npos) << "the system's reason: " << Reason;
    Named += Reason.rfind("Cannot start the ", 0) == 0;
  }
  EXPECT_GE(Named, 3) << "the limits between the database and the listeners stop a worker";
}

namespace {

unsigned ModeOf(const std::string &Path) {
  struct stat Info;
  EXPECT_EQ(::lstat(Path.c_str(), &Info), 0) << Path;
  return Info.st_mode & 07777;
}

} // namespace

TEST(AgentFaults, ADatabaseThatIsASymbolicLinkIsRefused) {
  TTempDir Data("vtr-data");
  // Dangling: an agent that followed it would create the file it names.
  const std::string Target = Data.File("elsewhere.db");
  ASSERT_EQ(::symlink(Target.c_str(), Data.File("Vantor.DB").c_str()), 0);
  TAgentOptions Options;
  Options.DataDir = Data.Path();
  TAgentProcess Agent(Options);
  const std::string Error = ErrorOf([&] { Agent.Start(); });
  EXPECT_NE(Error.find("vtragent exited with status 1: "), std::string::npos) << Error;
  EXPECT_NE(Error.find("/Vantor.DB is a symbolic link; the agent does not follow links in its "
                       "data folder"),
            std::string::npos)
      << Error;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Target)));
}

TEST(AgentFaults, ADatabaseOpenToOtherUsersIsRestrictedTo0600) {
  TTempDir Data("vtr-data");
  const std::string Path = Data.File("Vantor.DB");
  std::string Output;
  ASSERT_EQ(RunProgram({"sqlite3", Path,
                        "CREATE TABLE CONFIG (\r\nPARAM_NAME TEXT NOT NULL "
                        "PRIMARY KEY,\r\nPARAM_VALUE VARIANT)\r\n"},
                       &Output),
            0)
      << Output;
  ASSERT_EQ(::chmod(Path.c_str(), 0644), 0);
  TAgentOptions Options;
  Options.DataDir = Data.Path();
  TAgentProcess Agent(Options);
  Agent.Start();
  EXPECT_EQ(ModeOf(Path), 0600u);
  // SQLite gives the WAL the database's mode.
  EXPECT_EQ(ModeOf(Path + "-wal"), 0600u);
  const std::string Text = std::filesystem::canonical(Data.Path()).string() +
                           "/Vantor.DB had mode 0644, open to other users; it is now 0600, since "
                           "the database holds the console password's hash";
  EXPECT_NE(Agent.Stderr().find(Text), std::string::npos) << Agent.Stderr();
  EXPECT_TRUE(Agent.WaitForEvent(Text));
  EXPECT_EQ(Agent.Stop(), 0);
}

TEST(AgentFaults, SighupStopsTheAgentCleanly) {
  TAgentProcess Agent;
  Agent.Start();
  ASSERT_TRUE(Agent.WaitForEvent("Vantor has started"));
  ASSERT_EQ(::kill(Agent.Pid(), SIGHUP), 0);
  // Hang guard only.
  EXPECT_EQ(Agent.WaitForExit(std::chrono::seconds(20)), 0) << Agent.Stderr();
  EXPECT_EQ(Events(Agent, "Vantor has stopped").size(), 1u);
}

// The wall clock of a running agent is set forward a day and back again: each step is one
// journal line with its size, not one a tick.
TEST(AgentFaults, EachStepOfTheClockIsOneJournalLine) {
#ifndef VTR_TEST_HOOKS
  GTEST_SKIP() << "the test clock is compiled into Debug (test) builds only";
#endif
  TTempDir Data("vtr-data");
  const std::string Clock = Data.File("clock");
  auto SetClock = [&](const char *Seconds) {
    std::ofstream(Clock + ".new") << Seconds << "\n";
    std::filesystem::rename(Clock + ".new", Clock);
  };
  SetClock("0");
  TAgentOptions Options;
  Options.Environment = {"VTR_TEST_CLOCK_FILE=" + Clock};
  TAgentProcess Agent(Options);
  Agent.Start();
  ASSERT_TRUE(Agent.WaitForEvent("Vantor has started")) << Agent.Stderr();
  SetClock("86400");
  ASSERT_TRUE(WaitFor([&] { return !Events(Agent, "The system clock was set").empty(); }));
  SetClock("0");
  ASSERT_TRUE(WaitFor([&] { return Events(Agent, "The system clock was set").size() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // two more ticks
  EXPECT_EQ(Agent.Stop(), 0) << Agent.Stderr();
  auto Lines = Events(Agent, "The system clock was set");
  ASSERT_EQ(Lines.size(), 2u);
  EXPECT_EQ(Lines[0].rfind("The system clock was set forward by 86400 s; ", 0), 0u) << Lines[0];
  EXPECT_EQ(Lines[1].rfind("The system clock was set back by 86400 s; ", 0), 0u) << Lines[1];
}
