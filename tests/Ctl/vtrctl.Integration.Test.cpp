// vtrctl against a real agent on loopback: every command, every output format and
// every exit status, checked against the agent's database.

#include "ConsoleData.h"
#include "TestSupport.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// Runs vtrctl as a child process against an agent started anew for each test, and checks exit
// status, printed text and, for changes, the agent's database. SetUp starts the agent and builds
// the host string; Ctl passes that string to the program and gathers status and output in a TRun,
// CtlJson adds the json format and parses the result, and Db queries the database without going
// through vtrctl. Tests that need history insert it before asking for it. Status 1 is expected
// where a request is refused or an alert's action fails, 2 where no agent answers, and 3 where
// vtrctl cannot use its arguments.
struct TRun {
  // Starts outside the range of real exit statuses, so a TRun that was never filled matches none
  // of the expected ones.
  int Status = -1;
  std::string Output; // stdout and stderr together
};

class VtrCtl : public ::testing::Test {
protected:
  void SetUp() override {
    Agent.Start();
    Host = "127.0.0.1:" + std::to_string(Agent.Port());
  }

  // vtrctl with the password in the environment (none: no VTR_PASSWORD at all).
  TRun Ctl(std::vector<std::string> Args, const std::string &Password = "",
           const std::string &Input = "") {
    // env drops what the shell running the tests may have exported; a password set there could
    // otherwise let a run without one succeed.
    std::vector<std::string> Argv = {"env", "-u", "VTR_PASSWORD", "-u", "VTR_HOST"};
    // The assignment has to stand after the -u options and before the program, since env runs its
    // first operand without an equals sign.
    if (!Password.empty())
      Argv.push_back("VTR_PASSWORD=" + Password);
    // The live agent's --host comes first, so a test can name another agent with a second --host
    // later in the line.
    Argv.insert(Argv.end(), {VTRCTL_PATH, "--host", Host});
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    TRun Run;
    Run.Status = RunProgram(Argv, &Run.Output, Input);
    return Run;
  }

  // A bad exit status is recorded without stopping; json::parse then throws on text that is not
  // JSON, which ends the test. Output holds stderr too, so even a stray warning breaks the parse.
  json CtlJson(std::vector<std::string> Args, const std::string &Password = "") {
    Args.insert(Args.end(), {"--format", "json"});
    const TRun Run = Ctl(Args, Password);
    EXPECT_EQ(Run.Status, 0) << Run.Output;
    return json::parse(Run.Output);
  }

  std::string Db(const std::string &Sql) { return TSQLiteReader(Agent.DatabasePath()).Value(Sql); }

  TAgentProcess Agent;
  TTempDir Dir;
  std::string Host;
};

// Two downtime alerts running programs of the agent's program folder: "ok" runs, "broken"
// is executable but no program the system can start.
std::string AlertJson(const std::string &ProgramDir) {
  // ProgramDir goes into the JSON text unescaped, so it must hold no quote or backslash. Keep the
  // working alert first: the alert test cuts it out as element 0.
  return R"([{"guid":"{8E6F1A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B}","type":3,"downtime":60,)"
         R"("sendmail":{"enabled":false,"target":""},"execute":{"enabled":true,"filename":")" +
         ProgramDir +
         R"(/ok"}},)"
         R"({"guid":"{11111111-2222-3333-4444-555555555555}","type":3,"downtime":60,)"
         R"("sendmail":{"enabled":false,"target":""},)"
         R"("execute":{"enabled":true,"filename":")" +
         ProgramDir + R"(/broken"}}])";
}

} // namespace

TEST_F(VtrCtl, StatusInEveryFormat) {
  const json Status = CtlJson({"status"});
  EXPECT_EQ(Status["host"], Host);
  EXPECT_EQ(Status["version"], "1.0.0");
  EXPECT_FALSE(Status["nodename"].get<std::string>().empty());
  EXPECT_EQ(Status["speed"], true);
  EXPECT_EQ(Status["ping_interval_s"], 10);
  // The agent works on its own clock, so the request may find it at rest or in the middle of an
  // upload.
  EXPECT_TRUE(Status["speed_test"] == "idle" || Status["speed_test"] == "upload") << Status;

  const TRun Table = Ctl({"status"});
  EXPECT_EQ(Table.Status, 0) << Table.Output;
  // The keys are padded to the longest one plus a gap of two: speed_interval_min has 18
  // characters, which makes 20, so version with its 7 is followed by 13 spaces.
  EXPECT_NE(Table.Output.find("version             1.0.0\n"), std::string::npos) << Table.Output;
  const TRun Csv = Ctl({"status", "--format", "csv"});
  EXPECT_EQ(Csv.Status, 0) << Csv.Output;
  // rfind with position 0 can match only at the very start, which makes this a prefix test: the
  // header line, then Host as the first field. The later values are not compared.
  EXPECT_EQ(Csv.Output.rfind("host,nodename,version,speed,speed_interval_min,uptime,"
                             "ping_interval_s,speed_test,next_speed_test_s,problem\r\n" +
                                 Host + ",",
                             0),
            0u)
      << Csv.Output;
}

