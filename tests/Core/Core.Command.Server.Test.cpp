// The command server against a real database, through real HTTP on loopback.

#include "Core.Command.Server.h"
#include "Core.Main.h"

#include "Common.Types.h"
#include "Core.Alerts.h"
#include "Core.Config.h"
#include "Core.DB.h"
#include "Core.DataBudget.h"
#include "Core.Email.h"
#include "Core.Latency.h"
#include "Core.Logger.h"
#include "Core.ResponsivenessDB.h"
#include "Core.Settings.h"
#include "Core.Speed.h"
#include "Core.Uptime.h"
#include "Core.Workers.h"
#include "HttpTestClient.h"
#include "IPUtil.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

namespace {

// The UTF-8 byte order mark. Command answers begin with it, while the plain-text answers of status
// 500 come without it, so the expected strings add it case by case.
const std::string Bom = "\xEF\xBB\xBF";
// Builds the closing part of an answer, from the command's name to the end of the root element, so
// a caller writes "<root>" and the content itself. An empty Message gives the self-closing form.
// Message goes in as it is: text with "<" or ">" has to be escaped by the caller before it can
// match an answer.
const std::string Trailer(const char *Command, bool Success, const std::string &Message = "") {
  return std::string("<command>") + Command + "</command><status><value>" + (Success ? "1" : "0") +
         "</value>" + (Message.empty() ? "<message/>" : "<message>" + Message + "</message>") +
         "</status></root>";
}

// Output of the sqlite3 tool for SQL, rows separated by new lines, columns by "|".
std::string CommandSqlite3(const std::string &File, const std::string &SQL) {
  // The SQL reaches the shell between double quotes, so string literals in it must use single
  // quotes; a double quote, "$" or backquote would be taken by the shell. The tool is a separate
  // process with its own connection and therefore sees only what has been committed, which is what
  // makes it a check of the stored state.
  std::string Command = "sqlite3 -separator '|' '" + File + "' \"" + SQL + "\"";
  // The deleter closes the pipe on leaving the function and waits for the tool to end. The exit
  // status is dropped, so a failing query shows up as missing output in the comparison of the
  // caller.
  std::unique_ptr<FILE, int (*)(FILE *)> Pipe(::popen(Command.c_str(), "r"), ::pclose);
  std::string Output;
  char Buffer[4096];
  size_t Count;
  // The buffer is not null-terminated, so each block is appended with its count; a read of 0 bytes
  // means end of output or an error and ends the loop.
  while ((Count = std::fread(Buffer, 1, sizeof Buffer, Pipe.get())) > 0)
    Output.append(Buffer, Count);
  return Output;
}

// Gives each test its own folder, database, alert programs and running server, so tests share no
// stored state. SetUp builds the parts from the database upwards, since the later ones hold on to
// the earlier ones, and TearDown takes them down by hand in an order that keeps what is still used
// alive.
class CommandServer : public ::testing::Test {
protected:
  // Leaves a known baseline that the tests compare against: password "pw", speed tests and uptime
  // monitoring off, ping interval 10 and speed test interval 30, with no alerts.
  void SetUp() override {
    char Template[] = "/tmp/vtr-commands-XXXXXX";
    // mkdtemp writes the final name over the X's, hence a writable array and not a literal. If it
    // fails, the assertion leaves SetUp with the pointers still null; the test body is then
    // skipped but TearDown still runs.
    ASSERT_NE(::mkdtemp(Template), nullptr);
    Dir = Template;
    // Alert programs come from a folder of the test, like /etc/vantor/alerts.
    ProgramDir = Dir + "/alerts";
    std::filesystem::create_directories(ProgramDir);
    // A copy of /bin/true is the alert program: it starts, does nothing and exits with 0, so an
    // alert that runs it succeeds without side effects.
    std::filesystem::copy_file("/bin/true", ProgramDir + "/vantor-alert");
    Database = std::make_unique<TDatabase>(Dir);
    // Logger is not a member of the fixture, so it is created and deleted by hand. It comes before
    // the parts that may log.
    Logger = new TLogger();
    Alerts = std::make_unique<TAlertList>(*Database);
    TAlertActionRules Rules = TAlertActionRules::FromConfig(TAgentConfig());
    // The other rules keep the defaults of an empty configuration; only the folder is moved, so no
    // test depends on what is installed on the machine.
    Rules.ProgramDir = ProgramDir;
    AlertBuffers = std::make_unique<TAlertBuffers>(*Alerts, Rules);
    Settings = std::make_unique<TSettings>(*Database);
    // Nothing may measure outside loopback, whatever a command switches on.
    TMeasuringWorkers::TOptions Measuring;
    // Loopback answers pings without any network. Tests that need other targets replace these
    // through SetUptimeTargets before they switch uptime on.
    Measuring.UptimeTargets = {"127.0.0.1"};
    // No service is expected on this port, so a started speed test ends quickly with an error
    // instead of transferring data.
    Measuring.SpeedTestUrl = "http://127.0.0.1:9";
    // Measurements go on to the alert buffers by this sink, which is why the workers must be gone
    // before AlertBuffers is destroyed.
    Measuring.Sink = AgentMeasurementSink(*AlertBuffers);
    Workers = std::make_unique<TMeasuringWorkers>(*Database, Writes, std::move(Measuring));
    // ApplyCommonParams reaches the workers through this callback: it is what creates or drops the
    // uptime monitor and the speed test after the enabled flags have changed. The callback uses
    // Workers, so Workers has to exist whenever the settings are applied.
    Settings->SetWorkerSwitch([this](TSettings &Switched) { Workers->Switch(Switched); });
    Settings->LoadCommonParams();
    {
      // The settings are changed under their lock, as the tests also do once the server thread
      // shares them.
      TLockGuard<TSettings> Guard(*Settings);
      Settings->SetPassword("pw");
      Settings->SetSpeedEnabled(false);
      Settings->SetUptimeEnabled(false);
      Settings->SetPingInterval(10);
      Settings->SetSpeedInterval(30);
      // Writes the baseline to the CONFIG table, so the snapshots that tests take of it before a
      // refused command already hold these values.
      Settings->SaveCommonParams();
    }
    {
      TLockGuard<TAlertList> Guard(*Alerts);
      Alerts->Load();
    }
    // Mails are kept in the fixture instead of being sent, so a test can count them once the
    // answer to its command has arrived.
    AlertBuffers->SetMailSink(
        [this](std::unique_ptr<TMailMessage> Message) { Mails.push_back(std::move(Message)); });
    TCommandServerOptions Options = TCommandServerOptions::FromConfig(TAgentConfig());
    // Port 0 lets the system pick a free port, so test runs in parallel do not collide. The real
    // number is known only after Start.
    Options.Port = 0;
    Options.LocalOnly = true;
    // The monitor and the speed test are passed as functions and not as pointers, because they
    // come and go with the settings: each call gives the current object, or null while that kind
    // of measuring is off.
    Server = std::make_unique<THttpCommandServer>(
        TCommandParts{*Database,
                      *Settings,
                      *Alerts,
                      *AlertBuffers,
                      [this] { return Workers->UptimeMonitor(); },
                      [this] { return Workers->SpeedTest(); },
                      {},
                      {},
                      {}},
        Options);
    // Both the commands and the login are limited to POST, the method the test client uses for
    // each request.
    Server->SetMethods(hmPost);
    Server->SetLoginMethods(hmPost);
    Server->Start();
    // Has to follow Start, since the client needs the port the server was given.
    Client = std::make_unique<TCurlClient>(Server->Port());
  }
  // The client and the server go first, so no command can arrive while the parts it would use are
  // being destroyed.
  void TearDown() override {
    Client.reset();
    Server.reset();
    // Settings is null when SetUp stopped at its first assertion.
    if (Settings) {
      TLockGuard<TSettings> Guard(*Settings);
      Settings->SetSpeedEnabled(false);
      Settings->SetUptimeEnabled(false);
      // Stops running measurements while Workers still exists, because applying the settings calls
      // back into it. A test may have left the speed test or the monitor switched on.
      Settings->ApplyCommonParams();
    }
    Workers.reset();
    Settings.reset();
    // After the settings, whose measuring workers feed them.
    AlertBuffers.reset();
    Alerts.reset();
    delete Logger;
    Logger = nullptr;
    // The database goes after the parts that were built on it, and its folder is deleted only once
    // it is closed.
    Database.reset();
    std::filesystem::remove_all(Dir);
  }

