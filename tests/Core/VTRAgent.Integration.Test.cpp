/*
 * Runs the built vtragent as a child process and checks it from outside, through its exit status,
 * output, database, HTTP answers and the programs it starts. TAgentProcess starts and stops the
 * agent on a temporary data folder, while the command-line cases run the binary directly with
 * RunProgram because they end by themselves. The database is read with the sqlite3 program or
 * TSQLiteReader after the agent has stopped. Each test has its own temporary folders; only the two
 * runs of the first test share one on purpose.
 */
#include "HttpTestClient.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace {

// A failing sqlite3 is reported with its output but does not end the test, so the caller still
// gets that output and its own comparison fails too.
std::string Sqlite3(const std::string &Path, const std::string &Command) {
  std::string Output;
  EXPECT_EQ(RunProgram({"sqlite3", Path, Command}, &Output), 0) << Output;
  return Output;
}

} // namespace

// The second run opens the database that the first one left, so the same schema and user_version
// must hold both for a new file and for an existing one.
TEST(Agent, StartAndSigtermLeaveTheSchemaAndBothJournalRows) {
  TTempDir Data("vtr-data");
  const std::string Path = Data.File("Vantor.DB");
  for (int Run = 1; Run <= 2; ++Run) {
    TAgentOptions Options;
    Options.DataDir = Data.Path();
    TAgentProcess Agent(Options);
    Agent.Start();
    ASSERT_TRUE(Agent.WaitForEvent("Vantor has started")) << Agent.Stderr();
    EXPECT_EQ(Agent.Stop(), 0) << Agent.Stderr();
    // Compared after Stop, since STOPPING=1 is sent only on the way down.
    EXPECT_EQ(Agent.NotifyMessages(), "READY=1\nSTOPPING=1\n");

    EXPECT_EQ(Sqlite3(Path, ".schema"), ExpectedDatabaseSchema()) << "run " << Run;
    EXPECT_EQ(Sqlite3(Path, "PRAGMA user_version"), "1\n");
    auto Rows = TSQLiteReader(Path).Rows(
        "SELECT MESSAGE_TEXT, MESSAGE_TYPE, length(MESSAGE_TIME) FROM EVENT "
        "WHERE MESSAGE_TEXT LIKE 'Vantor has %' ORDER BY ID");
    // Each run adds a start and a stop row and keeps the earlier ones: in run 2 there are four
    // rows, and its own are at indices 2 and 3.
    ASSERT_EQ(Rows.size(), 2u * Run);
    EXPECT_EQ(Rows[2 * Run - 2], (std::vector<std::string>{"Vantor has started", "2", "19"}));
    EXPECT_EQ(Rows[2 * Run - 1], (std::vector<std::string>{"Vantor has stopped", "2", "19"}));
  }
}

TEST(Agent, StartFailureIsPrintedAndExitsNonZero) {
  TTempDir Dir;
  // A regular file as the parent makes creating the folder fail with "Not a directory" even for
  // root, whom missing permissions would not stop.
  std::string Blocker = Dir.WriteFile("not-a-folder", "");
  TAgentOptions Options;
  Options.DataDir = Blocker + "/data";
  TAgentProcess Agent(Options);
  try {
    Agent.Start();
    FAIL() << "the agent started";
  } catch (const std::runtime_error &E) {
    EXPECT_NE(std::string(E.what()).find("exited with status 1"), std::string::npos) << E.what();
  }
  EXPECT_EQ(Agent.Stderr(), "Unexpected startup error occurred. Error message: Cannot create the "
                            "data folder " +
                                Blocker + "/data: Not a directory\n");
}

TEST(Agent, CommandLine) {
  TTempDir Dir;
  std::string BadConfig = Dir.WriteFile("bad.toml", "[network]\nport = \"x\"\n");
  std::string PlainPassword = Dir.WriteFile(
      "plain.toml", "[mail]\nhost = \"127.0.0.1\"\ntls = \"none\"\npassword_file = \"/etc/pw\"\n");
  struct TCase {
    std::vector<std::string> Args;
    int Status;         // -1: any failure status
    // Only the start is compared, so the rest of a version number or a usage text may change
    // freely.
    std::string Output; // expected start of the output
  } Cases[] = {
      {{"--version"}, 0, "vtragent 1."},
      {{"--help"}, 0, "Vantor agent"},
      {{"--config", BadConfig, "--data-dir", Dir.File("d")},
       1,
       "Unexpected startup error occurred. Error message: " + BadConfig +
           ":2: [network] port must be a number"},
      {{"--config", PlainPassword, "--data-dir", Dir.File("d")},
       1,
       "Unexpected startup error occurred. Error message: " + PlainPassword +
           ": [mail] password_file is set but tls = \"none\" would send the password in the "
           "clear; use \"starttls\" or \"implicit\""},
      {{"--config", Dir.File("missing.toml"), "--data-dir", Dir.File("d")},
       1,
       "Unexpected startup error occurred. Error message: Cannot read configuration file"},
      {{"--port", "0"}, 2, "vtragent: --port: Value 0 not in range"},
      {{"--bogus"},
       2,
       "vtragent: The following argument was not expected: --bogus\nUsage: vtragent "},
      {{"--config"}, 2, "vtragent: --config: 1 required PATH missing\nUsage: vtragent "},
  };
  for (const TCase &C : Cases) {
    std::vector<std::string> Argv = {VTRAGENT_PATH};
    Argv.insert(Argv.end(), C.Args.begin(), C.Args.end());
    std::string Output;
    int Status = RunProgram(Argv, &Output);
    if (C.Status < 0)
      EXPECT_NE(Status, 0) << C.Args[0];
    else
      EXPECT_EQ(Status, C.Status) << C.Args[0] << ": " << Output;
    EXPECT_EQ(Output.rfind(C.Output, 0), 0u) << C.Args[0] << ": " << Output;
  }
}

