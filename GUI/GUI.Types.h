#pragma once

// Small types shared by the console's units: message boxes, address checks, the
// device settings record, the chart colour preferences, the console's worker
// thread and the owning list of managed items with its JSON form.

#include "Common.Settings.h"
#include "Common.Types.h"

#include <QColor>
#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// The silent abort: ends the current operation without an error report. Result
// handlers raise it to give up quietly; the application's event handler drops it.
class EAbort : public std::runtime_error {
public:
  explicit EAbort(const std::string &Message = "Operation aborted") : std::runtime_error(Message) {}
};

[[noreturn]] void Abort();

// Modal message boxes of the application. Callable from any thread: a call from
// another thread runs the box on the GUI thread and waits for it.
class TDialogMessage {
public:
  // Question icon, OK and Cancel; true when OK was pressed.
  static bool Confirm(const QString &Msg);
  // Error icon, OK, captioned with the application's title.
  static void Error(const QString &Msg);
  // Information icon, OK.
  static void Success(const QString &Msg);
  // Warning icon, OK.
  static void Warning(const QString &Msg);

  static bool Confirm(const std::string &Msg) { return Confirm(QString::fromStdString(Msg)); }
  static void Error(const std::string &Msg) { Error(QString::fromStdString(Msg)); }
  static void Success(const std::string &Msg) { Success(QString::fromStdString(Msg)); }
  static void Warning(const std::string &Msg) { Warning(QString::fromStdString(Msg)); }
  static bool Confirm(const char *Msg) { return Confirm(QString::fromUtf8(Msg)); }
  static void Error(const char *Msg) { Error(QString::fromUtf8(Msg)); }
  static void Success(const char *Msg) { Success(QString::fromUtf8(Msg)); }
  static void Warning(const char *Msg) { Warning(QString::fromUtf8(Msg)); }

  // printf-style variants: Error("Incorrect input: %s", Text.c_str()).
  template <class TArg, class... TArgs>
  static bool Confirm(const char *Fmt, TArg Arg, TArgs... Args) {
    return Confirm(Format(Fmt, Arg, Args...));
  }
  template <class TArg, class... TArgs>
  static void Error(const char *Fmt, TArg Arg, TArgs... Args) {
    Error(Format(Fmt, Arg, Args...));
  }
  template <class TArg, class... TArgs>
  static void Success(const char *Fmt, TArg Arg, TArgs... Args) {
    Success(Format(Fmt, Arg, Args...));
  }
  template <class TArg, class... TArgs>
  static void Warning(const char *Fmt, TArg Arg, TArgs... Args) {
    Warning(Format(Fmt, Arg, Args...));
  }

  // Caption of Confirm, Success and Warning.
  static QString ProductCaption() { return QStringLiteral("Quillon Vantor"); }
};

// Address checks of the connect dialog and the HTTP client.
class TValidator {
public:
  // True when S is a decimal integer from Lowest to 65535 (a port after a ":").
  static bool IsPortText(const std::string &S, int Lowest);
  // Letters A-Z/a-z, digits, "-" and "."; first and last character a letter or digit.
  static bool IsValidHostName(const std::string &S);
  // What inet_addr accepts (shortened, octal and hexadecimal forms included),
  // except 0.0.0.0 and 255.255.255.255.
  static bool IsValidIPv4Addr(const std::string &S);
  // Standard text form: eight groups of 1-4 hex digits, or fewer with exactly one
  // "::". No dotted IPv4 tail, no zone suffix, no brackets.
  static bool IsValidIPv6Addr(const std::string &S);
};

// A device's copy of the service's five settings.
class TDeviceSettings : public TCommonSettings {};

// Chart colours. Stored as the colour integer with red in the low byte.
class TPreferences {
public:
  QColor SendColor() const { return FSendColor; }
  void SetSendColor(const QColor &Value) { FSendColor = Value; }
  QColor RecvColor() const { return FRecvColor; }
  void SetRecvColor(const QColor &Value) { FRecvColor = Value; }
  QColor TextColor() const { return FTextColor; }
  void SetTextColor(const QColor &Value) { FTextColor = Value; }
  QColor BackColor() const { return FBackColor; }
  void SetBackColor(const QColor &Value) { FBackColor = Value; }

  // Conversions between QColor and the stored colour integer (0x00BBGGRR).
  static QColor FromColorRef(uint32_t Value);
  static uint32_t ToColorRef(const QColor &Color);

private:
  QColor FSendColor{0, 0, 0};
  QColor FRecvColor{0, 0, 0};
  QColor FTextColor{0, 0, 0};
  QColor FBackColor{0, 0, 0};
};

// The console's one instance; created at program start and freed at its end.
extern TPreferences *Preferences;

// The console's worker thread: a failure that escapes the body is shown in an
// error box on the GUI thread, after which the worker ends. Named apart from the
// agent's worker (Core.Types), since the console's tests link both.
class TGuiWaitableThread : public TCommonWaitableThread {
public:
  explicit TGuiWaitableThread(bool CreateSuspended) : TCommonWaitableThread(CreateSuspended) {}

protected:
  void HandleError(const std::exception &E) override;

  // Runs Proc on the GUI thread while this worker waits for it, and passes on what
  // Proc raised. Returns false, without running Proc, when the worker is told to
  // stop before the GUI thread got to it; so a GUI thread that destroys this
  // worker never deadlocks with it. From the GUI thread itself Proc runs at once.
  bool Synchronize(const std::function<void()> &Proc);
};

// Factory of the items that a managed list creates when it reads JSON. Each call
// gives a new item with a new GUID.
using TManagedItemClass = std::function<std::unique_ptr<TManagedItem>()>;

// Owning list of managed items (alerts) with the whole list as one JSON text.
class TManagedList {
public:
  explicit TManagedList(TManagedItemClass ManagedItemClass);
  template <class T> static TManagedList Of() {
    return TManagedList([] { return std::make_unique<T>(); });
  }

  // A JSON array with one object per item, in list order; pure ASCII (every
  // character below 32 and above 127 escaped).
  std::string AsJson() const;
  // Replaces the items by those of the JSON array. Text that is not an array of
  // objects, or an element whose fields do not fit, raises (a std::exception); the
  // items read before it stay.
  void SetAsJson(const std::string &Json);

  int Count() const { return static_cast<int>(FItems.size()); }
  TManagedItem *Items(int Index) const;
  TManagedItem *operator[](int Index) const { return Items(Index); }
  int Add(std::unique_ptr<TManagedItem> Item);
  void Delete(int Index);
  void Clear() { FItems.clear(); }
  int IndexOf(const TManagedItem *Item) const;
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

private:
  TManagedItemClass FManagedItemClass;
  std::vector<std::unique_ptr<TManagedItem>> FItems;
};
