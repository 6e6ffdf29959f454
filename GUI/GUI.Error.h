#pragma once

// Validation failures of the console's dialogs, and the application object that
// reports whatever an event handler lets escape.

#include "GUI.Types.h"

#include <QApplication>

// A value was given but is wrong; the message says what is wrong.
class EInputError : public EAbort {
public:
  explicit EInputError(const std::string &Message) : EAbort(Message) {}
};

// A required value is missing; the message is the name of the value.
class EValueNeeded : public EAbort {
public:
  explicit EValueNeeded(const std::string &Message) : EAbort(Message) {}
};

// The console's application object: an exception that escapes an event handler
// is shown in an error box, except the silent EAbort, which only ends the
// operation.
class TConsoleApplication : public QApplication {
public:
  TConsoleApplication(int &Argc, char **Argv);
  bool notify(QObject *Receiver, QEvent *Event) override;
};
