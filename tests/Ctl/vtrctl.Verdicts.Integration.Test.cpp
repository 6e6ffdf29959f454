// vtrctl path and vtrctl outages against a real agent on loopback whose database holds
// verdicts, and against a stand-in for an agent of an older release.

#include "CommandStandIn.h"
#include "ConsoleData.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using nlohmann::json;

namespace {

// Checks what the path and outages commands print, against a live agent and against a server that
// plays back prepared answers. RunVerdictCtl starts the program and gathers status and text; it
// takes the host as a parameter because the older-agent test uses no fixture and brings its own
// server. The fixture starts an agent for each test, and its CtlJson goes through RunVerdictCtl.
// Outage history is inserted once the agent runs and before the first question.
struct TVerdictRun {
  int Status = -1;
  std::string Output;
};

// No password can be passed: the agents here are used without one, and an inherited VTR_PASSWORD
// or VTR_HOST is removed so that it cannot influence the run.
TVerdictRun RunVerdictCtl(const std::string &Host, std::vector<std::string> Args) {
  std::vector<std::string> Argv = {"env",      "-u",        "VTR_PASSWORD", "-u",
                                   "VTR_HOST", VTRCTL_PATH, "--host",       Host};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  TVerdictRun Run;
  Run.Status = RunProgram(Argv, &Run.Output);
  return Run;
}

class VtrCtlVerdicts : public ::testing::Test {
protected:
  void SetUp() override {
    Agent.Start();
    Host = "127.0.0.1:" + std::to_string(Agent.Port());
  }
  json CtlJson(std::vector<std::string> Args) {
    Args.insert(Args.end(), {"--format", "json"});
    const TVerdictRun Run = RunVerdictCtl(Host, Args);
    EXPECT_EQ(Run.Status, 0) << Run.Output;
    return json::parse(Run.Output);
  }

  TAgentProcess Agent;
  std::string Host;
};

} // namespace

TEST_F(VtrCtlVerdicts, OutagesListEveryDownPeriodWithItsVerdictAndTheDnsPeriods) {
  // The seconds of a down verdict add up to its duration: 20 + 70 = 90 for the first. The dns
  // period has no DOWNTIME row, and the 09:30 downtime deliberately has no verdict.
  FillAgentDatabase(Agent, "INSERT INTO DOWNTIME VALUES ('2026-11-02', '08:00:00', 90),"
                           "('2026-11-02', '09:30:00', 40), ('2026-11-03', '07:00:00', 12);"
                           "INSERT INTO OUTAGE_VERDICT VALUES "
                           "('2026-11-02', '08:00:00', 'down', 90, 'provider', 20, 70, 0, 0, "
                           "'router answers, provider''s first hop silent'),"
                           "('2026-11-02', '09:00:00', 'dns', 50, 'dns', 0, 0, 0, 0, "
                           "'targets answer, no resolver answers'),"
                           "('2026-11-03', '07:00:00', 'down', 12, 'unknown', 0, 0, 0, 12, "
                           "'not measured');"
                           "INSERT INTO HOUR_VERDICT VALUES ('2026-11-02', 8, 2, 7, 0, 0);");
  // Three downtimes and one dns period make four rows, sorted by day and start, so the dns row of
  // 09:00 falls between 08:00 and 09:30. The downtime without a verdict shows a dash and leaves
  // out the seconds and the reason.
  const json Rows = CtlJson({"outages", "2026-11-01", "2026-11-30"});
  EXPECT_EQ(Rows, json::parse(R"([
    {"day":"2026-11-02","started":"08:00:00","kind":"down","duration_s":90,"verdict":"provider",
     "home_s":20,"provider_s":70,"beyond_s":0,"unknown_s":0,
     "reason":"router answers, provider's first hop silent"},
    {"day":"2026-11-02","started":"09:00:00","kind":"dns","duration_s":50,"verdict":"dns",
     "home_s":0,"provider_s":0,"beyond_s":0,"unknown_s":0,
     "reason":"targets answer, no resolver answers"},
    {"day":"2026-11-02","started":"09:30:00","kind":"down","duration_s":40,"verdict":"\u2014"},
    {"day":"2026-11-03","started":"07:00:00","kind":"down","duration_s":12,"verdict":"unknown",
     "home_s":0,"provider_s":0,"beyond_s":0,"unknown_s":12,"reason":"not measured"}])"))
      << Rows;
  // With --hours the rows come from HOUR_VERDICT instead, one for each hour stored.
  EXPECT_EQ(CtlJson({"outages", "2026-11-01", "2026-11-30", "--hours"}),
            json::parse(R"([{"day":"2026-11-02","hour":8,"home":2,"provider":7,"beyond":0,)"
                        R"("unknown":0}])"));
  // The same day as start and end must still yield that day's row: both ends belong to the period.
  const TVerdictRun Table = RunVerdictCtl(Host, {"outages", "2026-11-03", "2026-11-03"});
  EXPECT_EQ(Table.Output,
            "day         started   kind  duration_s  verdict  home_s  provider_s  beyond_s  "
            "unknown_s  reason\n"
            "2026-11-03  07:00:00  down  12          unknown  0       0           0         "
            "12         not measured\n");
}

