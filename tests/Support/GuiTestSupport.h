#pragma once

// Helpers for console tests under the offscreen platform.

#include "GUI.Main.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <vector>

// A console that keeps its settings in SettingsFile, leaves the user's keyring alone
// and runs no refresh timer: the test drives it.
inline TConsoleOptions TestConsoleOptions(const QString &SettingsFile) {
  TConsoleOptions Options;
  Options.SettingsFile = SettingsFile;
  Options.UseKeyring = false;
  Options.StartTimer = false;
  return Options;
}

// Where a test saves a picture of what it shows: the build folder, so that a test run
// leaves the sources alone (they may be read-only); the README's pictures are refreshed
// with VTR_SCREENSHOTS_DIR=$PWD/docs/screenshots.
inline QString ScreenshotPath(const QString &FileName) {
  const QString Dir = qEnvironmentVariable("VTR_SCREENSHOTS_DIR", VTR_BINARY_DIR "/screenshots");
  QDir().mkpath(Dir);
  return Dir + "/" + FileName;
}

// Answers the message boxes that the code under test opens: records icon, caption
// and text of each, then presses the chosen key (Enter by default).
class TMessageBoxAnswerer {
public:
  struct TSeen {
    QMessageBox::Icon Icon;
    QString Caption;
    QString Text;
  };

  explicit TMessageBoxAnswerer(Qt::Key Key = Qt::Key_Return) : FKey(Key) {
    FTimer.setInterval(5);
    QObject::connect(&FTimer, &QTimer::timeout, [this] { Poll(); });
    FTimer.start();
  }
  void SetKey(Qt::Key Key) { FKey = Key; }
  // Saves a picture of the next box before it is answered.
  void GrabNextTo(const QString &Path) { FGrabPath = Path; }
  const std::vector<TSeen> &Seen() const { return FSeen; }
  // Waits (running the event loop) until Count boxes have been answered.
  bool WaitFor(size_t Count, int TimeoutMs = 5000) {
    return QTest::qWaitFor([&] { return FSeen.size() >= Count; }, TimeoutMs);
  }

private:
  void Poll() {
    auto *Box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (!Box || !Box->isVisible() || Box->property("vtrAnswered").toBool())
      return;
    Box->setProperty("vtrAnswered", true);
    FSeen.push_back({Box->icon(), Box->windowTitle(), Box->text()});
    if (!FGrabPath.isEmpty()) {
      Box->grab().save(FGrabPath);
      FGrabPath.clear();
    }
    QTest::keyClick(Box, FKey);
  }

  QTimer FTimer;
  Qt::Key FKey;
  std::vector<TSeen> FSeen;
  QString FGrabPath;
};
