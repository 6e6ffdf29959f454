/*
 * Drives TNodeDevice over real HTTP, mostly against a live agent process and once against a canned
 * server that plays an old agent. A posted command is sent by the device's worker, while its
 * handler and the change notification run on the GUI thread. The tests therefore have to spin the
 * event loop with qWaitFor before they can see a result. A device must reach dsReady, normally
 * through a session setup, before it accepts other commands. A failed exchange takes it back to
 * dsNotConnected and drops what is still queued.
 */
#include "GUI.TreeData.h"

#include "CannedHttpServer.h"
#include "TestSupport.h"

#include <QTest>

#include <gtest/gtest.h>

#include <csignal>

using namespace std::chrono_literals;

namespace {

// One agent process serves the whole suite, while each test creates its own device. A test may
// break its device's connection freely, but has to leave the agent running for the tests after it.
class DeviceWithAgent : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    FAgent = new TAgentProcess();
    FAgent->Start();
  }
  static void TearDownTestSuite() {
    delete FAgent;
    FAgent = nullptr;
  }
  static std::string Host() { return "127.0.0.1:" + std::to_string(FAgent->Port()); }

  // A device that has set up its session, as the window does on the answer. The
  // tests post XmlSessionSetup and the period commands, which every agent answers.
  std::unique_ptr<TNodeDevice> ReadyDevice() {
    // The device becomes ready only because the handler sets dsReady, as the agent's answer does
    // not change the state by itself. The handler runs inside qWaitFor, on the thread that reads
    // Answered, so a plain bool is enough.
    auto Device = std::make_unique<TNodeDevice>(Host(), "");
    Device->SetState(dsConnecting);
    bool Answered = false;
    Device->PostCommand(XmlSessionSetup, {}, TCommandTag(),
                        [&](TNodeDevice *Sender, TCommandReader &Reader, const TCommandTag &) {
                          Sender->SetName(Reader.ReadString("nodename"));
                          Sender->SetState(dsReady);
                          Answered = true;
                        },
                        {});
    EXPECT_TRUE(QTest::qWaitFor([&] { return Answered; }, 5000));
    return Device;
  }

  static TAgentProcess *FAgent;
};

TAgentProcess *DeviceWithAgent::FAgent = nullptr;

} // namespace

TEST_F(DeviceWithAgent, OnlySessionSetupIsAcceptedBeforeReady) {
  TNodeDevice Device(Host(), "");
  Device.SetState(dsConnecting);
  std::vector<std::string> Ran;
  // Dropped at once rather than queued, because the device is still connecting. The handler would
  // leave "status" in Ran if it were ever called.
  Device.PostCommand(
      XmlGetStatus, {}, TCommandTag(),
      [&](TNodeDevice *, TCommandReader &, const TCommandTag &) { Ran.push_back("status"); }, {});
  Device.SetState(dsNotConnected);
  // Session setup is accepted even in dsNotConnected, which is how a connection can begin.
  Device.PostCommand(XmlSessionSetup, {}, TCommandTag(),
                     [&](TNodeDevice *, TCommandReader &Reader, const TCommandTag &) {
                       Ran.push_back("session " + Reader.ReadString("version"));
                     },
                     {});
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Ran.empty(); }, 5000));
  // Commands run in posting order, so a queued status command would have come first.
  EXPECT_EQ(Ran, std::vector<std::string>{"session " + GetAppVersion()});
}

TEST_F(DeviceWithAgent, CommandsRunInOrderWithHandlerAndNotificationOnGuiThread) {
  auto Device = ReadyDevice();
  EXPECT_EQ(Device->ToString(), Device->Name());
  std::vector<std::string> Events;
  // Registered after ReadyDevice, so the helper's own session setup adds nothing to Events.
  Device->SetOnChange([&](TNodeDevice *Sender) {
    EXPECT_EQ(Sender, Device.get());
    Events.push_back("change");
  });
  auto Handler = [&](const char *Name) {
    // Name is captured by value because it is a parameter of the outer lambda and is gone by the
    // time the handler runs.
    return [&, Name](TNodeDevice *, TCommandReader &, const TCommandTag &Tag) {
      EXPECT_EQ(QThread::currentThread(), qApp->thread());
      Events.push_back(std::string(Name) + " " + Tag.AsText());
    };
  };
  Device->PostCommand(XmlSessionSetup, {}, TCommandTag::Text("a"), Handler("session"), {});
  // Parameter names and values are parallel lists: date-lo goes with May 1 and date-hi with May
  // 31.
  Device->PostCommand(
      XmlGetPeriodData, {"date-lo", "date-hi"}, TCommandTag::Text("b"), Handler("data"),
      {TCommandValue::Date(MakeDate(2024, 5, 1)), TCommandValue::Date(MakeDate(2024, 5, 31))});
  Device->PostCommand(
      XmlGetPeriodInfo, {"date-lo", "date-hi"}, TCommandTag::Text("c"), Handler("period"),
      {TCommandValue::Date(MakeDate(2024, 5, 1)), TCommandValue::Date(MakeDate(2024, 5, 31))});
  // Three commands give one handler call and one notification each, six events in all.
  ASSERT_TRUE(QTest::qWaitFor([&] { return Events.size() >= 6; }, 5000));
  EXPECT_EQ(Events, (std::vector<std::string>{"session a", "change", "data b", "change", "period c",
                                              "change"}));
  EXPECT_EQ(Device->State(), dsReady);
}