  // Sends one command as a logged-in console would. The default password is the one from SetUp; a
  // test that changes the password has to pass the new one from then on, or it gets status 403.
  THttpAnswer Command(TXMLCommand Name,
                      const std::vector<std::pair<std::string, std::string>> &Values = {},
                      const std::string &Password = "pw") {
    return Client->Post(CommandRequest(Name, Values), "kovel", Password);
  }
  std::string DatabaseFile() const { return TDatabase::DatabasePath(Dir); }
  // Runs SQL on the server's own connection, under the lock that guards it against the server
  // thread. One string may hold several statements separated by semicolons.
  void Execute(const std::string &SQL) {
    TLockGuard<TSQLiteDBEx> Guard(*Database);
    Database->ExecSQL(SQL);
  }

  // Targets of the monitors created from now on.
  void SetUptimeTargets(std::vector<std::string> Targets) {
    // Uses the same lock that the tests hold around ApplyCommonParams, so the targets do not
    // change while a monitor is being created from them. A monitor that already runs keeps its
    // own.
    TLockGuard<TSettings> Guard(*Settings);
    Workers->SetUptimeTargets(std::move(Targets));
  }

  std::string Dir;
  std::string ProgramDir;
  // Writes asks for this pointer on each call and does not keep a copy, so it may be constructed
  // with the fixture, long before SetUp opens the database.
  std::unique_ptr<TDatabase> Database;
  // Speed-test results that wait for the database.
  TPendingWrites Writes{[this] { return Database.get(); }, [] { return nullptr; }};
  std::unique_ptr<TAlertList> Alerts;
  std::unique_ptr<TAlertBuffers> AlertBuffers;
  std::unique_ptr<TSettings> Settings;
  std::unique_ptr<TMeasuringWorkers> Workers;
  std::unique_ptr<THttpCommandServer> Server;
  std::unique_ptr<TCurlClient> Client;
  // Filled by the sink from SetUp. A count that stays the same after a command shows that the
  // command sent no e-mail.
  std::vector<std::unique_ptr<TMailMessage>> Mails;
};

// Spelled with the key order and spacing the server itself writes, because the alert list test
// compares the returned and the stored JSON with this text byte for byte.
const std::string PingAlert =
    "{\"guid\":\"{8E6F1A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B}\",\"type\":2,\"count\":3,"
    "\"pingtime\":100,\"sendmail\":{\"enabled\":true,\"target\":\"admin@example.org\"},"
    "\"execute\":{\"enabled\":false,\"filename\":\"\"}}";
// The program line holds a quoted argument with a space, so it exercises the splitting of
// arguments as well as escaping in JSON. The GUID differs from that of PingAlert in its first
// digit, which lets both stand in one list.
const std::string DowntimeAlert =
    "{\"guid\":\"{9E6F1A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B}\",\"type\":3,\"downtime\":600,"
    "\"sendmail\":{\"enabled\":false,\"target\":\"\"},"
    "\"execute\":{\"enabled\":true,\"filename\":\"vantor-alert \\\"a b\\\"\"}}";

// A ping alert with the given actions, as a console sends it.
std::string PingAlertWith(bool Mail, const std::string &Target, const std::string &Program) {
  // The ordered type keeps the keys where they are in PingAlert, so assigning to an existing key
  // replaces its value without moving it.
  nlohmann::ordered_json Alert = nlohmann::ordered_json::parse(PingAlert);
  Alert["sendmail"] = {{"enabled", Mail}, {"target", Target}};
  // An empty Program switches the execute action off.
  Alert["execute"] = {{"enabled", !Program.empty()}, {"filename", Program}};
  // Gives a single line without spaces and writes characters outside ASCII as escapes, so the text
  // does not depend on an encoding.
  return Alert.dump(-1, ' ', true);
}

} // namespace

