/*
 * Runs the alert list, the test of an alert and the "Last fired" column against agent processes,
 * or against a recording server where the agent must lack a command. The fixture starts one agent
 * and connects a device to it; tests that need a selection start a second agent. Answers arrive
 * through callbacks, so a test posts a command and then runs the event loop until its result shows
 * or 5000 ms pass. Four tests first probe the agent for the command they need and are skipped if
 * it is missing. Handlers for modal dialogs are registered before the dialogs open, because
 * opening one blocks the caller.
 */
#include "GUI.Alerts.List.h"

#include "CommandStandIn.h"
#include "Common.Alerts.h"
#include "GUI.Alerts.Add.h"
#include "GUI.Frame.ModalCtl.Wide.h"
#include "GUI.Main.h"
#include "GuiDialogSupport.h"
#include "GuiTestSupport.h"
#include "TestSupport.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTreeView>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

std::string HostOf(const TAgentProcess &Agent) {
  return "127.0.0.1:" + std::to_string(Agent.Port());
}

// No type is set, since an item built without settings is an upload alert already.
TAlertItem UploadAlert(int Speed, int Count) {
  TAlertItem Item;
  Item.Upload().SetSpeed(Speed);
  Item.Upload().SetCount(Count);
  return Item;
}

// The list text the agent holds now; "" when the command failed.
std::string FetchAlerts(TNodeDevice *Device) {
  std::string Json;
  bool Done = false;
  Device->PostCommand(XmlGetAlerts, {}, TCommandTag(),
                      [&](TNodeDevice *, TCommandReader &Reader, const TCommandTag &) {
                        Json = Reader.ReadString("json");
                        Done = true;
                      },
                      {});
  // The wait also ends when the device leaves dsReady, so a lost connection gives "" at once and
  // not after five seconds. Callers that poll simply find their text missing and ask again.
  if (!QTest::qWaitFor([&] { return Done || Device->State() != dsReady; }, 5000))
    return std::string();
  return Json;
}

// False when the agent of this build answers Command with "Unimplemented command".
bool AgentCarries(const std::string &Host, TXMLCommand Command, const TCommandNames &Names,
                  const TCommandValues &Values) {
  // The probe has a device of its own, so an error or a lost connection it causes does not reach
  // the device of the test.
  std::unique_ptr<TNodeDevice> Probe = ConnectReadyDevice(Host, "");
  if (!Probe)
    return false;
  bool Answered = false;
  Probe->PostCommand(
      Command, Names, TCommandTag(),
      [&](TNodeDevice *, TCommandReader &, const TCommandTag &) { Answered = true; }, Values);
  // A command refused for another reason, such as an item the agent does not accept, still counts
  // as carried; just the "unimplemented" error tells that it is missing. A missing connection or a
  // wait that runs out gives false as well.
  return QTest::qWaitFor([&] { return Answered || Probe->State() != dsReady; }, 5000) &&
         Probe->LastError().find("unimplemented") == std::string::npos;
}

// Gives each test a running agent and a ready device connected to it. FDevice is declared after
// FAgent and is therefore destroyed first, before the agent object it talks to.
class AlertsWithAgent : public ::testing::Test {
protected:
  void SetUp() override {
    FAgent.Start();
    FDevice = ConnectReadyDevice(HostOf(FAgent), "");
    // A fatal failure here keeps the test body from running, so the tests use FDevice without
    // checking it again.
    ASSERT_TRUE(FDevice);
    FDevice->Settings().SetSpeedInterval(5);
  }

  TAgentProcess FAgent;
  std::unique_ptr<TNodeDevice> FDevice;
};

} // namespace