TEST_F(DeviceWithAgent, HandlerRunsBeforeNextSendAndFailureDropsTheRest) {
  auto Device = ReadyDevice();
  std::vector<int> Ran;
  int Changes = 0;
  Device->SetOnChange([&](TNodeDevice *) { ++Changes; });
  // The first handler changes the login password; had the second command already
  // been sent, it would still succeed.
  Device->PostCommand(XmlSessionSetup, {}, TCommandTag(),
                      [&](TNodeDevice *Sender, TCommandReader &, const TCommandTag &) {
                        Ran.push_back(1);
                        Sender->Settings().SetPassword("not the password");
                        // The next command goes out with the wrong password and is refused, which
                        // fails the connection before handler 2 or 3 can run.
                        Sender->UpdatePassword();
                      },
                      {});
  for (int Number : {2, 3})
    Device->PostCommand(XmlSessionSetup, {}, TCommandTag(),
                        [&, Number](TNodeDevice *, TCommandReader &, const TCommandTag &) {
                          Ran.push_back(Number);
                        },
                        {});
  ASSERT_TRUE(QTest::qWaitFor([&] { return Device->State() == dsNotConnected; }, 5000));
  // Gives the third command time to show up in Ran if the failure had left it in the queue.
  QTest::qWait(50);
  EXPECT_EQ(Ran, std::vector<int>{1});
  EXPECT_EQ(Changes, 2) << "after the first result and after the failure";
  EXPECT_EQ(Device->LastError(), "incorrect password");
  EXPECT_EQ(Device->ToString(), Device->Name() + ": Not connected (incorrect password)");
}

TEST_F(DeviceWithAgent, AbortInHandlerIsSilentOtherErrorsFailTheExchange) {
  auto Device = ReadyDevice();
  int Changes = 0;
  Device->SetOnChange([&](TNodeDevice *) { ++Changes; });
  bool SecondRan = false;
  // Abort ends this handler without a notification and without failing the exchange, so the single
  // change counted below belongs to the second command.
  Device->PostCommand(XmlSessionSetup, {}, TCommandTag(),
                      [](TNodeDevice *, TCommandReader &, const TCommandTag &) { Abort(); }, {});
  Device->PostCommand(
      XmlSessionSetup, {}, TCommandTag(),
      [&](TNodeDevice *, TCommandReader &, const TCommandTag &) { SecondRan = true; }, {});
  ASSERT_TRUE(QTest::qWaitFor([&] { return SecondRan && Changes == 1; }, 5000));
  EXPECT_EQ(Device->State(), dsReady);

  // Any other exception from a handler counts as a failed exchange: the connection is lost and the
  // message is kept in lower case.
  Device->PostCommand(XmlSessionSetup, {}, TCommandTag(),
                      [](TNodeDevice *, TCommandReader &, const TCommandTag &) {
                        throw std::runtime_error("Row Vanished");
                      },
                      {});
  ASSERT_TRUE(QTest::qWaitFor([&] { return Device->State() == dsNotConnected; }, 5000));
  EXPECT_EQ(Device->LastError(), "row vanished");
}

TEST_F(DeviceWithAgent, ServiceFailureMessageIsShownInLowerCase) {
  auto Device = ReadyDevice();
  // A command may be posted without a handler. Here only the refusal matters, and it ends the
  // connection because this is not one of the commands an older agent may lack.
  Device->PostCommand(XmlInvalidCommand, {}, TCommandTag(), nullptr, {});
  ASSERT_TRUE(QTest::qWaitFor([&] { return Device->State() == dsNotConnected; }, 5000));
  EXPECT_EQ(Device->ToString(), Device->Name() + ": Not connected (unimplemented command)");
}

TEST_F(DeviceWithAgent, DestroyedWhileWorkerWaitsForGuiThreadReturnsWithoutRunningHandler) {
  auto Device = ReadyDevice();
  bool Ran = false;
  Device->PostCommand(XmlSessionSetup, {}, TCommandTag(),
                      [&](TNodeDevice *, TCommandReader &, const TCommandTag &) { Ran = true; },
                      {});
  // Without an event loop the worker ends up waiting for the GUI thread.
  std::this_thread::sleep_for(200ms);
  const auto Started = std::chrono::steady_clock::now();
  // The destructor runs on the very thread the worker is waiting for, so it has to release the
  // worker before joining it; otherwise each would wait for the other.
  Device.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - Started, 10s); // a hang guard
  // Delivers whatever call is still queued for the GUI thread; it must not reach the handler,
  // whose device is gone.
  QCoreApplication::processEvents();
  EXPECT_FALSE(Ran);
}

