/*
 * Checks the values and display texts behind the device tree, without a real agent. Most tests
 * call the types directly; the last one lets a device talk to a recording server that returns a
 * prepared failure, and waits in the event loop for the result.
 */
#include "GUI.TreeData.h"

#include "CommandStandIn.h"

#include <QTest>

#include <gtest/gtest.h>

TEST(PeriodInfo, DerivedValues) {
  TPeriodInfo Info;
  Info.Downtime = 900;
  EXPECT_EQ(Info.DowntimePerDay(), 900) << "no data: both days are zero";
  Info.MinDay = MakeDate(2024, 5, 1);
  Info.MaxDay = MakeDate(2024, 5, 3);
  // Both end days count, so May 1 to May 3 is three days and 900 / 3 = 300.
  EXPECT_EQ(Info.DowntimePerDay(), 300);
  Info.Downtime = 899;
  EXPECT_EQ(Info.DowntimePerDay(), 299) << "integer division";
  Info.Loss = 0.0125;
  EXPECT_DOUBLE_EQ(Info.LossPercent(), 1.25);
}

TEST(Selection, TextIsSortedDistinctAndJoined) {
  EXPECT_EQ(SelectionText({"b", "A", "b"}), "A, b");
  // Duplicates are found without regard to case and the first spelling stays: "Alpha" wins over
  // "ALPHA".
  EXPECT_EQ(SelectionText({"beta", "Alpha", "ALPHA", "gamma"}), "Alpha, beta, gamma");
  EXPECT_EQ(SelectionText({}), "");
}

TEST(CommandTag, OwnedDataIsFreedWithTheTag) {
  struct TCounted {
    explicit TCounted(int &Alive) : FAlive(Alive) { ++FAlive; }
    ~TCounted() { --FAlive; }
    int &FAlive;
  };
  int Alive = 0;
  {
    TCommandTag Tag = TCommandTag::Object(std::make_unique<TCounted>(Alive));
    EXPECT_EQ(Tag.Kind(), tkObject);
    TCommandTag Moved = std::move(Tag);
    // Moving the tag hands the object over without copying or freeing it.
    EXPECT_EQ(Alive, 1);
  }
  EXPECT_EQ(Alive, 0);
  TCommandTag Text = TCommandTag::Text("row 7");
  EXPECT_EQ(Text.Kind(), tkText);
  EXPECT_EQ(Text.AsText(), "row 7");
  int Local = 0;
  EXPECT_EQ(TCommandTag::Reference(&Local).As<int>(), &Local);
}

TEST(NodeDevice, DisplayTextByState) {
  TNodeDevice Device("agent-1", "");
  EXPECT_EQ(Device.ToString(), "agent-1: Not connected (none)");
  Device.SetState(dsConnecting);
  EXPECT_EQ(Device.ToString(), "agent-1");
  Device.SetState(dsVersionMismatch);
  EXPECT_EQ(Device.ToString(), "agent-1: Version mismatch");
  Device.SetState(dsReady);
  Device.SetName("NODE1");
  EXPECT_EQ(Device.ToString(), "NODE1");
  // A nick takes precedence over the name, which in turn replaced the host.
  Device.SetNick("Office");
  EXPECT_EQ(Device.ToString(), "Office");
}

TEST(NodeDevice, LineBreaksOfServiceMessageBecomeColons) {
  TRecordingServer Server({TRecordingServer::Failed("Database Locked\r\nTry Again")});
  TNodeDevice Device(Server.Host(), "");
  Device.PostCommand(XmlSessionSetup, {}, TCommandTag(), nullptr, {});
  // "none" is the text before any error, so a change means the failure has arrived.
  ASSERT_TRUE(QTest::qWaitFor([&] { return Device.LastError() != "none"; }, 5000));
  EXPECT_EQ(Device.LastError(), "database locked: try again");
  EXPECT_EQ(Device.State(), dsNotConnected);
}