// The window's Alerts action: the answer to XmlGetAlerts of the first device
// opens the list; on OK the list goes to every device of the selection.
TEST_F(AlertsWithAgent, FetchedListEditedAndSentToEveryAgent) {
  if (!AgentCarries(HostOf(FAgent), XmlGetAlerts, {}, {}))
    GTEST_SKIP() << "the agent does not keep alert lists yet";
  TAgentProcess Second;
  Second.Start();
  std::unique_ptr<TNodeDevice> Other = ConnectReadyDevice(HostOf(Second), "");
  ASSERT_TRUE(Other);
  const TAlertItem Up = UploadAlert(10, 3);
  // Just the first agent gets a list beforehand; the second one stays as it started. If both hold
  // the same two alerts at the end, the whole edited list was sent to each and not merely the
  // added alert.
  PostAlertList(FDevice.get(), ManagedListToJson(std::vector<const TAlertItem *>{&Up}));
  ASSERT_EQ(FetchAlerts(FDevice.get()), ManagedListToJson(std::vector<const TAlertItem *>{&Up}));

  // This handler runs while the list dialog is open. The one for the editor has to be registered
  // before acAdd is triggered, as trigger() does not return until the editor is closed; by then
  // the new alert is in the list and OK can be clicked.
  OnModal<TfmAlertList>([](TfmAlertList *D) {
    ASSERT_EQ(D->FModel->rowCount(), 1);
    EXPECT_EQ(D->FModel->index(0, 0).data().toString(),
              "Upload speed drops below 10 Mbit in 3 tests");
    OnModal<TfmAddAlert>([](TfmAddAlert *E) {
      E->cmbParam->setCurrentIndex(3);
      E->udValue->setValue(90);
      E->fmModalCtlWide->btnOK->click();
    });
    D->acAdd->trigger();
    D->fmModalCtlWide->btnOK->click();
  });
  bool Opened = false;
  FDevice->PostCommand(XmlGetAlerts, {}, TCommandTag(),
                       [&](TNodeDevice *Device, TCommandReader &Reader, const TCommandTag &) {
                         std::string Json = Reader.ReadString("json");
                         Opened = true;
                         // Json goes in as the text from the agent and holds the edited list when
                         // the call returns true. After Cancel it returns false and nothing is
                         // posted.
                         if (ExecuteAlertList(nullptr, Device, Json))
                           for (TNodeDevice *Target : {FDevice.get(), Other.get()})
                             PostAlertList(Target, Json);
                       },
                       {});
  // Opened turns true before the dialog runs, but the callback blocks until the dialog is closed.
  // The wait therefore returns after both lists have been posted.
  ASSERT_TRUE(QTest::qWaitFor([&] { return Opened; }, 5000));

  for (TNodeDevice *Device : {FDevice.get(), Other.get()}) {
    std::string Json;
    // Posting a list does not wait for the agent, so its stored list is fetched again and again
    // until the new downtime alert is in it.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          Json = FetchAlerts(Device);
          return Json.find("\"downtime\":90") != std::string::npos;
        },
        5000))
        << Json;
    TManagedList Stored = TManagedList::Of<TAlertItem>();
    Stored.SetAsJson(Json);
    // The order counts: the alert that was there keeps its place and its identity, and the added
    // one comes after it.
    ASSERT_EQ(Stored.Count(), 2);
    EXPECT_EQ(Stored[0]->Guid(), Up.Guid());
    EXPECT_EQ(dynamic_cast<TAlertItem *>(Stored[1])->AlertType(), atDowntime);
  }
}

