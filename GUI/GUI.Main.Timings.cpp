/*
 * Times the main window by polling it with one timer and printing the results to standard error.
 * The work runs in three stages, each connecting that timer to its own handler: CheckRows waits
 * until the figures of all rows are final, then NextSwitch and CheckSwitch take turns selecting a
 * row and waiting for its chart data, and at the end CountConnections repeats. FromEnvironment
 * starts the clock; Watch must follow to start the polling.
 */
#include "GUI.Main.Timings.h"

#include "GUI.Main.h"

#include <QTimer>

#include <cstdio>

namespace {

constexpr int ChartSwitches = 5;

// A row's figures are final once the device is connected and its period summary arrived.
bool RowFinal(const TDeviceRow &Row) {
  const TNodeDevice &Device = *Row.Device();
  return Device.State() == dsReady && Device.PeriodInfo().MinDay != 0;
}

} // namespace

std::unique_ptr<TConsoleTimings> TConsoleTimings::FromEnvironment() {
  if (qEnvironmentVariableIsEmpty("VTR_CONSOLE_TIMINGS"))
    return nullptr;
  return std::unique_ptr<TConsoleTimings>(new TConsoleTimings());
}

TConsoleTimings::TConsoleTimings() : FTimer(new QTimer(this)) {
  FClock.start();
}

void TConsoleTimings::Watch(TfmVantor &Window) {
  FWindow = &Window;
  FTimer->setInterval(20);
  connect(FTimer, &QTimer::timeout, this, &TConsoleTimings::CheckRows);
  FTimer->start();
}

void TConsoleTimings::CheckRows() {
  int Ready = 0, Final = 0;
  for (int Index = 0; Index < FWindow->RowCount(); ++Index) {
    const TDeviceRow &Row = *FWindow->Row(Index);
    Ready += Row.Device()->State() == dsReady;
    Final += RowFinal(Row);
  }
  const int Seconds = static_cast<int>(FClock.elapsed() / 1000);
  // An empty table would match 0 of 0, so at least one final row is required.
  const bool AllFinal = Final == FWindow->RowCount() && Final > 0;
  // FLastReport starts at -1, so the first check reports at once; later checks print when the
  // second changes.
  if (Seconds != FLastReport || AllFinal) {
    FLastReport = Seconds;
    std::fprintf(stderr, "timings: rows %d ready %d final %d after %lld ms\n", FWindow->RowCount(),
                 Ready, Final, static_cast<long long>(FClock.elapsed()));
  }
  if (!AllFinal)
    return;
  // Drops the old handler while the timer keeps running; otherwise CheckRows would go on firing
  // beside CheckSwitch.
  FTimer->disconnect();
  connect(FTimer, &QTimer::timeout, this, &TConsoleTimings::CheckSwitch);
  FTimer->setInterval(1);
  NextSwitch();
}

// With 50 rows the five switches select the indexes 0, 10, 20, 30 and 40.
void TConsoleTimings::NextSwitch() {
  if (FSwitches == ChartSwitches || FWindow->RowCount() == 0) {
    FTimer->disconnect();
    connect(FTimer, &QTimer::timeout, this, &TConsoleTimings::CountConnections);
    FTimer->setInterval(5000);
    CountConnections();
    std::fprintf(stderr, "timings: idle\n");
    return;
  }
  // Rows spread over the table, each a device not shown before.
  TDeviceRow *Row = FWindow->Row(FSwitches * FWindow->RowCount() / ChartSwitches);
  ++FSwitches;
  // Started before SelectRows, so work done inside that call counts towards the switch time.
  FSwitchClock.start();
  FWindow->SelectRows({Row});
}

void TConsoleTimings::CheckSwitch() {
  const std::vector<TDeviceRow *> Selected = FWindow->SelectedRows();
  if (Selected.size() != 1 || FWindow->PeriodDevice() != Selected[0]->Device() ||
      FWindow->PeriodData().PingEmpty())
    return;
  std::fprintf(stderr, "timings: chart switch %.1f ms\n", FSwitchClock.nsecsElapsed() / 1e6);
  NextSwitch();
}

// Connections opened so far by all devices: what the minute poll opens shows as growth.
void TConsoleTimings::CountConnections() {
  long long Opened = 0;
  for (int Index = 0; Index < FWindow->RowCount(); ++Index)
    Opened += FWindow->Row(Index)->Device()->Client().ConnectionCount();
  std::fprintf(stderr, "timings: connections opened %lld\n", Opened);
}