TEST_F(VtrCtl, FirstPasswordFromTheMachineThenOnlyThatPasswordWorks) {
  // The dash makes vtrctl read the new password from the Input text. The cases below log in with
  // s3cret alone, so the line end must not become part of the password.
  const TRun Set = Ctl({"settings", "set", "--new-password-file", "-"}, "", "s3cret\n");
  ASSERT_EQ(Set.Status, 0) << Set.Output;
  const std::string PasswordFile = Dir.WriteFile("password", "s3cret\n");
  // Status 1 is the agent turning the password down; status 3 is vtrctl stopping over its own
  // arguments, such as a password file that does not exist.
  struct TCase {
    std::vector<std::string> Args;
    std::string Password;
    int Status;
  } Cases[] = {
      {{"status"}, "", 1},
      {{"status"}, "wrong", 1},
      {{"status"}, "s3cret", 0},
      {{"--password-file", PasswordFile, "status"}, "", 0},
      {{"--password-file", Dir.File("missing"), "status"}, "", 3},
      {{"--password", "s3cret", "status"}, "", 3}, // never from the command line
  };
  for (const TCase &C : Cases) {
    const TRun Run = Ctl(C.Args, C.Password);
    EXPECT_EQ(Run.Status, C.Status) << C.Args[0] << " " << C.Password << ": " << Run.Output;
  }
  EXPECT_NE(Ctl({"status"}, "wrong").Output.find("vtrctl: Incorrect password"), std::string::npos);
}

TEST_F(VtrCtl, PeriodSummaryAndRowsMatchTheDatabase) {
  FillAgentDatabase(Agent, "INSERT INTO SPEED (TIMESTAMP, AVG_IN, MAX_IN, AVG_OUT, MAX_OUT) "
                           "VALUES ('2026-11-02 10:00:00', 1000, 2000, 300, 400),"
                           "('2026-11-03 10:00:00', 3000, 4000, 500, 600);"
                           "INSERT INTO DOWNTIME (DAY, STARTED, DURATION) "
                           "VALUES ('2026-11-02', '08:00:00', 90);");
  const json Summary = CtlJson({"period", "2026-11-01", "2026-11-30"});
  // The mean of the two rows: (1000 + 3000) / 2 = 2000.
  EXPECT_EQ(Summary["speed"]["avg_in"], 2000.0) << Summary;
  // Despite its name this is a mean as well, of the hourly maxima 400 and 600; the largest value
  // would be 600.
  EXPECT_EQ(Summary["speed"]["max_out"], 500.0);
  EXPECT_EQ(Summary["speed"]["first"], "2026-11-02T10:00:00");
  EXPECT_EQ(Summary["downtime"]["duration_s"], 90);
  // No ping rows were inserted, and a period without data gives null, not an empty string.
  EXPECT_TRUE(Summary["ping"]["first_day"].is_null()) << Summary;

  const json Speed = CtlJson({"period", "2026-11-01", "2026-11-30", "--list", "speed"});
  ASSERT_EQ(Speed.size(), 2u) << Speed;
  EXPECT_EQ(Speed[1], json::parse(R"({"time":"2026-11-03T10:00:00","avg_in":3000,"avg_out":500,)"
                                  R"("max_in":4000,"max_out":600})"));
  const TRun Csv =
      Ctl({"period", "2026-11-01", "2026-11-30", "--list", "downtime", "--format", "csv"});
  EXPECT_EQ(Csv.Output, "day,started,duration_s\r\n2026-11-02,08:00:00,90\r\n");
  const TRun Table = Ctl({"period", "2026-11-01", "2026-11-30", "--list", "downtime"});
  // Columns are as wide as their longest cell plus two spaces, and the last one is not padded.
  // Table lines end in a bare newline, CSV lines in CR LF.
  EXPECT_EQ(Table.Output, "day         started   duration_s\n2026-11-02  08:00:00  90\n");
  // November has 30 days, so the date itself is rejected.
  EXPECT_EQ(Ctl({"period", "2026-11-31", "2026-12-01"}).Status, 3);
}