TEST_F(AlertsWithAgent, TestRunsTheProgramOnTheAgentOrShowsWhyNot) {
  // The probe sends an item whose actions are all off, so no program runs and no mail goes out
  // because of it.
  if (!AgentCarries(HostOf(FAgent), XmlTestAlert, {"json"}, {ManagedItemToJson(TAlertItem())}))
    GTEST_SKIP() << "the agent does not run test alerts yet";
  TTempDir Dir("vtr-alerttest");
  const std::string Marker = Dir.File("ran.txt");
  // Alert programs must live in the agent's program folder.
  const std::string Script = FAgent.ProgramDir() + "/alert.sh";
  {
    // The block closes the file before the agent runs it. The text is then written out, and the
    // system does not refuse to start a file still open for writing.
    std::ofstream File(Script);
    // The script writes its first argument into the marker. The editor gets the script path
    // followed by " fired", so "alert fired" in the marker shows that the agent split the entry
    // into program and argument.
    File << "#!/bin/sh\necho \"alert $1\" > '" << Marker << "'\n";
  }
  ASSERT_EQ(chmod(Script.c_str(), 0755), 0);

  TfmAlertList List(FDevice.get());
  TMessageBoxAnswerer Answerer;
  {
    // The editor works with the private device that the list owns, so it lives in an inner block
    // and is gone before the list.
    TfmAddAlert Editor(List.PrivateDevice(), &List);
    Editor.show();
    Editor.cbExecute->setChecked(true);
    Editor.edFileName->setText(QString::fromStdString(Script + " fired"));
    ASSERT_TRUE(Editor.acTest->isEnabled());
    Editor.btTest->click();
    // The answerer counts boxes from its creation on, so the first test waits for 1 and the second
    // for 2.
    ASSERT_TRUE(Answerer.WaitFor(1));
    EXPECT_EQ(Answerer.Seen()[0].Text, "Test successful");
    EXPECT_EQ(Answerer.Seen()[0].Icon, QMessageBox::Information);

    // A program that cannot start: the agent's message, shown as an error.
    Editor.edFileName->setText(QString::fromStdString(Dir.File("no-such-program")));
    Editor.btTest->click();
    ASSERT_TRUE(Answerer.WaitFor(2));
    EXPECT_EQ(Answerer.Seen()[1].Icon, QMessageBox::Critical);
    EXPECT_TRUE(Answerer.Seen()[1].Text.contains("no-such-program"))
        << Answerer.Seen()[1].Text.toStdString();
  }
  // The program runs without being waited for.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return QFileInfo(QString::fromStdString(Marker)).size() > 0; }, 5000));
  // The wait above looks for a size above zero and not just for the file, because the shell
  // creates it before echo has written anything.
  std::string Ran;
  RunProgram({"/bin/cat", Marker}, &Ran);
  EXPECT_EQ(Ran, "alert fired\n");
  // The private device did the talking and stays usable; the caller's device
  // was not involved.
  EXPECT_EQ(List.PrivateDevice()->State(), dsReady);
  EXPECT_EQ(FDevice->State(), dsReady);
}

TEST_F(AlertsWithAgent, TestAgainstAnUnreachableAgentShowsWhyAndCanBeRepeated) {
  if (!AgentCarries(HostOf(FAgent), XmlTestAlert, {"json"}, {ManagedItemToJson(TAlertItem())}))
    GTEST_SKIP() << "the agent does not run test alerts yet";
  TfmAlertList List(FDevice.get());
  TNodeDevice *Private = List.PrivateDevice();
  // The stopped agent does not answer, so a test ends when the time runs out. Half a second keeps
  // each failing step short.
  Private->Client().SetTimeouts(std::chrono::milliseconds(500), std::chrono::milliseconds(500));
  TMessageBoxAnswerer Answerer;
  TfmAddAlert Editor(Private, &List);
  Editor.show();
  Editor.cbExecute->setChecked(true);
  // Alert programs must live in the agent's program folder.
  std::filesystem::copy_file("/bin/true", FAgent.ProgramDir() + "/true");
  Editor.edFileName->setText(QString::fromStdString(FAgent.ProgramDir() + "/true"));
  // A stopped process still exists but no longer replies. The second step sends no signal and
  // checks that a failed test can be repeated while the agent is still silent. The third lets the
  // agent run again and must succeed from the same editor and device, without reopening either.
  struct TStep {
    const char *Name;
    int Signal; // sent to the agent before Test
    QMessageBox::Icon Icon;
    const char *Text;
  } Steps[] = {
      {"stopped agent", SIGSTOP, QMessageBox::Critical, "Not connected ("},
      {"still stopped", 0, QMessageBox::Critical, "Not connected ("},
      {"running again", SIGCONT, QMessageBox::Information, "Test successful"},
  };
  // Wakes the agent on every way out, also when an ASSERT leaves the test early, so that it is not
  // left stopped when the fixture is torn down. A process that is already running is not disturbed
  // by SIGCONT.
  struct TResume {
    pid_t Pid;
    ~TResume() { kill(Pid, SIGCONT); }
  } Resume{FAgent.Pid()};
  size_t Count = 0;
  for (const TStep &Step : Steps) {
    if (Step.Signal == SIGSTOP)
      StopProcess(FAgent.Pid());
    else if (Step.Signal) {
      ASSERT_EQ(kill(FAgent.Pid(), Step.Signal), 0);
    }
    // The picture is taken of the first box, so this must be asked for before the click that opens
    // it.
    if (Count == 0)
      Answerer.GrabNextTo(VTR_BINARY_DIR "/alert-test-unreachable.png");
    // A failed test must leave the action enabled, or the next step could not click it.
    ASSERT_TRUE(Editor.acTest->isEnabled()) << Step.Name;
    Editor.btTest->click();
    // Boxes add up over the loop: step one waits for 1, step two for 2, step three for 3. back()
    // is then the box of the current step.
    ASSERT_TRUE(Answerer.WaitFor(++Count)) << Step.Name;
    EXPECT_EQ(Answerer.Seen().back().Icon, Step.Icon) << Step.Name;
    EXPECT_TRUE(Answerer.Seen().back().Text.contains(Step.Text))
        << Step.Name << ": " << Answerer.Seen().back().Text.toStdString();
  }
  EXPECT_TRUE(Answerer.Seen()[0].Text.startsWith("Test failed."));
  EXPECT_EQ(FDevice->State(), dsReady); // the window's device was not involved
}