// The alert program action of a real agent that runs like the service: an
// unprivileged user whose ambient capabilities are CAP_NET_RAW and CAP_SETPCAP,
// without new privileges.
TEST(Agent, AlertProgramsComeFromTheProgramFolderAndGetNoCapability) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to start the agent as another user";
  const uid_t Nobody = 65534;
  TTempDir Data("vtr-data");
  // The agent runs as this user and must create its database here; the script's result file goes
  // here too.
  ASSERT_EQ(::chown(Data.Path().c_str(), Nobody, Nobody), 0);
  TAgentOptions Options;
  Options.DataDir = Data.Path();
  // The kernel lets a capability be ambient only while it is also inheritable, so both sets name
  // the same two.
  Options.Wrapper = {"/usr/bin/setpriv",
                     "--reuid=65534",
                     "--regid=65534",
                     "--clear-groups",
                     "--inh-caps=-all,+net_raw,+setpcap",
                     "--ambient-caps=+net_raw,+setpcap",
                     "--bounding-set=-all,+net_raw,+setpcap",
                     "--no-new-privs"};
  TAgentProcess Agent(Options);
  const std::string Home = std::filesystem::path(Agent.ConfigPath()).parent_path();
  ::chmod(Home.c_str(), 0755);
  const std::string Status = Data.File("caps.txt");
  {
    std::ofstream Script(Agent.ProgramDir() + "/caps.sh");
    // The rename makes caps.txt appear only when complete, so the wait below, which looks just for
    // its existence, cannot read half a file.
    Script << "#!/bin/sh\ngrep ^Cap /proc/self/status > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n";
  }
  ::chmod((Agent.ProgramDir() + "/caps.sh").c_str(), 0755);
  // The link's name is inside the program folder but its target is not; "sh" must be refused like
  // the full path.
  std::filesystem::create_symlink("/bin/sh", Agent.ProgramDir() + "/sh");
  Agent.Start();

  TCurlClient Client(Agent.Port());
  // Program goes into the JSON unescaped, so it must hold no quotes or backslashes.
  auto Test = [&](const std::string &Program) {
    std::string Alert = "{\"guid\":\"{8E6F1A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B}\",\"type\":3,"
                        "\"downtime\":60,\"sendmail\":{\"enabled\":false,\"target\":\"\"},"
                        "\"execute\":{\"enabled\":true,\"filename\":\"" +
                        Program + "\"}}";
    return Client.Post(CommandRequest(XmlTestAlert, {{"json", Alert}}), "kovel", "").Body;
  };
  const std::string Dir = Agent.ProgramDir();
  EXPECT_NE(
      Test("/bin/sh -c id")
          .find("<success>0</success><message>Program /bin/sh is not in " + Dir + "</message>"),
      std::string::npos);
  EXPECT_NE(Test("sh -c id").find("<message>Program sh is not in " + Dir + "</message>"),
            std::string::npos);
  ASSERT_NE(Test("caps.sh " + Status).find("<success>1</success>"), std::string::npos);
  // The answer does not show that the script has finished, so its file is awaited for up to 500 ×
  // 10 ms, about 5 seconds.
  for (int I = 0; I < 500 && !std::filesystem::exists(Status); ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream File(Status);
  std::string Text((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
  // grep reads its own status, so these are the sets that a program started by the script ends up
  // with. An empty CapBnd also keeps a later exec from gaining capabilities through file
  // capabilities.
  EXPECT_EQ(Text, "CapInh:\t0000000000000000\nCapPrm:\t0000000000000000\n"
                  "CapEff:\t0000000000000000\nCapBnd:\t0000000000000000\n"
                  "CapAmb:\t0000000000000000\n");
  EXPECT_EQ(Agent.Stop(), 0) << Agent.Stderr();
}