TEST_F(VtrCtlVerdicts, PathShowsEachLayerAndTheLineThatIsUp) {
  // The first cycle comes within a second of the start; the limit is a hang guard.
  json Rows;
  // Each poll is a full vtrctl run, and one that fails fails the test through CtlJson. The size is
  // tested first because Rows[4] may not exist yet. Rows keeps the answer that met the condition,
  // so the checks below look at that same one.
  ASSERT_TRUE(WaitUntil([&] {
    Rows = CtlJson({"path"});
    return Rows.size() == 5 && Rows[4]["state"] == "up";
  })) << Rows;
  // With probing off the row is still listed, with a reason and with null for address and since.
  EXPECT_EQ(Rows[0], json::parse(R"({"family":4,"layer":"gateway","address":null,)"
                                 R"("source":"found","state":"off",)"
                                 R"("reason":"path probing is off","since":null})"));
  EXPECT_EQ(Rows[3]["family"], 6);
  EXPECT_EQ(Rows[3]["layer"], "provider");
  EXPECT_EQ(Rows[4]["layer"], "outage");
  // No outage is going on, so there is no verdict, while since still tells when the present state
  // began.
  EXPECT_TRUE(Rows[4]["verdict"].is_null()) << Rows;
  EXPECT_TRUE(Rows[4]["since"].is_string()) << Rows;
}

TEST(VtrCtlOlderAgent, PathAndOutagesSayWhatTheAgentCannotTellAndExitZero) {
  // Without verdicts, path and outages --hours have nothing to list and print a note in place of
  // rows. Plain outages can still list down periods, so its json stays a list, here an empty one.
  struct TCase {
    std::vector<std::string> Args;
    std::string Output;
  } const Cases[] = {
      {{"path"}, "note  The agent does not tell the path: it is of an older release\n"},
      {{"outages", "2026-11-01", "2026-11-30", "--hours"},
       "note  The agent does not tell where lost cycles were lost: it is of an older release\n"},
      // Its down periods without verdicts (none in this one).
      {{"outages", "2026-11-01", "2026-11-30", "--format", "json"}, "[]\n"},
  };
  for (const TCase &C : Cases) {
    // A new server for each case, so that each run meets the refusal first; the Ok after it
    // answers a second question, as when outages falls back to the plain down periods.
    TRecordingServer Older(
        {TRecordingServer::Failed("Unimplemented command"), TRecordingServer::Ok()});
    const TVerdictRun Run = RunVerdictCtl(Older.Host(), C.Args);
    // An agent that lacks the command is not an error, so scripts see success.
    EXPECT_EQ(Run.Status, 0) << Run.Output;
    EXPECT_EQ(Run.Output, C.Output) << C.Args[0];
  }
}