// The main window's Alerts action on two selected devices.
TEST_F(AlertsWithAgent, WindowActionSendsTheEditedListToTheWholeSelection) {
  TAgentProcess Second;
  Second.Start();
  QTemporaryDir Dir;
  TConsoleOptions Options = TestConsoleOptions(Dir.filePath("Vantor.conf"));
  TfmVantor Window(Options);
  TDeviceRow *A = Window.AddDevice(HostOf(FAgent), "", "");
  TDeviceRow *B = Window.AddDevice(HostOf(Second), "", "");
  Window.ConnectDevice(A);
  Window.ConnectDevice(B);
  // ConnectDevice() does not wait for the session, and the Alerts action is checked after both
  // devices are ready.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return A->Device()->State() == dsReady && B->Device()->State() == dsReady; }, 5000));
  Window.SelectRows({A, B});
  ASSERT_TRUE(Window.acAlerts->isEnabled());

  OnModal<TfmAlertList>([](TfmAlertList *D) {
    // Both agents have just been started and hold no alerts, so the dialog opens empty.
    EXPECT_EQ(D->FModel->rowCount(), 0);
    OnModal<TfmAddAlert>([](TfmAddAlert *E) {
      E->cmbParam->setCurrentIndex(3);
      E->udValue->setValue(90);
      E->fmModalCtlWide->btnOK->click();
    });
    D->acAdd->trigger();
    D->fmModalCtlWide->btnOK->click();
  });
  Window.acAlerts->trigger();
  // The results are read over connections that do not belong to the window: FDevice for the first
  // agent and this one for the second. The test thus sees what the agents hold and not what the
  // window believes it sent.
  std::unique_ptr<TNodeDevice> Check = ConnectReadyDevice(HostOf(Second), "");
  ASSERT_TRUE(Check);
  for (TNodeDevice *Device : {FDevice.get(), Check.get()})
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return FetchAlerts(Device).find("\"downtime\":90") != std::string::npos; }, 5000));
}

namespace {

// The "Last fired" texts of the dialog's lines.
std::vector<std::string> LastFired(const TfmAlertList &Dialog) {
  // Column 0 holds the description and column 1 the time of the last firing.
  std::vector<std::string> Texts;
  for (int Row = 0; Row < Dialog.FModel->rowCount(); ++Row)
    Texts.push_back(Dialog.FModel->index(Row, 1).data().toString().toStdString());
  return Texts;
}

const std::string Dash = "\u2014";

} // namespace

