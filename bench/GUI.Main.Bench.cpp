// The console's main window under load: 1000 devices in the table, and a period of 10 000
// hourly ping points and 3 000 speed tests in the charts.
#include "GUI.Main.h"

#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTreeView>
#include <benchmark/benchmark.h>
#include <fstream>

namespace {

const int DeviceCount = 1000;

// Takes the figure from the VmRSS line: substr(6) drops the label, and stol skips the blanks and
// stops before the unit. Gives 0 if no such line is found.
long ResidentKiB() {
  std::ifstream Status("/proc/self/status");
  std::string Line;
  while (std::getline(Status, Line))
    if (Line.rfind("VmRSS:", 0) == 0)
      return std::stol(Line.substr(6));
  return 0;
}

// A window with 1000 devices that look ready and carry period values. Nothing is sent:
// the timer is off and the hosts are never connected.
struct TLoadedWindow {
  // Declared before Window, so it is destroyed after it and the directory outlives the window.
  QTemporaryDir Dir;
  std::unique_ptr<TfmVantor> Window;

  TLoadedWindow() {
    TConsoleOptions Options;
    Options.SettingsFile = Dir.filePath("Vantor.conf");
    Options.UseKeyring = false;
    Options.StartTimer = false;
    Window = std::make_unique<TfmVantor>(Options);
    for (int K = 0; K < DeviceCount; ++K) {
      TDeviceRow *Row = Window->AddDevice("host" + std::to_string(K) + ".lan",
                                          K % 3 ? "" : "Branch " + std::to_string(K), "");
      TNodeDevice *Device = Row->Device();
      Device->SetState(dsReady);
      TPeriodInfo &Info = Device->PeriodInfo();
      // The multipliers scatter the values over the rows, so sorting has real work, yet each run
      // gets the same data: K = 3 gives a ping of 116, K = 4 gives 13.
      Info.Ping = 5 + (K * 37) % 140;
      Info.Jitter = (K * 13) % 40;
      Info.Loss = ((K * 7) % 100) / 10000.0;
      Info.Downtime = (K * 101) % 5000;
      Info.MaxIn = 1000000 + (K * 7919) % 20000000;
      Info.MaxOut = 100000 + (K * 104729) % 5000000;
      Device->SetNextTest(60 + K % 1800);
    }
    Window->resize(1280, 900);
    Window->show();
    QApplication::processEvents();
  }
  // This body runs before the members are destroyed, so the window and its directory still exist
  // while the settings are saved.
  ~TLoadedWindow() { Window->SaveSettings(); }
};

// Shared by the benchmarks below; main sets it before running them.
TLoadedWindow *Loaded = nullptr;

void BM_SortDevices(benchmark::State &State) {
  int Column = 0;
  for (auto _ : State) {
    // Even columns sort ascending and odd ones descending; the time reported is an average over
    // the columns.
    Loaded->Window->stMainView->sortByColumn(Column, (Column % 2) ? Qt::DescendingOrder
                                                                  : Qt::AscendingOrder);
    Column = (Column + 1) % TDeviceTableModel::ColumnCount;
  }
  // Column -1 drops the sort, so later benchmarks do not inherit the last column's order.
  Loaded->Window->stMainView->sortByColumn(-1, Qt::AscendingOrder);
}

void BM_FilterDevices(benchmark::State &State) {
  const char *Texts[] = {"host1", "branch", "9.lan", ""};
  int K = 0;
  for (auto _ : State) {
    // Neighbouring texts differ, because setText with an unchanged text would signal no change.
    Loaded->Window->edFind->setText(Texts[K % 4]);
    ++K;
  }
  Loaded->Window->edFind->clear();
}

void BM_RepaintDevices(benchmark::State &State) {
  QWidget *Viewport = Loaded->Window->stMainView->viewport();
  // repaint() paints at once, where update() would only queue a paint and let several merge into
  // one.
  for (auto _ : State)
    Viewport->repaint();
}

void BM_LoadAndDrawPeriod(benchmark::State &State) {
  TfmVantor &Window = *Loaded->Window;
  QDateTime Start(QDate(2025, 1, 1), QTime(0, 0));
  for (auto _ : State) {
    TPeriodData Data;
    for (int K = 0; K < 3000; ++K) {
      auto Item = std::make_unique<TSpeedItem>();
      // Eight tests a day, three hours apart: K = 9 falls on 2 January at 03:00.
      Item->TimeStamp = LocalDateTime(Start.date().addDays(K / 8), QTime((K % 8) * 3, 0));
      Item->MaxIn = 20000000 + (K * 7919) % 5000000;
      Item->MaxOut = 4000000 + (K * 104729) % 1000000;
      Data.AddSpeed(std::move(Item));
    }
    for (int K = 0; K < 10000; ++K) {
      auto Item = std::make_unique<TPingItem>();
      Item->Day = Start.date().addDays(K / 24);
      Item->Hour = K % 24;
      Item->PingCount = 360;
      Item->PingTotal = 360 * (10 + K % 30);
      // 360 pings have 359 differences between neighbours, so the mean difference is K % 7.
      Item->DiffTotal = 359 * (K % 7);
      Data.AddPing(std::move(Item));
    }
    Data.FinishLoad();
    Window.ctSpeed->Load(Data);
    Window.ctPing->Load(Data);
    // repaint() does nothing on a hidden widget, so a chart's page is brought to the front first.
    Window.pcCharts->setCurrentIndex(0);
    Window.ctSpeed->viewport()->repaint();
    Window.pcCharts->setCurrentIndex(1);
    Window.ctPing->viewport()->repaint();
  }
}

} // namespace

BENCHMARK(BM_SortDevices)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterDevices)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepaintDevices)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAndDrawPeriod)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
  // Must precede QApplication, which picks its platform plugin when constructed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication App(argc, argv);
  benchmark::Initialize(&argc, argv);
  long Before = ResidentKiB();
  Loaded = new TLoadedWindow;
  long After = ResidentKiB();
  std::printf("resident memory: %.1f MiB before the window, %.1f MiB with %d devices\n",
              Before / 1024.0, After / 1024.0, DeviceCount);
  std::fflush(stdout);
  benchmark::RunSpecifiedBenchmarks();
  std::fprintf(stderr, "resident memory at the end: %.1f MiB\n", ResidentKiB() / 1024.0);
  // Widgets must be gone before App is destroyed at the end of main.
  delete Loaded;
  benchmark::Shutdown();
  return 0;
}
