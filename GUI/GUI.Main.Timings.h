#pragma once

// Timings of the main window for fleet benchmarks, printed to standard error when the
// environment names VTR_CONSOLE_TIMINGS (a user never sets it): when every row's figures
// are final, how long the charts take to show another device's period, and then every few
// seconds how many connections the devices have opened.

#include <QElapsedTimer>
#include <QObject>

#include <memory>

class QTimer;
class TfmVantor;

class TConsoleTimings : public QObject {
public:
  // Null unless VTR_CONSOLE_TIMINGS is set; the clock starts now.
  static std::unique_ptr<TConsoleTimings> FromEnvironment();
  void Watch(TfmVantor &Window);

private:
  TConsoleTimings();
  void CheckRows();
  void NextSwitch();
  void CheckSwitch();
  void CountConnections();

  TfmVantor *FWindow = nullptr;
  QTimer *FTimer;
  QElapsedTimer FClock;
  QElapsedTimer FSwitchClock;
  int FLastReport = -1;
  int FSwitches = 0;
};
