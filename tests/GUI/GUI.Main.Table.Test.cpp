/*
 * Checks the device table's model, its sorting and filtering proxy, the rating and the star layout
 * with rows held in memory, so no agent is needed. A TFixedDevice answers the model from plain
 * fields, and TTable puts the proxy on top of the model. The model owns the rows, while the tests
 * keep raw pointers to them and change fields between reads. Cell texts are worked out at each
 * read, so such a change shows without any notice to the model. Cell reads the model in insertion
 * order; Order reads the proxy after sorting and filtering.
 */
#include "GUI.Main.Table.h"
#include "GUI.TreeData.h"

#include <QTreeView>
#include <gtest/gtest.h>

namespace {

// A table row with fixed values, standing for a device.
class TFixedDevice : public ITableDevice {
public:
  TFixedDevice(std::string Text, TPeriodValues Values, TRowState State = TRowState::Ready)
      : FText(std::move(Text)), FValues(Values), FState(State) {}
  std::string DisplayText() const override { return FText; }
  TRowState State() const override { return FState; }
  TTestState TestState() const override { return FTest; }
  int NextTest() const override { return FNext; }
  TPeriodValues Period() const override { return FValues; }
  // The leading :: is needed: inside the class the plain name would find this member, which takes
  // no arguments, and not the free function.
  std::string ReachNote() const override { return ::ReachNote(FTargets); }
  int64_t DataUsed() const override { return FDataUsed; }
  std::string BudgetNote() const override { return FBudgetNote; }
  TLoadedValues Loaded() const override { return FLoaded; }

  // Public so that a test can change one value after the row has gone into the model.
  std::string FText;
  TLoadedValues FLoaded;
  std::vector<TTargetReach> FTargets;
  TPeriodValues FValues;
  TRowState FState;
  TTestState FTest = tsIdle;
  // Seconds until the next test; 0 means none is due and leaves the status empty.
  int FNext = 0;
  // -1 stands for an unknown amount, shown as a dash and not as 0.
  int64_t FDataUsed = -1;
  std::string FBudgetNote;
};

// A device that earns 5 in every measure unless a case changes one value.
TPeriodValues Good() {
  // Speeds are bytes per second and loss is a fraction, hence the divisions by 8 here and values
  // such as 0.005 for 0.5% in the cases.
  TPeriodValues V;
  V.Ping = 10;
  V.Jitter = 2;
  V.MaxIn = 200000000 / 8; // 200 Mbit/s
  V.MaxOut = 50000000 / 8; // 50 Mbit/s
  V.Loss = 0;
  V.Downtime = 0;
  return V;
}

// Each case changes one measure or pair, and as the others stay at 5, the lowest score is the one
// under test. Ping, jitter and speeds are rounded to whole units first, ties to even: 19.5 and
// 20.5 both become 20 and score 4, and a download of 4.5 becomes 4 and scores 1. Loss is not
// rounded that way, so 0.01% and 0.5% score differently.
TEST(ComputeRating, ScoresEachMeasureAndTakesTheLowest) {
  struct TCase {
    const char *Name;
    std::function<void(TPeriodValues &)> Change;
    int Expected;
  } Cases[] = {
      {"all good", [](TPeriodValues &) {}, 5},
      {"ping 150.4 rounds to 150", [](TPeriodValues &V) { V.Ping = 150.4; }, 2},
      {"ping 150.6 rounds to 151", [](TPeriodValues &V) { V.Ping = 150.6; }, 1},
      {"ping 20.5 ties to 20", [](TPeriodValues &V) { V.Ping = 20.5; }, 4},
      {"ping 19.5 ties to 20", [](TPeriodValues &V) { V.Ping = 19.5; }, 4},
      {"ping 49", [](TPeriodValues &V) { V.Ping = 49; }, 4},
      {"ping 50", [](TPeriodValues &V) { V.Ping = 50; }, 3},
      {"jitter 9.5 ties to 10", [](TPeriodValues &V) { V.Jitter = 9.5; }, 4},
      {"jitter 29", [](TPeriodValues &V) { V.Jitter = 29; }, 3},
      {"jitter 50", [](TPeriodValues &V) { V.Jitter = 50; }, 1},
      {"upload 0.4 Mbit/s", [](TPeriodValues &V) { V.MaxOut = 400000 / 8; }, 1},
      {"upload 0.6 Mbit/s", [](TPeriodValues &V) { V.MaxOut = 600000 / 8; }, 2},
      {"upload 9.5 ties to 10", [](TPeriodValues &V) { V.MaxOut = 9500000 / 8; }, 4},
      {"download 4.5 ties to 4", [](TPeriodValues &V) { V.MaxIn = 4500000 / 8; }, 1},
      {"download 99.6 rounds to 100", [](TPeriodValues &V) { V.MaxIn = 99600000 / 8; }, 5},
      {"download 20", [](TPeriodValues &V) { V.MaxIn = 20000000 / 8; }, 3},
      {"no speeds count as best", [](TPeriodValues &V) { V.MaxIn = V.MaxOut = 0; }, 5},
      {"loss 0.01%", [](TPeriodValues &V) { V.Loss = 0.0001; }, 5},
      {"loss 0.5% exactly", [](TPeriodValues &V) { V.Loss = 0.005; }, 3},
      {"loss 1.0% exactly", [](TPeriodValues &V) { V.Loss = 0.01; }, 2},
      {"loss 1.5%", [](TPeriodValues &V) { V.Loss = 0.015; }, 1},
      {"900 s over 3 days is 300 a day",
       [](TPeriodValues &V) {
         // Both end days count: 1 to 3 December are 3 days, so 900 / 3 = 300 seconds a day.
         // Without days the 900 seconds stand undivided and score one lower.
         V.Downtime = 900;
         V.MinDay = QDate(2026, 12, 1);
         V.MaxDay = QDate(2026, 12, 3);
       },
       4},
      {"900 s without days", [](TPeriodValues &V) { V.Downtime = 900; }, 3},
      {"3601 s in a day", [](TPeriodValues &V) { V.Downtime = 3601; }, 1},
  };
  for (const auto &C : Cases) {
    // A new set for each case, so that changes do not add up from one to the next.
    TPeriodValues V = Good();
    C.Change(V);
    EXPECT_EQ(ComputeRating(V), C.Expected) << C.Name;
  }
}

// The proxy is declared after the model and so destroyed before it, and it never refers to a model
// that is gone.
struct TTable {
  TDeviceTableModel Model;
  TDeviceTableProxy Proxy;
  std::vector<TFixedDevice *> Devices;

