// The data budget and the quiet hours of a real vtragent on loopback: what a user sees
// is the journal, the answer of XmlGetDataBudget, and tests that do or do not run. The
// agent's speed-test URL leads nowhere, so every test that runs fails at once with
// "Speed test failed" in the journal: that line is the proof that a test ran.

#include "Core.DataBudget.h"
#include "HttpTestClient.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

const std::string Bom = "\xEF\xBB\xBF";

std::string Answer(TAgentProcess &Agent, TXMLCommand Command,
                   const std::vector<std::pair<std::string, std::string>> &Values = {}) {
  TCurlClient Client(Agent.Port());
  return Client.Post(CommandRequest(Command, Values), "kovel", "").Body;
}

size_t CountEvents(TAgentProcess &Agent, const std::string &Prefix) {
  size_t Count = 0;
  for (const auto &Row : TSQLiteReader(Agent.DatabasePath()).Rows("SELECT MESSAGE_TEXT FROM EVENT"))
    Count += Row[0].rfind(Prefix, 0) == 0;
  return Count;
}

bool WaitFor(const std::function<bool()> &Ready,
             std::chrono::milliseconds Limit = std::chrono::seconds(10)) {
  const auto Deadline = std::chrono::steady_clock::now() + Limit;
  while (!Ready() && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return Ready();
}

void Sqlite3(const std::string &Path, const std::string &SQL) {
  std::string Output;
  ASSERT_EQ(RunProgram({"sqlite3", Path, SQL}, &Output), 0) << Output;
}

std::string HourMinute(int Minutes) {
  char Text[8];
  std::snprintf(Text, sizeof Text, "%02d:%02d", Minutes / 60 % 24, Minutes % 60);
  return Text;
}

} // namespace

TEST(DataBudget, ATestThatWouldPassTheBudgetIsSkippedWithOneJournalLineAndTheStatusSaysSo) {
  TAgentProcess Agent;
  Agent.Start();
  // The test of the start runs (no budget yet) and fails against the empty port.
  ASSERT_TRUE(WaitFor([&] { return CountEvents(Agent, "Speed test failed") == 1; }));
  // 0.9 GB used this month; the newest test moved 0.2 GB, so one more would pass 1 GB.
  Sqlite3(Agent.DatabasePath(),
          "INSERT INTO SPEED_BYTES VALUES "
          "(strftime('%Y-%m-01 00:00:01', 'now', 'localtime'), 400000000, 300000000), "
          "(strftime('%Y-%m-01 00:00:02', 'now', 'localtime'), 100000000, 100000000)");
  EXPECT_EQ(Answer(Agent, XmlSetDataBudget, {{"budget", "1"}}),
            Bom + "<root><command>XmlSetDataBudget</command><status><value>1</value><message/>"
                  "</status></root>");
  Answer(Agent, XmlRunTest);
  ASSERT_TRUE(WaitFor([&] { return CountEvents(Agent, "Speed test skipped") == 1; }));
  EXPECT_EQ(CountEvents(Agent, "Speed test skipped: Data budget reached (0.9 of 1 GB)"), 1u);
  EXPECT_EQ(Answer(Agent, XmlGetDataBudget),
            Bom + "<root><budget>1</budget><quiet-from>00:00:00</quiet-from>"
                  "<quiet-to>00:00:00</quiet-to><quiet>0</quiet><used>900000000</used>"
                  "<last-test>200000000</last-test><note>Data budget reached (0.9 of 1 GB)"
                  "</note><command>XmlGetDataBudget</command><status><value>1</value>"
                  "<message/></status></root>");
  // A larger budget lets the next test run.
  Answer(Agent, XmlSetDataBudget, {{"budget", "2"}});
  Answer(Agent, XmlRunTest);
  EXPECT_TRUE(WaitFor([&] { return CountEvents(Agent, "Speed test failed") == 2; }));
  EXPECT_EQ(CountEvents(Agent, "Speed test skipped"), 1u);
  EXPECT_EQ(Agent.Stop(), 0);
}

TEST(DataBudget, QuietHoursHoldBackTheScheduleButNotRunNow) {
  TTempDir Data("vtr-data");
  TAgentOptions Options;
  Options.DataDir = Data.Path();
  {
    TAgentProcess Agent(Options);
    Agent.Start();
    // Outside quiet hours the test of the start runs.
    ASSERT_TRUE(WaitFor([&] { return CountEvents(Agent, "Speed test failed") == 1; }));
    // Quiet from an hour ago to an hour from now.
    const int Now = MinuteOfDay(::Now());
    const std::string From = HourMinute(Now + MinutesPerDay - 60), To = HourMinute(Now + 60);
    Answer(Agent, XmlSetDataBudget, {{"quiet-from", From}, {"quiet-to", To}});
    const std::string Budget = Answer(Agent, XmlGetDataBudget);
    EXPECT_NE(Budget.find("<quiet-from>" + From + ":00</quiet-from><quiet-to>" + To +
                          ":00</quiet-to><quiet>1</quiet>"),
              std::string::npos)
        << Budget;
    EXPECT_EQ(Agent.Stop(), 0);
  }
  TAgentProcess Agent(Options);
  Agent.Start();
  ASSERT_TRUE(Agent.WaitForEvent("Vantor has started"));
  // The start's test falls into the quiet hours; "Run now" is the user's own choice.
  Answer(Agent, XmlRunTest);
  ASSERT_TRUE(WaitFor([&] { return CountEvents(Agent, "Speed test failed") == 2; }));
  // A scheduled test would have run first and been followed by the requested one.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(CountEvents(Agent, "Speed test failed"), 2u);
  EXPECT_EQ(Agent.Stop(), 0);
}
