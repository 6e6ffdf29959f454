#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

std::string Sqlite3(const std::string &Path, const std::string &Command) {
  std::string Output;
  EXPECT_EQ(RunProgram({"sqlite3", Path, Command}, &Output), 0) << Output;
  return Output;
}

} // namespace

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
    EXPECT_EQ(Agent.NotifyMessages(), "READY=1\nSTOPPING=1\n");

    EXPECT_EQ(Sqlite3(Path, ".schema"), ExpectedDatabaseSchema()) << "run " << Run;
    EXPECT_EQ(Sqlite3(Path, "PRAGMA user_version"), "1\n");
    auto Rows = TSQLiteReader(Path).Rows(
        "SELECT MESSAGE_TEXT, MESSAGE_TYPE, length(MESSAGE_TIME) FROM EVENT "
        "WHERE MESSAGE_TEXT LIKE 'Vantor has %' ORDER BY ID");
    ASSERT_EQ(Rows.size(), 2u * Run);
    EXPECT_EQ(Rows[2 * Run - 2], (std::vector<std::string>{"Vantor has started", "2", "19"}));
    EXPECT_EQ(Rows[2 * Run - 1], (std::vector<std::string>{"Vantor has stopped", "2", "19"}));
  }
}

TEST(Agent, StartFailureIsPrintedAndExitsNonZero) {
  TTempDir Dir;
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
  struct TCase {
    std::vector<std::string> Args;
    int Status;         // -1: any failure status
    std::string Output; // expected start of the output
  } Cases[] = {
      {{"--version"}, 0, "vtragent 1."},
      {{"--help"}, 0, "Vantor agent"},
      {{"--config", BadConfig, "--data-dir", Dir.File("d")},
       1,
       "Unexpected startup error occurred. Error message: " + BadConfig +
           ":2: [network] port must be a number"},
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