  TTable() { Proxy.setSourceModel(&Model); }
  TFixedDevice *Add(std::string Name, TPeriodValues V, TRowState State = TRowState::Ready) {
    // The raw pointer is noted before the unique_ptr is moved, as that is null afterwards. The
    // object itself does not move, so the pointer holds until the model drops the row.
    auto Device = std::make_unique<TFixedDevice>(std::move(Name), V, State);
    Devices.push_back(Device.get());
    Model.AddDevice(std::move(Device));
    return Devices.back();
  }
  // Reads the model and not the proxy, so Row is the order of adding, whatever sort or filter is
  // set.
  QString Cell(int Row, int Column) const {
    return Model.index(Row, Column).data(Qt::DisplayRole).toString();
  }
  // Name column of the proxy, top to bottom.
  std::vector<std::string> Order() const {
    std::vector<std::string> Names;
    for (int K = 0; K < Proxy.rowCount(); ++K)
      Names.push_back(Proxy.index(K, 0).data(Qt::DisplayRole).toString().toStdString());
    return Names;
  }
};

// Speeds show three digits: 1187500 * 8 is 9.50 Mbit and 18837500 * 8 is 150.7, shown as 151.
// Milliseconds are rounded up, so 20.1 becomes 21 while 3.0 stays 3.
TEST(DeviceTable, CellTextsFollowThePeriodValues) {
  TTable T;
  TPeriodValues V;
  V.Ping = 20.1;
  V.Jitter = 3.0;
  V.Loss = 0.0013;
  V.Downtime = 3900; // over 13 days: 300 a day
  V.MinDay = QDate(2026, 12, 1);
  V.MaxDay = QDate(2026, 12, 13);
  V.MaxOut = 1187500;
  V.MaxIn = 18837500;
  TFixedDevice *D = T.Add("office", V);
  D->FNext = 61;
  EXPECT_EQ(T.Cell(0, TDeviceTableModel::colName), "office");
  EXPECT_EQ(T.Cell(0, TDeviceTableModel::colUpload), "9.50 Mbit");
  EXPECT_EQ(T.Cell(0, TDeviceTableModel::colDownload), "151 Mbit");
  EXPECT_EQ(T.Cell(0, TDeviceTableModel::colPing), "21ms");
  EXPECT_EQ(T.Cell(0, TDeviceTableModel::colJitter), "3ms");
  EXPECT_EQ(T.Cell(0, TDeviceTableModel::colLoss), "0.13%");
  EXPECT_EQ(T.Cell(0, TDeviceTableModel::colDowntime), "1 hr 5 min");
  // Minutes are rounded up too: 61 seconds count as 2.
  EXPECT_EQ(T.Cell(0, TDeviceTableModel::colStatus), "Next test: 2m");
  EXPECT_EQ(T.Cell(0, TDeviceTableModel::colRating), "");
  // The cell has no text; the number goes through a role of its own. Loss decides it here: ping,
  // jitter, speeds and the 300 seconds of downtime a day score 4 or more, so 0.13% brings it to 3.
  EXPECT_EQ(
      T.Model.index(0, TDeviceTableModel::colRating).data(TDeviceTableModel::RatingRole).toInt(),
      3);

  // A running test takes the place of the countdown, though FNext is still 61.
  D->FTest = tsUpload;
  EXPECT_EQ(T.Cell(0, TDeviceTableModel::colStatus), "Uploading...");
  D->FTest = tsDownload;
  EXPECT_EQ(T.Cell(0, TDeviceTableModel::colStatus), "Downloading...");
  D->FNext = 0;
  // With no next test the status is empty, even though the test state still says download.
  EXPECT_EQ(T.Cell(0, TDeviceTableModel::colStatus), "");
  // The month's data of the speed tests; while the budget skips them, that is the status.
  EXPECT_EQ(T.Cell(0, TDeviceTableModel::colDataUsed), "\u2014");
  // One byte below 9.75 GB, which therefore rounds down to 9.7; a GB is 10^9 bytes here.
  D->FDataUsed = 9749999999;
  D->FBudgetNote = "Data budget reached (9.7 of 10 GB)";
  D->FNext = 61;
  EXPECT_EQ(T.Cell(0, TDeviceTableModel::colDataUsed), "9.7 GB");
  // The running test comes before the budget note, and the note before the countdown, as the next
  // status check shows once the test is idle.
  EXPECT_EQ(T.Cell(0, TDeviceTableModel::colStatus), "Downloading...");
  D->FTest = tsIdle;
  EXPECT_EQ(T.Cell(0, TDeviceTableModel::colStatus), "Data budget reached (9.7 of 10 GB)");
  D->FBudgetNote.clear();
  D->FNext = 0;

  // Without speed data: empty speed cells and no stars, though the rating itself is known.
  TFixedDevice *Empty = T.Add("lab", TPeriodValues{});
  (void)Empty;
  // Runs over the column numbers from upload up to, but not including, loaded ping, so it depends
  // on the order of the enum.
  for (int Column = TDeviceTableModel::colUpload; Column < TDeviceTableModel::colLoadedPing;
       ++Column)
    EXPECT_EQ(T.Cell(1, Column), "") << Column;
  EXPECT_EQ(
      T.Model.index(1, TDeviceTableModel::colRating).data(TDeviceTableModel::RatingRole).toInt(),
      0);
  EXPECT_FALSE(T.Model.index(1, 0).data(Qt::DecorationRole).value<QIcon>().isNull());
}

// The status cell says when only part of an agent's targets answered its last cycle.
TEST(DeviceTable, StatusNamesAFamilyOrTargetsThatDoNotAnswer) {
  const TTargetReach V4a{"1.1.1.1", 4, true}, V4b{"8.8.8.8", 4, true},
      V6{"2606:4700::1111", 6, true};
  // Takes the target by value and returns the changed copy, so the three originals can be used
  // again in every case.
  auto Silent = [](TTargetReach Target) {
    Target.Answered = false;
    return Target;
  };
  // A family is named when all its targets are silent, and this goes before single addresses: with
  // one IPv4 target and the only IPv6 target silent, the note says just IPv6. A single silent
  // target is named by its address. When every target is silent there is no note.
  struct TCase {
    std::vector<TTargetReach> Targets;
    int NextTest;
    std::string Status;
  } Cases[] = {
      {{}, 61, "Next test: 2m"}, // an agent that does not say: as before
      {{V4a, V4b, V6}, 61, "Next test: 2m"},
      {{V4a, V4b, Silent(V6)}, 61, "Next test: 2m; Up (IPv6 down)"},
      {{Silent(V4a), Silent(V4b), V6}, 0, "Up (IPv4 down)"},
      {{Silent(V4a), V4b, V6}, 61, "Next test: 2m; Up (1.1.1.1 not answering)"},
      {{Silent(V4a), V4b, Silent(V6)}, 0, "Up (IPv6 down)"},
      {{V4a, Silent(V4b)}, 0, "Up (8.8.8.8 not answering)"},
      {{Silent(V4a), Silent(V4b), Silent(V6)},
       61,
       "Next test: 2m"}, // down: the table says so elsewhere
  };
  for (const TCase &Case : Cases) {
    // A new table for each case keeps the device under test in row 0.
    TTable T;
    TFixedDevice *D = T.Add("office", Good());
    D->FTargets = Case.Targets;
    D->FNext = Case.NextTest;
    EXPECT_EQ(T.Cell(0, TDeviceTableModel::colStatus).toStdString(), Case.Status) << Case.Status;
  }
}

// Names sort by the number in them and without regard to case, so Host9 comes before host10, where
// plain text order would put it last. The figures are chosen so that no two rows tie in a tested
// column.
TEST(DeviceTable, SortsEveryColumnItsOwnWay) {
  TTable T;
  TPeriodValues A = Good(), B = Good(), C = Good();
  A.Ping = 120; // rating 2
  A.MaxIn = 10000000;
  A.MaxOut = 1000; // 0 Mbit/s: rating 1
  A.Jitter = 5;
  A.Loss = 0.002;
  A.Downtime = 50;
  B.Ping = 30; // rating 4, no speed data at all
  B.MaxIn = 0;
  B.MaxOut = 0;
  B.Jitter = 1;
  B.Loss = 0.0005;
  B.Downtime = 1000;
  C.Ping = 5; // rating 5
  C.MaxIn = 20000000;
  C.MaxOut = 3000000;
  C.Jitter = 8;
  C.Loss = 0;
  C.Downtime = 10;
  T.Add("host10", A);
  T.Add("Host9", B);
  T.Add("host100", C);
  struct TCase {
    int Column;
    std::vector<std::string> Ascending;
  } Cases[] = {
      {TDeviceTableModel::colName, {"Host9", "host10", "host100"}},
      {TDeviceTableModel::colUpload, {"Host9", "host10", "host100"}},
      {TDeviceTableModel::colDownload, {"Host9", "host10", "host100"}},
      {TDeviceTableModel::colPing, {"host100", "Host9", "host10"}},
      {TDeviceTableModel::colJitter, {"Host9", "host10", "host100"}},
      {TDeviceTableModel::colLoss, {"host100", "Host9", "host10"}},
      {TDeviceTableModel::colDowntime, {"host100", "host10", "Host9"}},
      // Host9 has no speed data: its ping (4) and downtime (1000 s -> 2) place it.
      {TDeviceTableModel::colRating, {"host10", "Host9", "host100"}},
  };
  for (const auto &Case : Cases) {
    T.Proxy.sort(Case.Column, Qt::AscendingOrder);
    EXPECT_EQ(T.Order(), Case.Ascending) << TDeviceTableModel::Header(Case.Column);
    T.Proxy.sort(Case.Column, Qt::DescendingOrder);
    // The exact reverse can be expected only because there are no ties, whose order might stay the
    // same in both directions.
    std::vector<std::string> Descending(Case.Ascending.rbegin(), Case.Ascending.rend());
    EXPECT_EQ(T.Order(), Descending) << TDeviceTableModel::Header(Case.Column);
  }
  // Status has no order: the rows keep the order they had.
  T.Proxy.sort(-1);
  // Column -1 has just put the proxy back to the model's order, so a sort by status that moved
  // anything would show.
  T.Proxy.sort(TDeviceTableModel::colStatus, Qt::AscendingOrder);
  EXPECT_EQ(T.Order(), (std::vector<std::string>{"host10", "Host9", "host100"}));
}

// Latency under load of the period's last test: "—" for an agent that does not measure it,
// empty for a period without a measured test; sorted by value and by grade, best first.
TEST(DeviceTable, LoadedPingAndGradeOfTheLastTest) {
  // The first member of Loaded tells whether the agent measures this at all: false gives dashes,
  // while true without a value gives an empty cell. Values are rounded up, 412.3 to 413 and 95.5
  // to 96.
  struct TCase {
    const char *Name;
    TLoadedValues Loaded;
    std::string Ping, Grade;
  } Cases[] = {
      {"bloated", {true, 412.3, "F"}, "413ms", "F"},
      {"short queue", {true, 18.0, "A"}, "18ms", "A"},
      {"no idle latency", {true, 95.5, ""}, "96ms", ""},
      {"no test in the period", {true, std::nullopt, ""}, "", ""},
      {"older agent", {false, std::nullopt, ""}, "\u2014", "\u2014"},
  };
  TTable T;
  // Add returns the row's pointer, so the loaded values can be set after the model has taken the
  // device.
  for (const TCase &Case : Cases)
    T.Add(Case.Name, Good())->FLoaded = Case.Loaded;
  for (int Row = 0; Row < static_cast<int>(std::size(Cases)); ++Row) {
    EXPECT_EQ(T.Cell(Row, TDeviceTableModel::colLoadedPing).toStdString(), Cases[Row].Ping)
        << Cases[Row].Name;
    EXPECT_EQ(T.Cell(Row, TDeviceTableModel::colGrade).toStdString(), Cases[Row].Grade)
        << Cases[Row].Name;
  }
  EXPECT_STREQ(TDeviceTableModel::Header(TDeviceTableModel::colLoadedPing), "Loaded ping");
  EXPECT_STREQ(TDeviceTableModel::Header(TDeviceTableModel::colGrade), "Grade");

  T.Proxy.sort(TDeviceTableModel::colLoadedPing, Qt::AscendingOrder);
  std::vector<std::string> ByPing = T.Order();
  // The two rows without a value sort before the measured ones. Their order between themselves is
  // left open, so only the last three are compared; by grade, three rows have none and two remain.
  EXPECT_EQ(std::vector<std::string>(ByPing.end() - 3, ByPing.end()),
            (std::vector<std::string>{"short queue", "no idle latency", "bloated"}));
  T.Proxy.sort(TDeviceTableModel::colGrade, Qt::AscendingOrder);
  std::vector<std::string> ByGrade = T.Order();
  EXPECT_EQ(std::vector<std::string>(ByGrade.end() - 2, ByGrade.end()),
            (std::vector<std::string>{"short queue", "bloated"}));
}

// The filter looks at the whole displayed name, so a device can also be found by its state or the
// reason for a failed connection.
TEST(DeviceTable, FindFilterMatchesTheNameTextWithoutCase) {
  TTable T;
  T.Add("Office router", Good());
  T.Add("lab: Not connected (connection refused)", Good(), TRowState::NotConnected);
  T.Add("home", Good());
  T.Proxy.SetFindText("OFF");
  EXPECT_EQ(T.Order(), (std::vector<std::string>{"Office router"}));
  T.Proxy.SetFindText("not connected");
  EXPECT_EQ(T.Order(), (std::vector<std::string>{"lab: Not connected (connection refused)"}));
  T.Proxy.SetFindText("nothing like it");
  EXPECT_EQ(T.Proxy.rowCount(), 0);
  T.Proxy.SetFindText("");
  EXPECT_EQ(T.Proxy.rowCount(), 3);
}

TEST(RatingDelegate, StarsShareTheShrunkCell) {
  // 100 x 24 cell: inner 92 x 16, pitch min(18.4, 19) = 18.4.
  std::vector<QRect> Stars = TRatingDelegate::StarRects(QRect(0, 0, 100, 24), 3);
  ASSERT_EQ(Stars.size(), 3u);
  // The corners of a QRect are inclusive: 4 to 21 is 18 wide, the pitch rounded down, and 4 to 19
  // is the inner height of 16.
  EXPECT_EQ(Stars[0], QRect(QPoint(4, 4), QPoint(21, 19)));
  EXPECT_EQ(Stars[1].left(), 4 + 18);
  // Offsets come from the exact pitch and are rounded last: 2 * 18.4 = 36.8 gives 37, while adding
  // rounded steps would give 36.
  EXPECT_EQ(Stars[2].left(), 4 + 37);
  // Never more than five stars, even for a larger rating.
  EXPECT_EQ(TRatingDelegate::StarRects(QRect(0, 0, 100, 24), 7).size(), 5u);
  // A wide cell: the pitch is the inner height plus 3.
  std::vector<QRect> Wide = TRatingDelegate::StarRects(QRect(0, 0, 400, 24), 2);
  // Here a fifth of the inner width, 392 / 5 = 78.4, is far above 16 + 3 = 19, so the height sets
  // the pitch and the stars stay together on the left.
  EXPECT_EQ(Wide[1].left(), 4 + 19);
}

TEST(DeviceTable, RemovingARowFreesItsDevice) {
  TTable T;
  T.Add("a", Good());
  T.Add("b", Good());
  // Taken before the removal: the pointer of the remaining device stays valid, and RowOf must find
  // it at its new place, one row up. T.Devices is not updated, so its first entry must not be used
  // after this.
  ITableDevice *B = T.Model.Device(1);
  T.Model.RemoveRow(0);
  EXPECT_EQ(T.Model.rowCount(), 1);
  EXPECT_EQ(T.Model.RowOf(B), 0);
}

} // namespace