TEST_F(DeviceWithAgent, DestroyingDeviceWhoseAgentStoppedAnsweringReturnsAtOnce) {
  auto Device = ReadyDevice();
  // The paused process keeps its sockets open, so the exchange gets neither an answer nor a
  // connection error and would simply wait.
  StopProcess(FAgent->Pid());
  Device->PostCommand(XmlSessionSetup, {}, TCommandTag(), nullptr, {});
  std::this_thread::sleep_for(100ms);
  const auto Started = std::chrono::steady_clock::now();
  Device.reset();
  const auto Took = std::chrono::steady_clock::now() - Started;
  // Resumed before anything is checked, because the other tests share this agent.
  kill(FAgent->Pid(), SIGCONT);
  // A hang guard: waiting for the exchange would take its stall time-out (30 s).
  EXPECT_LT(Took, 10s);
}

TEST_F(DeviceWithAgent, OwnedTagsOfDroppedAndQueuedCommandsAreFreed) {
  // Counts its living instances in an integer owned by the test, so the count can still be read
  // after the device and its tags are gone.
  struct TCounted {
    explicit TCounted(int &Alive) : FAlive(Alive) { ++FAlive; }
    ~TCounted() { --FAlive; }
    int &FAlive;
  };
  int Alive = 0;
  {
    TNodeDevice Device(Host(), "");
    Device.PostCommand(XmlGetPeriodInfo, {}, TCommandTag::Object(std::make_unique<TCounted>(Alive)),
                       nullptr, {});
    EXPECT_EQ(Alive, 0) << "dropped: not ready";
    // Set by hand, without a session, just to get commands accepted. The device is destroyed
    // straight after the loop, so the tags must be freed whether their command is queued or
    // already under way.
    Device.SetState(dsReady);
    for (int I = 0; I < 3; ++I)
      Device.PostCommand(XmlSessionSetup, {},
                         TCommandTag::Object(std::make_unique<TCounted>(Alive)), nullptr, {});
  }
  EXPECT_EQ(Alive, 0);
}

// An agent of the first release answers the later commands with "Unimplemented command":
// the device stays connected and remembers that the agent lacks the command; the same
// answer to a command every agent knows still fails the connection.
TEST(DeviceWithOldAgent, LacksLaterCommandsWithoutLosingTheConnection) {
  // Every request gets the same refusal, whatever command it carries, so the outcome depends only
  // on which command the device sent.
  TCannedHttpServer OldAgent([](const std::string &) {
    return TCannedHttpServer::Response(
        200, "\xEF\xBB\xBF<root><command>XmlInvalidCommand</command><status><value>0</value>"
             "<message>Unimplemented command</message></status></root>");
  });
  struct TCase {
    TXMLCommand Command;
    TDeviceState After;
    bool Supported;
  } Cases[] = {
      {XmlGetTargets, dsReady, false},
      {XmlGetLatency, dsReady, false},
      {XmlGetDataBudget, dsReady, false},
      {XmlGetStatus, dsNotConnected, true},
  };
  for (const TCase &Case : Cases) {
    TNodeDevice Device(OldAgent.BaseUrl().substr(std::string("http://").size()), "");
    Device.SetState(dsReady);
    bool Ran = false, Marker = false;
    Device.PostCommand(Case.Command, {}, TCommandTag(),
                       [&](TNodeDevice *, TCommandReader &, const TCommandTag &) { Ran = true; },
                       {});
    // A command after it runs (or is dropped with the queue of a failed connection).
    Device.PostCommand(XmlGetLatency, {}, TCommandTag(),
                       [&](TNodeDevice *, TCommandReader &, const TCommandTag &) { Marker = true; },
                       {});
    // For XmlGetTargets the wait ends when the marker is refused in turn, which proves that the
    // queue went on. For XmlGetStatus it ends with the lost connection. For XmlGetLatency the
    // first refusal is already enough, so the short wait below leaves time for the marker.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return Device.State() == dsNotConnected || !Device.Supports(XmlGetLatency); }, 5000));
    QTest::qWait(50);
    EXPECT_FALSE(Ran) << XMLCommandName(Case.Command);
    EXPECT_FALSE(Marker);
    EXPECT_EQ(Device.State(), Case.After) << XMLCommandName(Case.Command);
    EXPECT_EQ(Device.Supports(Case.Command), Case.Supported) << XMLCommandName(Case.Command);
  }
}