TEST_F(AlertsWithAgent, LastFiredComesFromTheAgentAndADashForAnAlertThatNeverFired) {
  if (!AgentCarries(HostOf(FAgent), XmlGetAlertHistory, {}, {}))
    GTEST_SKIP() << "the agent does not keep an alert history yet";
  // One alert gets a firing and the other none, so a single dialog shows both a time and the dash.
  TAlertItem Up = UploadAlert(50, 3), Ping;
  Ping.SetAlertType(atPingTime);
  Ping.PingTime().SetPingTime(100);
  Ping.PingTime().SetCount(5);
  const std::string Json = ManagedListToJson(std::vector<const TAlertItem *>{&Up, &Ping});
  PostAlertList(FDevice.get(), Json);
  // The agent must have taken the list before the firing is written for one of its alerts.
  ASSERT_EQ(FetchAlerts(FDevice.get()), Json);
  // The firing as the agent stores it (the sqlite3 tool beside the running agent).
  std::string Output;
  // Writing the row directly saves waiting for a real alert. It is tied to the upload alert by its
  // identity, and its time text must come back in the column unchanged.
  ASSERT_EQ(RunProgram({"sqlite3", FAgent.DatabasePath(),
                        "INSERT INTO ALERT_FIRED VALUES ('" + Up.Guid().ToString() +
                            "', '2026-12-18 07:30:05', 'program ran, e-mail queued')"},
                       &Output),
            0)
      << Output;

  // Created before the list, so that an error box raised while the history is fetched would be
  // answered and recorded.
  TMessageBoxAnswerer Answerer;
  TfmAlertList List(FDevice.get());
  List.resize(640, 260);
  List.List().SetAsJson(Json);
  List.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&List));
  EXPECT_EQ(List.FModel->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), "Last fired");
  // The history arrives after the dialog is shown. One entry is expected for two alerts, as the
  // ping alert has none.
  ASSERT_TRUE(QTest::qWaitFor([&] { return List.History().Count() == 1; }, 5000));
  EXPECT_EQ(LastFired(List), (std::vector<std::string>{"2026-12-18 07:30:05", Dash}));
  EXPECT_TRUE(Answerer.Seen().empty());
  EXPECT_TRUE(List.grab().save(ScreenshotPath("alert-list-last-fired.png")));
}

// An agent of the first release answers "Unimplemented command": the column shows "—",
// no message, and the list's own connection stays usable.
TEST(AlertListHistory, AnAgentWithoutTheCommandShowsADashAndNoError) {
  // One prepared answer is enough, since the dialog is expected to send a single request.
  TRecordingServer StandIn({TRecordingServer::Failed(UnimplementedCommandText)});
  TNodeDevice Device(StandIn.Host(), "");
  // The state is set by hand and no session is opened, so the history command is the first thing
  // the server receives.
  Device.SetState(dsReady);
  TAlertItem Up = UploadAlert(50, 3);
  TMessageBoxAnswerer Answerer;
  TfmAlertList List(&Device);
  List.List().SetAsJson(ManagedListToJson(std::vector<const TAlertItem *>{&Up}));
  List.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&List));
  // Supports() turning false shows that the refusal has arrived and was remembered, so the
  // requests and the column can be checked now.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return !List.PrivateDevice()->Supports(XmlGetAlertHistory); }, 5000));
  const auto Requests = StandIn.Requests();
  ASSERT_EQ(Requests.size(), 1u);
  EXPECT_NE(Requests[0].Body.find("XmlGetAlertHistory"), std::string::npos) << Requests[0].Body;
  EXPECT_EQ(LastFired(List), std::vector<std::string>{Dash});
  EXPECT_EQ(List.PrivateDevice()->State(), dsReady);
  // Gives a late message box time to appear; without the pause the check below could pass before
  // it does.
  QTest::qWait(100);
  EXPECT_TRUE(Answerer.Seen().empty());
}
