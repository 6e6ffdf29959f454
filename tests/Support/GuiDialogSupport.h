#pragma once

// Helpers for tests of the console's dialogs.
//
// OnModal drives modal dialogs from a test without blocking: the action runs on the GUI
// thread, from the dialog's own event loop, as soon as a dialog of the class is
// the active modal window.
//
//   OnModal<TfmAlertList>([](TfmAlertList *D) { ...; D->fmModalCtlWide->btnOK->click(); });
//   ExecuteAlertList(nullptr, Device, Json);   // returns once the action closed it

#include "GUI.TreeData.h"

#include <QApplication>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

template <class T> void OnModal(std::function<void(T *)> Action, int TimeoutMs = 10000) {
  // Parented to the application, so that a timer still waiting when the test
  // program ends is freed with it.
  auto *Timer = new QTimer(qApp);
  auto Waited = std::make_shared<int>(0);
  Timer->setInterval(5);
  QObject::connect(Timer, &QTimer::timeout, [Timer, Waited, Action = std::move(Action), TimeoutMs] {
    auto *Dialog = qobject_cast<T *>(QApplication::activeModalWidget());
    if (!Dialog || !Dialog->isVisible()) {
      *Waited += Timer->interval();
      if (*Waited > TimeoutMs) {
        Timer->stop();
        Timer->deleteLater();
      }
      return;
    }
    Timer->stop();
    Timer->deleteLater();
    QPointer<T> Guard(Dialog);
    Action(Dialog);
    // A failed expectation inside Action must not leave the test waiting forever.
    if (Guard && Guard->isVisible() && QApplication::activeModalWidget() == Guard)
      Guard->reject();
  });
  Timer->start();
}

// A device for Host that has set up its session as the window does: name from the
// answer, state ready, settings read from the answer, the settings' password the
// one it logs in with. Null when the session setup did not succeed in time.
inline std::unique_ptr<TNodeDevice> ConnectReadyDevice(const std::string &Host,
                                                       const std::string &Password) {
  auto Device = std::make_unique<TNodeDevice>(Host, Password);
  Device->SetState(dsConnecting);
  Device->PostCommand(XmlSessionSetup, {}, TCommandTag(),
                      [](TNodeDevice *Sender, TCommandReader &Reader, const TCommandTag &) {
                        Sender->SetName(Reader.ReadString("nodename"));
                        Reader.SelectNode("settings");
                        TDeviceSettings &S = Sender->Settings();
                        S.SetSpeedEnabled(Reader.ReadBoolean("speed"));
                        S.SetPingInterval(Reader.ReadInteger("ping"));
                        S.SetUptimeEnabled(Reader.ReadBoolean("uptime"));
                        S.SetSpeedInterval(Reader.ReadInteger("interval"));
                        S.SetPassword(Sender->Password());
                        Sender->SetState(dsReady);
                      },
                      {});
  if (!QTest::qWaitFor([&] { return Device->State() != dsConnecting; }, 5000) ||
      Device->State() != dsReady)
    return nullptr;
  return Device;
}