// Compares the whole body, so the order of the elements, the self-closing message and the byte
// order mark are fixed as well as the values. Only the version and the computer's name are taken
// from the running program.
TEST_F(CommandServer, SessionSetupAnswerIsExactBytes) {
  THttpAnswer Answer = Command(XmlSessionSetup);
  ASSERT_EQ(Answer.Status, 200);
  EXPECT_EQ(Answer.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(Answer.Body, Bom + "<root><version>" + GetAppVersion() + "</version><nodename>" +
                             GetLocalComputerName() +
                             "</nodename><settings><speed>0</speed><uptime>0</uptime>"
                             "<ping>10</ping><interval>30</interval></settings>" +
                             Trailer("XmlSessionSetup", true));
}

TEST_F(CommandServer, UnknownCommandsAndBadDocuments) {
  // The answer names XmlInvalidCommand whatever name was sent, so the unknown name is not echoed.
  std::string Unimplemented = Trailer("XmlInvalidCommand", false, "Unimplemented command");
  // Two kinds of failure are told apart. A well-formed request with an unknown command is answered
  // with status 200 and a failed status element; a document that cannot be read as a request gets
  // status 500 and plain text. Names are case-sensitive in both: "xmlGetStatus" is unknown and
  // "Root" is not a root node.
  struct {
    std::string Body;
    int Status;
    std::string Answer;
  } Cases[] = {
      {CommandRequest(XmlInvalidCommand), 200, Bom + "<root>" + Unimplemented},
      {"<root><command>xmlGetStatus</command><status/></root>", 200,
       Bom + "<root>" + Unimplemented},
      {"<root><command>XmlFormatDisk</command><status/></root>", 200,
       Bom + "<root>" + Unimplemented},
      {"", 500, "XML stream is empty"},
      {"<Root><command>XmlReset</command><status/></Root>", 500, "Invalid root node"},
      {"<root><command>XmlReset</command></root>", 500, "Node \"status\" is not found"},
      {"{\"json\": true}", 500, "Invalid root node"},
  };
  for (const auto &C : Cases) {
    THttpAnswer Answer = Client->Post(C.Body, "kovel", "pw");
    EXPECT_EQ(Answer.Status, C.Status) << C.Body;
    EXPECT_EQ(Answer.Body, C.Answer) << C.Body;
  }
}

TEST_F(CommandServer, SetSettingsChangesTheLoginAndIsStored) {
  // The password has a two-byte UTF-8 character, so it must survive both the XML of this command
  // and the login of the next ones unchanged. The two flags use the two spellings of a boolean,
  // "0" and "false".
  THttpAnswer Answer = Command(XmlSetSettings, {{"password", "n\xC3\xA9w"},
                                                {"speed", "0"},
                                                {"uptime", "false"},
                                                {"interval", "60"},
                                                {"ping", "15"}});
  EXPECT_EQ(Answer.Body, Bom + "<root>" + Trailer("XmlSetSettings", true));
  // The new password applies from the next request on: the default of Command, "pw", is refused at
  // once.
  EXPECT_EQ(Command(XmlSessionSetup).Status, 403);
  Answer = Command(XmlSessionSetup, {}, "n\xC3\xA9w");
  EXPECT_NE(Answer.Body.find("<ping>15</ping><interval>60</interval>"), std::string::npos);
  // The ping interval is stored as "uptime.interval". Sorted by name, the speed test's 60 comes
  // before the 15 of the pings.
  EXPECT_EQ(CommandSqlite3(DatabaseFile(),
                           "SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME IN "
                           "('speed.interval', 'uptime.interval') ORDER BY PARAM_NAME"),
            "60\n15\n");

  // Without "password" the password stays; an empty one clears it, and then an
  // empty password logs in (from this machine).
  Command(XmlSetSettings, {{"interval", "30"}, {"ping", "10"}}, "n\xC3\xA9w");
  // The command before left the password out, so this login shows that it was kept.
  EXPECT_EQ(Command(XmlSessionSetup, {}, "n\xC3\xA9w").Status, 200);
  Command(XmlSetSettings, {{"password", ""}, {"interval", "30"}, {"ping", "10"}}, "n\xC3\xA9w");
  // Once cleared, the old password no longer works, so an empty password is not a wildcard that
  // lets any password in.
  EXPECT_EQ(Command(XmlSessionSetup, {}, "n\xC3\xA9w").Status, 403);
  EXPECT_EQ(Client->Post(CommandRequest(XmlSessionSetup), "kovel", "").Status, 200);
  // Credentials in the query string are refused, even the right ones.
  EXPECT_EQ(Client->Post(CommandRequest(XmlSessionSetup), "", "", "?user=kovel&pass=").Status, 400);
}

TEST_F(CommandServer, SetSettingsRefusedChangesNothing) {
  // Each case also sends the password "x" and at least one wrong or missing value. If a refused
  // command took over the password before it checked the rest, the next command with "pw" would
  // fail to log in. A missing interval counts as 0 and gets the same message as an explicit 0, and
  // 1441 is the first value above the range.
  struct {
    std::vector<std::pair<std::string, std::string>> Values;
    std::string Message;
  } Cases[] = {
      {{{"password", "x"}, {"interval", "0"}, {"ping", "10"}},
       "Invalid speed test interval 0: it must be from 1 to 1440 minutes"},
      {{{"password", "x"}, {"ping", "10"}},
       "Invalid speed test interval 0: it must be from 1 to 1440 minutes"},
      {{{"password", "x"}, {"interval", "1441"}, {"ping", "10"}},
       "Invalid speed test interval 1441: it must be from 1 to 1440 minutes"},
      {{{"password", "x"}, {"interval", "5"}, {"ping", "0"}},
       "Invalid ping interval 0: it must be from 1 to 3600 seconds"},
      {{{"password", "x"}, {"interval", "5"}, {"ping", "-3"}},
       "Invalid ping interval -3: it must be from 1 to 3600 seconds"},
      {{{"password", "x"}, {"interval", "5"}, {"ping", "2000000000"}},
       "Invalid ping interval 2000000000: it must be from 1 to 3600 seconds"},
      {{{"password", "x"}, {"speed", "yes"}, {"interval", "5"}, {"ping", "10"}},
       "\"yes\" is not a valid ISO boolean."},
      {{{"password", "x"}, {"interval", "5"}, {"ping", "ten"}},
       "'ten' is not a valid integer value"},
  };
  // The whole CONFIG table is compared, not only the values sent, so a stray row written by a
  // refused command would also be found.
  const std::string Before =
      CommandSqlite3(DatabaseFile(), "SELECT * FROM CONFIG ORDER BY PARAM_NAME");
  for (const auto &C : Cases) {
    THttpAnswer Answer = Command(XmlSetSettings, C.Values);
    EXPECT_EQ(Answer.Body, Bom + "<root>" + Trailer("XmlSetSettings", false, C.Message))
        << C.Message;
  }
  EXPECT_EQ(CommandSqlite3(DatabaseFile(), "SELECT * FROM CONFIG ORDER BY PARAM_NAME"), Before);
  // CONFIG shows only what is stored; this answer shows that the values in memory, and the login,
  // are unchanged too.
  THttpAnswer Answer = Command(XmlSessionSetup);
  ASSERT_EQ(Answer.Status, 200);
  EXPECT_NE(Answer.Body.find("<settings><speed>0</speed><uptime>0</uptime><ping>10</ping>"
                             "<interval>30</interval></settings>"),
            std::string::npos);
}

TEST_F(CommandServer, SetSettingsThatCannotBeAppliedRestoresThePreviousValues) {
  // A target the monitor cannot ping (a host name) makes switching uptime on fail.
  SetUptimeTargets({"127.0.0.1", "host.invalid"});
  // Taken before the command, when CONFIG still has the baseline from SetUp.
  const std::string Before =
      CommandSqlite3(DatabaseFile(), "SELECT * FROM CONFIG ORDER BY PARAM_NAME");
  // The values are valid in themselves, so they pass the range checks that stop the cases of the
  // test above. The failure comes only when uptime is switched on, after the new values were
  // taken, so they have to be put back.
  THttpAnswer Answer = Command(
      XmlSetSettings,
      {{"password", "new"}, {"speed", "0"}, {"uptime", "1"}, {"interval", "45"}, {"ping", "20"}});
  SetUptimeTargets({"127.0.0.1"});
  // Only the start of the message is compared; the rest of its wording is left open.
  EXPECT_NE(Answer.Body.find("<value>0</value><message>Uptime target \"host.invalid\""),
            std::string::npos)
      << Answer.Body;
  // The failed switch must not leave a monitor behind, as the restored settings say that uptime is
  // off.
  EXPECT_EQ(Workers->UptimeMonitor(), nullptr);
  EXPECT_EQ(CommandSqlite3(DatabaseFile(), "SELECT * FROM CONFIG ORDER BY PARAM_NAME"), Before);
  Answer = Command(XmlSessionSetup);
  ASSERT_EQ(Answer.Status, 200) << "the old password still logs in";
  EXPECT_NE(Answer.Body.find("<settings><speed>0</speed><uptime>0</uptime><ping>10</ping>"
                             "<interval>30</interval></settings>"),
            std::string::npos);
}

// With no speed test object there is neither a state nor a countdown to give, so the group stays,
// but empty.
TEST_F(CommandServer, StatusWithSpeedTestingDisabledIsAnEmptyGroup) {
  EXPECT_EQ(Command(XmlGetStatus).Body, Bom + "<root><speed/>" + Trailer("XmlGetStatus", true));
}

TEST_F(CommandServer, StatusCountsDownToTheNextScheduledTest) {
  // A run requested while speed testing is off still answers with success and starts nothing; the
  // count of finished runs at the end of this test relies on that.
  EXPECT_EQ(Command(XmlRunTest).Body, Bom + "<root>" + Trailer("XmlRunTest", true));
  {
    TLockGuard<TSettings> Guard(*Settings);
    Settings->SetSpeedEnabled(true);
    Settings->ApplyCommonParams();
  }
  // The pointer stays valid here because speed testing is not switched off again before TearDown.
  TSpeedTest *const SpeedTest = Workers->SpeedTest();
  ASSERT_NE(SpeedTest, nullptr);
  // The countdown is the interval in seconds less the ticks already spent in it. With 30 minutes,
  // tick 1799 leaves 1800 - 1799 = 1, and tick 1800 starts over at 1800, so 0 is not shown. With 1
  // minute, tick 7 leaves 60 - 7 = 53.
  struct {
    int Tick;
    int Interval;
    const char *Next;
  } Cases[] = {{0, 30, "1800"},    {1, 30, "1799"}, {1799, 30, "1"},
               {1800, 30, "1800"}, {3599, 60, "1"}, {7, 1, "53"}};
  for (const auto &C : Cases) {
    // The interval is neither saved nor applied here; the status command uses the current value in
    // memory.
    Settings->SetSpeedInterval(C.Interval);
    Server->SetTickCount(C.Tick);
    EXPECT_EQ(Command(XmlGetStatus).Body, Bom + "<root><speed><state>0</state><next>" + C.Next +
                                              "</next></speed>" + Trailer("XmlGetStatus", true))
        << C.Tick << " " << C.Interval;
  }
  // Run now: the test starts at once (and fails, nothing listens at its URL).
  EXPECT_EQ(Command(XmlRunTest).Body, Bom + "<root>" + Trailer("XmlRunTest", true));
  // Waits up to 300 times 10 ms, about 3 seconds, and stops as soon as the run is over. A failed
  // run counts as finished too.
  for (int I = 0; I < 300 && SpeedTest->FinishedRuns() == 0; ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Exactly one: the request sent while speed testing was off was not kept for later, and
  // answering the status for different ticks started no test.
  EXPECT_EQ(SpeedTest->FinishedRuns(), 1);
}

TEST_F(CommandServer, PeriodInfoOverAnEmptyRangeOrWithoutDateLo) {
  // An empty result is still a success. Averages are 0 and the dates are 1899-12-30, the day that
  // TDateTime counts as zero.
  const std::string Empty =
      Bom +
      "<root><speed><avg-in>0</avg-in><avg-out>0</avg-out><max-in>0</max-in>"
      "<max-out>0</max-out><min-ts>1899-12-30T00:00:00</min-ts>"
      "<max-ts>1899-12-30T00:00:00</max-ts></speed><ping><ping>0</ping><loss>0</loss>"
      "<jitter>0</jitter><min-day>1899-12-30</min-day><max-day>1899-12-30</max-day>"
      "</ping><downtime><duration>0</duration></downtime>" +
      Trailer("XmlGetPeriodInfo", true);
  // This row lies before the June period and would change the numbers if the range were ignored.
  Execute("INSERT INTO SPEED VALUES ('2024-05-02 10:00:00', 1, 2, 3, 4)");
  EXPECT_EQ(Command(XmlGetPeriodInfo, {{"date-lo", "2024-06-01"}, {"date-hi", "2024-06-30"}}).Body,
            Empty);
  // Leaving out date-lo does not open the range at the start: the May row lies before date-hi and
  // is still not counted.
  EXPECT_EQ(Command(XmlGetPeriodInfo, {{"date-hi", "2024-06-30"}}).Body, Empty);
}

TEST_F(CommandServer, PeriodInfoFollowsTheDatabaseArithmetic) {
  // The speed rows test the edges of the period: 23:30 on the last day belongs to it, midnight of
  // the next day does not. The small values of that third row would pull the averages down visibly
  // if it were counted.
  Execute("INSERT INTO SPEED VALUES ('2024-05-01 10:00:00', 1000, 200, 3000, 400);"
          "INSERT INTO SPEED VALUES ('2024-05-03 23:30:00', 2000, 300, 3001, 500);"
          "INSERT INTO SPEED VALUES ('2024-05-04 00:00:00', 9, 9, 9, 9);"
          // Hourly means truncate: 250/10 = 25, 35/10 = 3; 100/3 = 33, 7/3 = 2.
          "INSERT INTO UPTIME VALUES ('2024-05-01', 0, 10, 250, 10, 35, 0);"
          "INSERT INTO UPTIME VALUES ('2024-05-02', 5, 20, 100, 3, 7, 1);"
          // No answered echo: leaves ping and jitter out, counts in the loss.
          "INSERT INTO UPTIME VALUES ('2024-05-03', 7, 2147483647, 0, 0, 0, 6);"
          "INSERT INTO DOWNTIME VALUES ('2024-05-03', '07:10:00', 70);"
          "INSERT INTO DOWNTIME VALUES ('2024-05-03', '07:30:00', 30);");
  // The two dates use other ISO spellings, one without hyphens and one with a zone suffix, and
  // both must be read as plain days.
  THttpAnswer Answer =
      Command(XmlGetPeriodInfo, {{"date-lo", "20240501"}, {"date-hi", "2024-05-03Z"}});
  // Ping is the mean of the hourly means, (25 + 33) / 2 = 29, and jitter (3 + 2) / 2 = 2.5. Loss
  // is the mean of the hourly shares: 0/10, 1/4 and 6/6 give 1.25 / 3 = 0.4167, not the 7/20 of
  // the totals. The max values are averages of the rows' maxima, (3000 + 3001) / 2 = 3000.5, and
  // downtime is the sum 70 + 30. The hour without an answer still extends max-day to May 3.
  EXPECT_EQ(Answer.Body,
            Bom +
                "<root><speed><avg-in>1500</avg-in><avg-out>250</avg-out>"
                "<max-in>3000.5</max-in><max-out>450</max-out>"
                "<min-ts>2024-05-01T10:00:00</min-ts><max-ts>2024-05-03T23:30:00</max-ts>"
                "</speed><ping><ping>29</ping><loss>0.416666666666667</loss>"
                "<jitter>2.5</jitter><min-day>2024-05-01</min-day>"
                "<max-day>2024-05-03</max-day></ping><downtime><duration>100</duration>"
                "</downtime>" +
                Trailer("XmlGetPeriodInfo", true));
}

TEST_F(CommandServer, PeriodDataMatchesTheRowsSqliteReturns) {
  // Nine days with hours 0, 5, 10, 15 and 20 give five rows a day. The numbers vary with day and
  // hour, so a swapped column or row would show in the comparison.
  for (int Day = 1; Day <= 9; ++Day)
    for (int Hour = 0; Hour < 24; Hour += 5)
      Execute(Format("INSERT INTO UPTIME VALUES ('2024-05-%02d', %d, %d, %d, %d, %d, %d)", Day,
                     Hour, Day + Hour, 1000 * Day + Hour, 100 + Hour, 7 * Hour, Hour % 3));
  // Only odd days get a speed test and a downtime, so the lists differ in length and some days of
  // the period have none.
  for (int Day = 1; Day <= 9; Day += 2) {
    Execute(Format("INSERT INTO SPEED VALUES ('2024-05-%02d 0%d:15:00', %d, %d, %d, %d)", Day, Day,
                   1000000 * Day, 50000 * Day, 1200000 * Day, 60000 * Day));
    Execute(Format("INSERT INTO DOWNTIME VALUES ('2024-05-%02d', '1%d:05:09', %d)", Day, Day,
                   Day * 11));
  }
  THttpAnswer Answer =
      Command(XmlGetPeriodData, {{"date-lo", "2024-05-02"}, {"date-hi", "2024-05-07"}});
  ASSERT_EQ(Answer.Status, 200);

  // Read the answer as a console does and lay it out as sqlite3 prints rows.
  TCommandReader Reader(Answer.Body);
  Reader.Load();
  ASSERT_TRUE(Reader.Success()) << Reader.Message();
  // Turns one list of the answer into lines, one for each child, with Row reading the fields of
  // the child selected. The outer guard takes the reader back to where it was, so the next list is
  // again looked up from the root.
  auto Rows = [&](const char *List, auto Row) {
    std::string Text;
    TXMLPushGuard Push(Reader);
    Reader.SelectNode(List);
    for (int I = 0; I < Reader.ChildCount(); ++I) {
      // Restores the list as the current node after each child; without it the next SelectChild
      // would look inside the child just read.
      TXMLPushGuard Item(Reader);
      Reader.SelectChild(I);
      Text += Row() + "\n";
    }
    return Text;
  };
  auto Int = [&](const char *Name) { return std::to_string(Reader.ReadInteger(Name)); };
  std::string Speed = Rows("speed", [&] {
    std::string Ts = IsoDateTimeText(Reader.ReadDateTime("ts"));
    // The database stores a space between date and time where the ISO text has a "T", at index 10
    // after the ten characters of the date.
    Ts[10] = ' ';
    return Ts + "|" + Int("avg-in") + "|" + Int("avg-out") + "|" + Int("max-in") + "|" +
           Int("max-out");
  });
  std::string Ping = Rows("ping", [&] {
    return IsoDateText(Reader.ReadDate("day")) + "|" + Int("hour") + "|" + Int("ping-best") + "|" +
           Int("ping-total") + "|" + Int("ping-count") + "|" + Int("diff-total") + "|" +
           Int("lost-count");
  });
  std::string Down = Rows("downtime", [&] {
    return IsoDateText(Reader.ReadDate("day")) + "|" + IsoTimeText(Reader.ReadTime("started")) +
           "|" + Int("duration");
  });
  // The stored value has a time of day, so the query compares date(TIMESTAMP); comparing the raw
  // text with '2024-05-07' would leave out the tests of that last day.
  EXPECT_EQ(Speed, CommandSqlite3(DatabaseFile(), "SELECT * FROM SPEED WHERE date(TIMESTAMP) "
                                                  "BETWEEN '2024-05-02' AND '2024-05-07'"));
  EXPECT_EQ(Ping, CommandSqlite3(DatabaseFile(), "SELECT * FROM UPTIME WHERE DAY "
                                                 "BETWEEN '2024-05-02' AND '2024-05-07'"));
  EXPECT_EQ(Down, CommandSqlite3(DatabaseFile(), "SELECT * FROM DOWNTIME WHERE DAY "
                                                 "BETWEEN '2024-05-02' AND '2024-05-07'"));
  // Guards against two empty texts being equal: the period has 6 days of 5 hours each, and speed
  // tests on May 3, 5 and 7.
  EXPECT_EQ(std::count(Ping.begin(), Ping.end(), '\n'), 6 * 5);
  EXPECT_EQ(std::count(Speed.begin(), Speed.end(), '\n'), 3);

  // A period without rows succeeds with three empty groups, while the impossible month below fails
  // the command and returns no groups.
  EXPECT_EQ(Command(XmlGetPeriodData, {{"date-lo", "2025-01-01"}, {"date-hi", "2025-01-31"}}).Body,
            Bom + "<root><speed/><ping/><downtime/>" + Trailer("XmlGetPeriodData", true));
  EXPECT_EQ(Command(XmlGetPeriodData, {{"date-lo", "2024-13-01"}}).Body,
            Bom + "<root>" +
                Trailer("XmlGetPeriodData", false, "\"2024-13-01\" is not a valid ISO date."));
}

TEST_F(CommandServer, AlertListIsReplacedWholeOrNotAtAll) {
  // Takes the alert list out of an answer by the XML reader, so the escaping is undone and the
  // JSON can be compared as it was sent.
  auto Json = [](const THttpAnswer &Answer) {
    std::string Body = Answer.Body;
    TCommandReader Reader(Body);
    Reader.Load();
    return Reader.ReadString("json");
  };
  // The list of a new database is an empty array and not an empty string.
  EXPECT_EQ(Json(Command(XmlGetAlerts)), "[]");
  const std::string List = "[" + PingAlert + "," + DowntimeAlert + "]";
  EXPECT_EQ(Command(XmlSetAlerts, {{"json", List}}).Body,
            Bom + "<root>" + Trailer("XmlSetAlerts", true));
  // The list returns with the same bytes, and the stored value below is that same text, so memory
  // and database agree.
  EXPECT_EQ(Json(Command(XmlGetAlerts)), List);
  EXPECT_EQ(CommandSqlite3(DatabaseFile(),
                           "SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'json.alert'"),
            List + "\n");

  // A list with a bad element changes nothing, in memory or stored.
  EXPECT_EQ(Command(XmlSetAlerts, {{"json", "[" + DowntimeAlert + ",{\"guid\":\"x\"}]"}}).Body,
            Bom + "<root>" + Trailer("XmlSetAlerts", false, "'x' is not a valid GUID value"));
  // Covers a value of the wrong kind, text that is no JSON, and numbers beyond the range of a
  // double (1e400). Only the failure is checked, as the messages for these are not fixed here.
  for (const char *Bad : {"{}", "[1e400]", "[{\"guid\":1e400}]", "not json"})
    EXPECT_NE(Command(XmlSetAlerts, {{"json", Bad}}).Body.find("<value>0</value>"),
              std::string::npos)
        << Bad;
  // The first refused list had a valid alert ahead of the bad element. Had the elements been taken
  // over one by one, that alert would have replaced the list before the error was found.
  EXPECT_EQ(Json(Command(XmlGetAlerts)), List);
  EXPECT_EQ(CommandSqlite3(DatabaseFile(),
                           "SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'json.alert'"),
            List + "\n");

  // Reset keeps the alerts.
  Command(XmlReset);
  EXPECT_EQ(Json(Command(XmlGetAlerts)), List);
}

// Two results are kept apart in these answers: the success element tells how the alert's actions
// went, the status at the end whether the command itself could be carried out.
TEST_F(CommandServer, TestAlertReportsTheActionsOutcome) {
  // Here the JSON is one alert object, not a list as in XmlSetAlerts.
  THttpAnswer Answer = Command(XmlTestAlert, {{"json", PingAlert}});
  EXPECT_EQ(Answer.Body, Bom + "<root><success>1</success>" + Trailer("XmlTestAlert", true));
  ASSERT_EQ(Mails.size(), 1u);

  // This alert runs its program and has e-mail switched off, so the count of mails stays at one.
  Answer = Command(XmlTestAlert, {{"json", DowntimeAlert}});
  EXPECT_EQ(Answer.Body, Bom + "<root><success>1</success>" + Trailer("XmlTestAlert", true));

  // A program that cannot start: the reason, and no e-mail.
  std::filesystem::remove(ProgramDir + "/vantor-alert");
  std::filesystem::copy_file("/bin/true", ProgramDir + "/vantor-alert");
  // Replaces the permissions as a whole, so no execute bit is left for anyone. The file is still
  // in the right folder, and the refusal comes from the missing bit alone.
  std::filesystem::permissions(ProgramDir + "/vantor-alert", std::filesystem::perms::owner_read);
  // E-mail is on and has a good recipient here, so the unchanged count below shows that a failed
  // program holds the e-mail back.
  Answer =
      Command(XmlTestAlert, {{"json", PingAlertWith(true, "admin@example.org", "vantor-alert")}});
  EXPECT_NE(Answer.Body.find("<success>0</success><message>Program vantor-alert is not an "
                             "executable file in " +
                             ProgramDir + "</message>"),
            std::string::npos)
      << Answer.Body;
  // The command did its work although the action failed, so the status is a success.
  EXPECT_NE(Answer.Body.find(Trailer("XmlTestAlert", true)), std::string::npos);
  EXPECT_EQ(Mails.size(), 1u);

  // A list in place of a single alert is an error of the command: the status is 0 and there is no
  // success element at all.
  Answer = Command(XmlTestAlert, {{"json", "[" + PingAlert + "]"}});
  EXPECT_NE(Answer.Body.find("<value>0</value>"), std::string::npos) << Answer.Body;
  EXPECT_EQ(Answer.Body.find("<success>"), std::string::npos);
  EXPECT_EQ(Mails.size(), 1u);
}

TEST_F(CommandServer, ResetDeletesMeasurementsOnly) {
  // Puts one row in each of the six measurement tables that are counted below, and an event, which
  // must survive.
  Execute("INSERT INTO SPEED VALUES ('2024-05-01 10:00:00', 1, 2, 3, 4);"
          "INSERT INTO UPTIME VALUES ('2024-05-01', 0, 10, 250, 10, 35, 0);"
          "INSERT INTO DOWNTIME VALUES ('2024-05-03', '07:10:00', 70);"
          "INSERT INTO SPEED_BYTES VALUES ('2024-05-01 10:00:00', 5, 6);"
          "INSERT INTO OUTAGE_VERDICT VALUES ('2024-05-03', '07:10:00', 'down', 70, 'home', 70, "
          "0, 0, 0, 'router silent');"
          "INSERT INTO HOUR_VERDICT VALUES ('2024-05-03', 7, 7, 0, 0, 0);"
          "INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE) "
          "VALUES ('kept', '2024-05-01 10:00:00', 2)");
  const std::string Config =
      CommandSqlite3(DatabaseFile(), "SELECT * FROM CONFIG ORDER BY PARAM_NAME");
  EXPECT_EQ(Command(XmlReset).Body, Bom + "<root>" + Trailer("XmlReset", true));
  // One row with a count for each table. Only the fourth, the event, is 1; the order of the
  // numbers follows the subqueries.
  EXPECT_EQ(CommandSqlite3(DatabaseFile(),
                           "SELECT (SELECT COUNT(*) FROM SPEED), (SELECT COUNT(*) FROM "
                           "UPTIME), (SELECT COUNT(*) FROM DOWNTIME), (SELECT COUNT(*) "
                           "FROM EVENT WHERE MESSAGE_TEXT = 'kept'), (SELECT COUNT(*) "
                           "FROM SPEED_BYTES), (SELECT COUNT(*) FROM OUTAGE_VERDICT), (SELECT "
                           "COUNT(*) FROM HOUR_VERDICT)"),
            "0|0|0|1|0|0|0\n");
  EXPECT_EQ(CommandSqlite3(DatabaseFile(), "SELECT * FROM CONFIG ORDER BY PARAM_NAME"), Config);
  // The password is among the settings, so a reset that touched them could lock the console out.
  EXPECT_EQ(Command(XmlSessionSetup).Status, 200);
}

TEST_F(CommandServer, TheLargestRealCommandIsFarBelowTheBodyLimit) {
  // A list of 1 000 alerts with three long recipients and a program line each:
  // far more than a console's alert editor is used for. (Twenty such recipients on
  // every one of 1 000 alerts would make 1.3 MB, which is refused.)
  std::string Recipients;
  // Three addresses, joined by a comma and a space with none in front of the first.
  for (int R = 0; R < 3; ++R)
    Recipients +=
        (R ? ", " : "") + Format("network.operations.team%02d@branch-office.example.org", R);
  std::string List = "[";
  // The running number fills the last twelve digits of the GUID, so no two alerts share one, and I
  // % 4 goes through the types 0 to 3.
  for (int I = 0; I < 1000; ++I)
    List += Format("%s{\"guid\":\"{8E6F1A2B-3C4D-4E5F-8A9B-%012d}\",\"type\":%d,\"count\":10,"
                   "\"upload\":1000000,\"download\":1000000,\"pingtime\":100,\"downtime\":60,"
                   "\"sendmail\":{\"enabled\":true,\"target\":\"%s\"},\"execute\":{\"enabled\":"
                   "true,\"filename\":\"/etc/vantor/alerts/notify-link-quality.sh \\\"%d\\\"\"}}",
                   I ? "," : "", I, I % 4, Recipients.c_str(), I);
  List += "]";
  const std::string Request = CommandRequest(XmlSetAlerts, {{"json", List}});
  std::printf("XmlSetAlerts with 1000 alerts: %zu bytes\n", Request.size());
  // The margin of one half keeps room for growth of the request format.
  EXPECT_LT(Request.size(), THttpServer::MaxBodySize / 2);
  // A refused command is answered with 200 as well, so this checks that the body was read in full
  // and not whether the list was accepted.
  EXPECT_EQ(Client->Post(Request, "kovel", "pw").Status, 200) << "read and served, not refused";
}

// The commands added for the shape of latency answer from LATENCY and FAMILY_DOWNTIME;
// the answers of the first commands stay byte for byte (see the exact-bytes tests above).
TEST_F(CommandServer, LatencySeriesFamilyDowntimeAndTargets) {
  // The families stand in the same order as the targets, and each list given to Record follows
  // that order too.
  TLatencyRecorder Recorder({"192.0.2.1", "2001:db8::1"}, {AF_INET, AF_INET6});
  // Half past nine falls in the hour 9. TDateTime counts in days, so adding 1.0 / 24 below gives
  // 10:30 and opens the next hour.
  const TDateTime Nine = EncodeDateTime({2024, 5, 2, 9, 30, 0, 0});
  Recorder.Record(Nine, {{true, true, true, 12}, {true, true, true, 30}});
  // The second target gets no answer here: its third flag is false and its time 0. It counts as
  // lost and adds no value to the percentiles.
  Recorder.Record(Nine, {{true, true, true, 14}, {true, true, false, 0}});
  Recorder.Record(Nine + 1.0 / 24, {{true, true, true, 200}, {true, true, true, 31}});
  {
    TLockGuard<TSQLiteDBEx> Guard(*Database);
    // The rows are written in one transaction under the database lock, so the server cannot read
    // an hour of which only one target is stored.
    RunInTransaction(*Database, [&] { Recorder.Write(*Database); });
  }
  Execute("INSERT INTO FAMILY_DOWNTIME VALUES (6, '2024-05-02', '09:31:10', 3600);"
          "INSERT INTO FAMILY_DOWNTIME VALUES (4, '2024-05-09', '00:00:00', 5)");
  const std::vector<std::pair<std::string, std::string>> May2 = {{"date-lo", "2024-05-02"},
                                                                 {"date-hi", "2024-05-02"}};
  // Copies the period and adds the scope, so May2 can also be used without one.
  auto WithScope = [&](const char *Scope) {
    auto Values = May2;
    Values.push_back({"scope", Scope});
    return Values;
  };
  // These totals cover the whole period and both targets, and the answer for the scope "ipv6"
  // below has them unchanged. A percentile is a value that was measured, the one at the rounded-up
  // rank: of 12, 14 and 200, p25 has rank 1 (12), p50 rank 2 (14) and p75 rank 3 (200).
  const std::string Targets =
      "<targets><item><target>192.0.2.1</target><family>4</family><answered>3</answered>"
      "<lost>0</lost><p10>12</p10><p25>12</p25><p50>14</p50><p75>200</p75><p90>200</p90>"
      "<p95>200</p95><p99>200</p99><max>200</max></item><item><target>2001:db8::1</target>"
      "<family>6</family><answered>2</answered><lost>1</lost><p10>30</p10><p25>30</p25>"
      "<p50>30</p50><p75>31</p75><p90>31</p90><p95>31</p95><p99>31</p99><max>31</max></item>"
      "</targets>";
  EXPECT_EQ(Command(XmlGetLatency, WithScope("ipv6")).Body,
            Bom +
                "<root><latency><item><day>2024-05-02</day><hour>9</hour><answered>1</answered>"
                "<lost>1</lost><p10>30</p10><p25>30</p25><p50>30</p50><p75>30</p75><p90>30</p90>"
                "<p95>30</p95><p99>30</p99><max>30</max></item><item><day>2024-05-02</day>"
                "<hour>10</hour><answered>1</answered><lost>0</lost><p10>31</p10><p25>31</p25>"
                "<p50>31</p50><p75>31</p75><p90>31</p90><p95>31</p95><p99>31</p99><max>31</max>"
                "</item></latency>" +
                Targets + Trailer("XmlGetLatency", true));

  // Per hour: the median and the largest value of each scope.
  struct TCase {
    const char *Scope;
    std::string Expected; // hour answered lost p50 max;
  } Cases[] = {
      {"", "9 3 1 14 30;10 2 0 31 200;"},
      {"all", "9 3 1 14 30;10 2 0 31 200;"},
      {"ipv4", "9 2 0 12 14;10 1 0 200 200;"},
      {"192.0.2.1", "9 2 0 12 14;10 1 0 200 200;"},
      {"192.0.2.77", ""},
  };
  for (const TCase &Case : Cases) {
    std::string Body = Command(XmlGetLatency, WithScope(Case.Scope)).Body;
    TCommandReader Reader(Body);
    Reader.Load();
    ASSERT_TRUE(Reader.Success()) << Reader.Message();
    Reader.SelectNode("latency");
    std::string Text;
    for (int Index = 0; Index < Reader.ChildCount(); ++Index) {
      TXMLPushGuard Item(Reader);
      Reader.SelectChild(Index);
      Text += Reader.ReadString("hour") + " " + Reader.ReadString("answered") + " " +
              Reader.ReadString("lost") + " " + Reader.ReadString("p50") + " " +
              Reader.ReadString("max") + ";";
    }
    EXPECT_EQ(Text, Case.Expected) << Case.Scope;
  }

  // The second row of FAMILY_DOWNTIME lies a week after the period and must not appear.
  EXPECT_EQ(Command(XmlGetFamilyDowntime, May2).Body,
            Bom +
                "<root><downtime><item><family>6</family><day>2024-05-02</day>"
                "<started>09:31:10</started><duration>3600</duration></item></downtime>" +
                Trailer("XmlGetFamilyDowntime", true));
  // Uptime monitoring is off: no cycle, no family known.
  EXPECT_EQ(Command(XmlGetTargets).Body,
            Bom + "<root><targets/><families/>" + Trailer("XmlGetTargets", true));

  // A reset clears these two tables as well.
  EXPECT_EQ(Command(XmlReset).Status, 200);
  EXPECT_EQ(CommandSqlite3(DatabaseFile(),
                           "SELECT (SELECT COUNT(*) FROM LATENCY), (SELECT COUNT(*) FROM "
                           "FAMILY_DOWNTIME)"),
            "0|0\n");
}

// With the monitor running, the last cycle's answer of each target and each family's state.
TEST_F(CommandServer, TargetsOfTheLastCycle) {
  // Both loopback addresses, so each family has one target that answers without a network.
  SetUptimeTargets({"127.0.0.1", "::1"});
  {
    TLockGuard<TSettings> Guard(*Settings);
    Settings->SetUptimeEnabled(true);
    Settings->ApplyCommonParams();
  }
  // Belongs to Workers and exists as long as uptime stays enabled, which here is until TearDown.
  TUptimeMonitor *const UptimeMonitor = Workers->UptimeMonitor();
  ASSERT_NE(UptimeMonitor, nullptr);
  // The wait ends with the first finished cycle, with a problem reported by the monitor, or after
  // 5 seconds.
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (UptimeMonitor->Cycles() < 1 && UptimeMonitor->Problem().empty() &&
         std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A machine that does not let the monitor send pings skips the test instead of failing it. A
  // monitor that reports no problem and still finishes no cycle fails at the next assertion.
  if (!UptimeMonitor->Problem().empty())
    GTEST_SKIP() << "pings cannot be sent here: " << UptimeMonitor->Problem();
  ASSERT_GE(UptimeMonitor->Cycles(), 1);
  std::string Body = Command(XmlGetTargets).Body;
  TCommandReader Reader(Body);
  Reader.Load();
  ASSERT_TRUE(Reader.Success()) << Reader.Message();
  // Writes the named fields of each child of a list, each followed by a space, and ends a child
  // with ";". The guards put the reader back after each child and after the list, so the two lists
  // can be read one after the other.
  auto Items = [&](const char *List, std::vector<const char *> Names) {
    TXMLPushGuard Push(Reader);
    Reader.SelectNode(List);
    std::string Text;
    for (int Index = 0; Index < Reader.ChildCount(); ++Index) {
      TXMLPushGuard Item(Reader);
      Reader.SelectChild(Index);
      for (const char *Name : Names)
        Text += Reader.ReadString(Name) + " ";
      Text += ";";
    }
    return Text;
  };
  EXPECT_EQ(Items("targets", {"target", "family", "answered"}), "127.0.0.1 4 1 ;::1 6 1 ;");
  EXPECT_EQ(Items("families", {"family", "state"}), "4 1 ;6 1 ;");
}

TEST_F(CommandServer, PingScheduleGivesTheEntryInForceAndThoseOfThePeriod) {
  // Four changes of the schedule, each with its time, ping interval and a started flag. An entry
  // holds until the next one.
  Execute("INSERT INTO PING_SCHEDULE VALUES ('2024-04-28 07:00:00', 20, 1);"
          "INSERT INTO PING_SCHEDULE VALUES ('2024-04-30 06:39:00', 10, 1);"
          "INSERT INTO PING_SCHEDULE VALUES ('2024-05-02 12:00:00', 30, 0);"
          "INSERT INTO PING_SCHEDULE VALUES ('2024-05-09 08:00:00', 10, 1)");
  // For May 1 to 7 the entry in force at the start is the last one before it, of April 30, so that
  // of April 28 is left out; May 2 lies inside and May 9 after. The period in April ends before
  // the first entry and gives nothing. In June nothing changed, so only the entry of May 9 is
  // given.
  struct TCase {
    const char *DateLo, *DateHi, *Items;
  } const Cases[] = {
      {"2024-05-01", "2024-05-07",
       "<item><ts>2024-04-30T06:39:00</ts><ping>10</ping><started>1</started></item>"
       "<item><ts>2024-05-02T12:00:00</ts><ping>30</ping><started>0</started></item>"},
      {"2024-04-01", "2024-04-27", ""},
      {"2024-06-01", "2024-06-30",
       "<item><ts>2024-05-09T08:00:00</ts><ping>10</ping><started>1</started></item>"},
  };
  for (const TCase &C : Cases)
    EXPECT_EQ(Command(XmlGetPingSchedule, {{"date-lo", C.DateLo}, {"date-hi", C.DateHi}}).Body,
              Bom + "<root>" +
                  (*C.Items ? "<schedule>" + std::string(C.Items) + "</schedule>"
                            : std::string("<schedule/>")) +
                  Trailer("XmlGetPingSchedule", true))
        << C.DateLo;
}

TEST_F(CommandServer, ResponsivenessListsTheSpeedTestsOfThePeriodWithTheirGrade) {
  // Upload.Tcp is left at its default of no samples, so the answer has no up-tcp elements for this
  // test.
  TResponsiveness Deep;
  Deep.Idle = 12.04;
  Deep.Download = {{80, 310.26, 452.5}, {90, 300, 390}};
  Deep.Upload.Icmp = {80, 250, 380};
  Deep.Rpm = 180;
  {
    // Reads the record back under the same lock before the command is used, so an error in storing
    // is told apart from one in the answer.
    TLockGuard<TSQLiteDBEx> Guard(*Database);
    InsertResponsiveness(*Database, ParseIsoDateTime("2024-05-02T08:15:00"), Deep);
    TResponsiveness Stored;
    ASSERT_TRUE(ReadResponsiveness(*Database, ParseIsoDateTime("2024-05-02T08:15:00"), Stored));
    EXPECT_EQ(Stored.Download.Icmp.P90, 452.5);
    EXPECT_EQ(Stored.Upload.Tcp.Samples, 0);
    EXPECT_EQ(LatencyGrade(Stored), "F");
  }
  // A test without a target that answered: only the connection's round trips.
  Execute("INSERT INTO RESPONSIVENESS (TIMESTAMP, UP_TCP_P50, UP_TCP_P90, RPM, SAMPLES) "
          "VALUES ('2024-05-03 10:00:00', 9.5, 11, 5714, 20);"
          "INSERT INTO RESPONSIVENESS (TIMESTAMP, IDLE_PING, RPM, SAMPLES) "
          "VALUES ('2024-05-09 10:00:00', 9.5, 0, 0)");
  // Times are rounded to one decimal: 12.04 becomes 12 and 310.26 becomes 310.3. The samples are
  // the sum over the measured groups, 80 + 90 + 80 = 250. In the second row, columns without a
  // value leave out their elements and no grade is given; the row of May 9 is outside the period.
  EXPECT_EQ(
      Command(XmlGetResponsiveness, {{"date-lo", "2024-05-02"}, {"date-hi", "2024-05-07"}}).Body,
      Bom +
          "<root><latency><item><ts>2024-05-02T08:15:00</ts><idle>12</idle>"
          "<down-p50>310.3</down-p50><down-p90>452.5</down-p90><up-p50>250</up-p50>"
          "<up-p90>380</up-p90><down-tcp-p50>300</down-tcp-p50><down-tcp-p90>390</down-tcp-p90>"
          "<rpm>180</rpm><samples>250</samples><grade>F</grade></item>"
          "<item><ts>2024-05-03T10:00:00</ts><up-tcp-p50>9.5</up-tcp-p50>"
          "<up-tcp-p90>11</up-tcp-p90><rpm>5714</rpm><samples>20</samples></item>"
          "</latency>" +
          Trailer("XmlGetResponsiveness", true));
  EXPECT_EQ(
      Command(XmlGetResponsiveness, {{"date-lo", "2025-01-01"}, {"date-hi", "2025-01-31"}}).Body,
      Bom + "<root><latency/>" + Trailer("XmlGetResponsiveness", true));
  // Reset clears it with the other measurements.
  EXPECT_EQ(Command(XmlReset).Status, 200);
  EXPECT_EQ(CommandSqlite3(DatabaseFile(), "SELECT COUNT(*) FROM RESPONSIVENESS"), "0\n");
}

TEST_F(CommandServer, AlertsWithForeignProgramsOrBadRecipientsAreRefused) {
  // The link lies in the program folder but leads to /bin/sh. It must be refused as being outside,
  // so the check has to follow links and not only look at the name.
  std::filesystem::create_symlink("/bin/sh", ProgramDir + "/shell");
  std::string TwentyOne;
  // The trailing comma must not count as a further recipient: the expected message says 21.
  for (int I = 0; I < 21; ++I)
    TwentyOne += "ops" + std::to_string(I) + "@example.org,";
  // The path with ".." begins with the right folder and still leads out of it, so comparing the
  // beginning of the text is not enough. A line break in a recipient could start a new line in the
  // mail protocol, and two addresses in angle brackets make one entry ambiguous.
  struct {
    bool Mail;
    std::string Target, Program, Reason;
  } Cases[] = {
      {false, "", "/bin/sh -c \"id > /tmp/x\"", "Program /bin/sh is not in " + ProgramDir},
      {false, "", "shell -c id", "Program shell is not in " + ProgramDir},
      {false, "", ProgramDir + "/../alerts/../../bin",
       "Program " + ProgramDir + "/../alerts/../../bin is not in " + ProgramDir},
      {true, "a@example.org\r\nRCPT TO:<evil@example.org>", "",
       "The e-mail recipients hold a control character"},
      {true, "Ops <ops@example.org> <evil@example.org>", "",
       "Invalid e-mail address: Ops <ops@example.org> <evil@example.org>"},
      {true, TwentyOne, "", "Too many e-mail recipients: 21 (at most 20)"},
  };
  // A valid list is stored first, so the end of the test can show that the refused ones did not
  // replace it.
  const std::string Stored = "[" + PingAlert + "]";
  ASSERT_NE(Command(XmlSetAlerts, {{"json", Stored}}).Body.find("<value>1</value>"),
            std::string::npos);
  for (const auto &C : Cases) {
    std::string Alert = PingAlertWith(C.Mail, C.Target, C.Program);
    std::string Reason;
    // The expected reasons are plain text, while the answer is XML, so the angle brackets of the
    // addresses are escaped here. None of these reasons has an ampersand.
    for (char Ch : C.Reason)
      Reason += Ch == '<' ? "&lt;" : Ch == '>' ? "&gt;" : std::string(1, Ch);
    // Both commands apply the same rules with the same reason but report it differently: saving
    // fails as a command, while testing succeeds as a command and gives the reason as the outcome
    // of the alert.
    EXPECT_EQ(Command(XmlSetAlerts, {{"json", "[" + Alert + "]"}}).Body,
              Bom + "<root>" + Trailer("XmlSetAlerts", false, Reason))
        << Alert;
    EXPECT_EQ(Command(XmlTestAlert, {{"json", Alert}}).Body,
              Bom + "<root><success>0</success><message>" + Reason + "</message>" +
                  Trailer("XmlTestAlert", true))
        << Alert;
  }
  // The last three cases have e-mail enabled, so testing them must stop before anything is handed
  // to the sink.
  EXPECT_TRUE(Mails.empty());
  EXPECT_EQ(CommandSqlite3(DatabaseFile(),
                           "SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'json.alert'"),
            Stored + "\n");
}

TEST_F(CommandServer, AlertsWithUnsoundValuesOrOneGuidTwiceAreRefused) {
  // An alert of PingAlert's GUID with the given type, condition keys and values.
  auto AlertWith = [](int Type,
                      const std::vector<std::pair<const char *, nlohmann::ordered_json>> &Values,
                      const char *Guid = "{8E6F1A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B}") {
    nlohmann::ordered_json Alert = nlohmann::ordered_json::parse(PingAlert);
    // Takes out the conditions of the ping alert, so the alert has just those given in Values and
    // a missing one can be told from a default of the template.
    Alert.erase("count");
    Alert.erase("pingtime");
    Alert["guid"] = Guid;
    Alert["type"] = Type;
    for (const auto &[Key, Value] : Values)
      Alert[Key] = Value;
    return Alert.dump(-1, ' ', true);
  };
  // Thresholds start at 1 and counts run from 1 to 1000, with values just outside and far outside.
  // The message names the alert by its type, and type 2 with "loaded" set is named latency under
  // load. In the last case each alert is valid alone; the third repeats the GUID of the first
  // although its type differs.
  struct {
    std::string List, Reason;
  } Cases[] = {
      {"[" + AlertWith(2, {{"pingtime", -1}, {"count", 1}}) + "]",
       "Ping time alert: the threshold must be at least 1 (not -1)"},
      {"[" + AlertWith(2, {{"pingtime", 0}, {"count", 3}}) + "]",
       "Ping time alert: the threshold must be at least 1 (not 0)"},
      {"[" + AlertWith(2, {{"pingtime", 100}, {"count", 1000000000}}) + "]",
       "Ping time alert: the count must be from 1 to 1000 (not 1000000000)"},
      {"[" + AlertWith(2, {{"pingtime", 100}, {"count", 0}}) + "]",
       "Ping time alert: the count must be from 1 to 1000 (not 0)"},
      {"[" + AlertWith(0, {{"speed", 0}, {"count", 2}}) + "]",
       "Upload speed alert: the threshold must be at least 1 (not 0)"},
      {"[" + AlertWith(1, {{"speed", 50}, {"count", 1001}}) + "]",
       "Download speed alert: the count must be from 1 to 1000 (not 1001)"},
      {"[" + AlertWith(3, {{"downtime", -5}}) + "]",
       "Downtime alert: the threshold must be at least 1 (not -5)"},
      {"[" + AlertWith(2, {{"pingtime", 100}, {"count", -3}, {"loaded", true}}) + "]",
       "Latency under load alert: the count must be from 1 to 1000 (not -3)"},
      {"[" + PingAlert + "," + DowntimeAlert + "," + AlertWith(3, {{"downtime", 60}}) + "]",
       "Two alerts have the GUID {8E6F1A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B}"},
  };
  const std::string Stored = "[" + PingAlert + "]";
  // Shows that the unchanged alert is accepted, so the refusals below come from the values and not
  // from the rest of the alert.
  ASSERT_EQ(Command(XmlSetAlerts, {{"json", Stored}}).Body,
            Bom + "<root>" + Trailer("XmlSetAlerts", true));
  for (const auto &C : Cases)
    EXPECT_EQ(Command(XmlSetAlerts, {{"json", C.List}}).Body,
              Bom + "<root>" + Trailer("XmlSetAlerts", false, C.Reason))
        << C.List;
  // The limits themselves are taken.
  const std::string Edges =
      "[" + AlertWith(2, {{"pingtime", 1}, {"count", 1000}}) + "," +
      AlertWith(3, {{"downtime", 1}}, "{9E6F1A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B}") + "]";
  // Both ends of the ranges are allowed: a threshold of 1 and a count of 1000. The second alert
  // needs a GUID of its own to pass the check for duplicates.
  EXPECT_EQ(Command(XmlSetAlerts, {{"json", Edges}}).Body,
            Bom + "<root>" + Trailer("XmlSetAlerts", true));
  const std::string Saved = CommandSqlite3(
      DatabaseFile(), "SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = 'json.alert'");
  // The request has "pingtime" before "count", the stored text has them the other way round: the
  // server writes the alerts in its own key order and does not keep the text it was sent.
  EXPECT_NE(Saved.find("\"count\":1000,\"pingtime\":1,"), std::string::npos) << Saved;
  EXPECT_NE(Saved.find("\"downtime\":1,"), std::string::npos) << Saved;
}

// A console of the first release sends exactly these bytes when it saves a device's
// settings; the data budget and quiet hours, which it knows nothing of, stay.
TEST_F(CommandServer, ASettingsRequestOfAFirstReleaseConsoleKeepsTheDataBudgetAndQuietHours) {
  // A time may be given with or without seconds.
  EXPECT_EQ(Command(XmlSetDataBudget,
                    {{"budget", "25"}, {"quiet-from", "22:30"}, {"quiet-to", "06:00:00"}})
                .Body,
            Bom + "<root>" + Trailer("XmlSetDataBudget", true));
  // Written out by hand and not built by CommandRequest, so the bytes stay the same when that
  // function changes.
  const std::string SeedRequest =
      Bom + "<root><password>pw</password><speed>0</speed><uptime>0</uptime><interval>45"
            "</interval><ping>20</ping><command>XmlSetSettings</command><status><value>0</value>"
            "<message/></status></root>";
  EXPECT_EQ(Client->Post(SeedRequest, "kovel", "pw").Body,
            Bom + "<root>" + Trailer("XmlSetSettings", true));
  // Quiet hours are stored as minutes after midnight: 22:30 is 22 * 60 + 30 = 1350 and 06:00 is
  // 360. The interval has the 45 of the old request, while the budget and both times are
  // untouched.
  EXPECT_EQ(CommandSqlite3(DatabaseFile(),
                           "SELECT PARAM_NAME, PARAM_VALUE FROM CONFIG WHERE PARAM_NAME "
                           "LIKE 'speed.%' ORDER BY PARAM_NAME"),
            "speed.budget|25\nspeed.enabled|0\nspeed.interval|45\nspeed.quiet_from|1350\n"
            "speed.quiet_to|360\n");
  const std::string Answer = Command(XmlGetDataBudget).Body;
  // Searching from position 0 backwards finds a match only at the start, so this compares the
  // beginning of the answer. It ends at the quiet element, whose value is left open.
  EXPECT_EQ(Answer.rfind(Bom + "<root><budget>25</budget><quiet-from>22:30:00</quiet-from>"
                               "<quiet-to>06:00:00</quiet-to><quiet>",
                         0),
            0u)
      << Answer;
  // A value left out keeps its own; a refused one changes nothing.
  Command(XmlSetDataBudget, {{"budget", "0"}});
  // Tried after the budget was set to 0, which means none and is allowed. One below that is
  // refused, and so is 24:00 as a time.
  struct {
    const char *Name, *Value, *Message;
  } Refused[] = {
      {"budget", "-1", "Invalid data budget -1: it must be from 0 (none) to 1000000 GB"},
      {"quiet-to", "24:00", "\"24:00\" is not a valid ISO time."},
      {"budget", "x", "'x' is not a valid integer value"},
  };
  for (const auto &C : Refused)
    EXPECT_EQ(Command(XmlSetDataBudget, {{C.Name, C.Value}}).Body,
              Bom + "<root>" + Trailer("XmlSetDataBudget", false, C.Message))
        << C.Name << " " << C.Value;
  // In order of the names: the budget is 0 from the accepted command, the rest is as before, so
  // neither the omitted nor the refused values changed anything.
  EXPECT_EQ(CommandSqlite3(DatabaseFile(), "SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME LIKE "
                                           "'speed.%' ORDER BY PARAM_NAME"),
            "0\n0\n45\n1350\n360\n");
}

// A successful test's bytes share its SPEED row's time; the month's total answers
// XmlGetDataBudget.
TEST_F(CommandServer, ASpeedTestsBytesAreStoredUnderItsSpeedRowsTime) {
  TSpeedItem Upload{2000, 1000}, Download{4000, 3000};
  // The byte counts are given as upload, then download. The query below reads them as BYTES_OUT
  // and BYTES_IN, so its first number is the larger one.
  SaveSpeedTestResult(Writes, *Database, Upload, Download, std::nullopt,
                      TRunBytes{6000000, 14000000});
  // The join matches on the time alone. Were the two rows stored with times that differ even
  // slightly, the count would be 0.
  EXPECT_EQ(CommandSqlite3(DatabaseFile(), "SELECT COUNT(*), BYTES_IN, BYTES_OUT FROM SPEED JOIN "
                                           "SPEED_BYTES USING (TIMESTAMP)"),
            "1|14000000|6000000\n");
  const std::string Answer = Command(XmlGetDataBudget).Body;
  // Both directions count towards the budget, 6000000 + 14000000 = 20000000. As this is the only
  // test stored, the month's total and the last test are equal.
  EXPECT_NE(Answer.find("<used>20000000</used><last-test>20000000</last-test><note/>"),
            std::string::npos)
      << Answer;
}