TEST_F(VtrCtl, SettingsChangeKeepsWhatIsNotGivenAndRefusalsExitOne) {
  // Only two settings are given; the speed interval and uptime in the answer are the values the
  // agent already had.
  const json After = CtlJson({"settings", "set", "--ping", "30", "--speed", "off"});
  EXPECT_EQ(After, json::parse(R"({"speed":false,"speed_interval_min":30,"uptime":true,)"
                               R"("ping_interval_s":30})"));
  // The database calls this setting uptime.interval where vtrctl says ping_interval_s. The
  // untouched speed_interval_min is 30 too, so do not mistake one for the other.
  EXPECT_EQ(Db("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'uptime.interval'"), "30");
  // The empty password still works: the change did not set another one.
  EXPECT_EQ(CtlJson({"settings", "get"})["speed"], false);
  // Zero is a well-formed number that is refused for its value, hence 1; "maybe" below is no value
  // for --speed at all, hence 3.
  const TRun Refused = Ctl({"settings", "set", "--interval", "0"});
  EXPECT_EQ(Refused.Status, 1) << Refused.Output;
  EXPECT_NE(Refused.Output.find("Invalid speed test interval 0"), std::string::npos)
      << Refused.Output;
  EXPECT_EQ(Ctl({"settings", "set", "--speed", "maybe"}).Status, 3);
}

TEST_F(VtrCtl, AlertsSetGetAndTest) {
  std::filesystem::copy_file("/bin/true", Agent.ProgramDir() + "/ok");
  const std::string Broken = Agent.ProgramDir() + "/broken";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // file is used.
  std::ofstream(Broken) << "neither an ELF file nor a script\n";
  // With the execute bit set, the start fails because of the file's content and not for want of
  // permission.
  std::filesystem::permissions(Broken, std::filesystem::perms::owner_all);
  // The new variable hides the function of the same name even in its own initialiser, hence the
  // leading colons.
  const std::string AlertJson = ::AlertJson(Agent.ProgramDir());
  const std::string File = Dir.WriteFile("alerts.json", AlertJson);
  EXPECT_EQ(Ctl({"alerts", "set", File}).Status, 0);
  // Both sides are compared as parsed JSON: spacing and key order do not count, the order of the
  // alerts does.
  EXPECT_EQ(CtlJson({"alerts", "get"}), json::parse(AlertJson));
  EXPECT_EQ(json::parse(Db("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'json.alert'")),
            json::parse(AlertJson));
  const TRun Csv = Ctl({"alerts", "get", "--format", "csv"});
  // The cut at the newline leaves the carriage return in place. Nested objects become dotted
  // column names.
  EXPECT_EQ(Csv.Output.substr(0, Csv.Output.find('\n')),
            "guid,type,downtime,sendmail.enabled,sendmail.target,execute.enabled,"
            "execute.filename\r");

  // Which is a guid or the path of a file holding one alert. The first case has lower case and no
  // braces, yet must find the stored upper-case guid in braces.
  struct TCase {
    std::string Which;
    int Status;
    std::string Message;
  } Cases[] = {
      {"8e6f1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b", 0, ""},
      {"{11111111-2222-3333-4444-555555555555}", 1, "The alert's actions failed: "},
      {"{99999999-2222-3333-4444-555555555555}", 1, "The agent has no alert"},
      {Dir.WriteFile("one.json", json::parse(AlertJson)[0].dump()), 0, ""},
  };
  for (const TCase &C : Cases) {
    const TRun Run = Ctl({"alerts", "test", C.Which});
    EXPECT_EQ(Run.Status, C.Status) << C.Which << ": " << Run.Output;
    // An empty Message is found at position 0 in any output, so the successful cases check the
    // status alone.
    EXPECT_NE(Run.Output.find(C.Message), std::string::npos) << C.Which << ": " << Run.Output;
  }
  EXPECT_EQ(Ctl({"alerts", "set", Dir.WriteFile("bad.json", "{\"not\":\"a list\"}")}).Status, 1);
}

TEST_F(VtrCtl, RunTestResetAndActionsInJson) {
  // The row gives reset something to delete; without it the count of 0 at the end would prove
  // nothing.
  FillAgentDatabase(Agent, "INSERT INTO DOWNTIME (DAY, STARTED, DURATION) "
                           "VALUES ('2026-11-02', '08:00:00', 90);");
  EXPECT_EQ(CtlJson({"run-test"}), json::parse(R"({"ok":true})"));
  const TRun Reset = Ctl({"reset"});
  EXPECT_EQ(Reset.Status, 0) << Reset.Output;
  EXPECT_EQ(Reset.Output, "");
  EXPECT_EQ(Db("SELECT COUNT(*) FROM DOWNTIME"), "0");
}

