/*
 * Stops exceptions at notify, where Qt hands events to their receivers, because they must not
 * travel through Qt's event loop.
 */
#include "GUI.Error.h"

TConsoleApplication::TConsoleApplication(int &Argc, char **Argv) : QApplication(Argc, Argv) {}

bool TConsoleApplication::notify(QObject *Receiver, QEvent *Event) {
  try {
    return QApplication::notify(Receiver, Event);
  } catch (const EAbort &) {
    return false;
  } catch (const std::exception &E) {
    TDialogMessage::Error(QString::fromUtf8(E.what()));
    return false;
  }
}