TEST_F(VtrCtl, DiscoverAndUnreachableAgents) {
  // Discovery is asked at the same port number that the host string uses.
  const json Found =
      CtlJson({"discover", "--address", "127.0.0.1:" + std::to_string(Agent.Port())});
  ASSERT_EQ(Found.size(), 1u) << Found;
  EXPECT_EQ(Found[0]["address"], "127.0.0.1");
  EXPECT_EQ(Found[0]["port"], Agent.Port());

  const std::string Closed = "127.0.0.1:" + std::to_string(FreeTcpUdpPort());
  // Ctl has already put the live agent's --host in front, so the two --host cases reach the closed
  // port only because the later option wins.
  struct TCase {
    std::vector<std::string> Args;
    int Status;
  } Cases[] = {
      {{"discover", "--address", Closed, "--wait", "200"}, 2},
      {{"--host", Closed, "status"}, 2},
      {{"--host", Closed, "reset"}, 2},
      {{"discover", "--address", "not-an-address"}, 3},
      {{"frobnicate"}, 3},
      {{"status", "--format", "xml"}, 3},
  };
  for (const TCase &C : Cases) {
    const TRun Run = Ctl(C.Args);
    EXPECT_EQ(Run.Status, C.Status) << C.Args[0] << " " << C.Args.back() << ": " << Run.Output;
  }
}

#ifdef VTRCONSOLE_PATH
// The report comes from the console's own report code: the same summary as
// "vtrconsole --report", to standard output or to a PDF, with the password never on
// a command line.
TEST_F(VtrCtl, ReportIsTheConsolesReport) {
  FillAgentDatabase(Agent, "INSERT INTO SPEED (TIMESTAMP, AVG_IN, MAX_IN, AVG_OUT, MAX_OUT) "
                           "VALUES ('2026-11-02 10:00:00', 10000000, 12000000, 3000000, 4000000);"
                           "INSERT INTO DOWNTIME (DAY, STARTED, DURATION) "
                           "VALUES ('2026-11-02', '08:00:00', 90);");
  const std::string PasswordFile = Dir.WriteFile("password", "s3cret\n");
  ASSERT_EQ(Ctl({"settings", "set", "--new-password-file", PasswordFile}).Status, 0);

  const TRun Html = Ctl({"report", "2026-11-01", "2026-11-30", "--contract-down", "100/80/50",
                         "--provider", "Example Net"},
                        "s3cret");
  ASSERT_EQ(Html.Status, 0) << Html.Output;
  const std::string ConsoleFile = Dir.File("console.html");
  std::string ConsoleOutput;
  ASSERT_EQ(
      RunProgram({VTRCONSOLE_PATH, "--report", "--host", Host, "--password-file", PasswordFile,
                  "--from", "2026-11-01", "--to", "2026-11-30", "--contract-down", "100/80/50",
                  "--provider", "Example Net", "--output", ConsoleFile},
                 &ConsoleOutput),
      0)
      << ConsoleOutput;
  // Cuts out the part from the summary to the list of days and drops the time of making, which
  // differs between the two runs. The sample text only supplies a length: 12 characters of label
  // and 19 of date and time, 31 in all, so the stamp must keep that width.
  auto Summary = [](const std::string &Text) {
    const size_t Begin = Text.find("<div id=\"summary\"");
    const size_t End = Text.find("<div id=\"days\"");
    if (Begin == std::string::npos || End == std::string::npos)
      return std::string("no summary");
    std::string Part = Text.substr(Begin, End - Begin);
    const size_t Made = Part.find("Report made ");
    if (Made != std::string::npos)
      Part.erase(Made, std::strlen("Report made 2026-12-01 09:30:00"));
    return Part;
  };
  std::ifstream In(ConsoleFile);
  const std::string Console((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  // Needed before the comparison: if both reports lacked the summary, both calls would return the
  // same "no summary" and compare equal.
  EXPECT_NE(Summary(Html.Output), "no summary") << Html.Output.substr(0, 400);
  EXPECT_EQ(Summary(Html.Output), Summary(Console));

  const std::string Pdf = Dir.File("report.pdf");
  ASSERT_EQ(Ctl({"report", "2026-11-01", "2026-11-30", "--output", Pdf}, "s3cret").Status, 0);
  std::ifstream PdfIn(Pdf, std::ios::binary);
  // If the file is missing or shorter than four bytes, NULs remain here and the comparison fails.
  std::string Magic(4, '\0');
  PdfIn.read(Magic.data(), 4);
  EXPECT_EQ(Magic, "%PDF");
  // A wrong password is the agent's refusal; a bad date a wrong command line.
  EXPECT_EQ(Ctl({"report", "2026-11-01", "2026-11-30"}, "wrong").Status, 1);
  // The password is right this time, so status 3 can come only from month 13.
  EXPECT_EQ(Ctl({"report", "2026-13-01", "2026-11-30"}, "s3cret").Status, 3);
}
#endif
