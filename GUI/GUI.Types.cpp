/*
 * Shows message boxes, checks typed addresses, converts stored colours and keeps a list of items
 * that can be written as JSON and read back. Widgets may only be used on the GUI thread, so a call
 * from another thread is queued to qApp while the caller waits. A message box called directly
 * waits until it is closed, whereas Synchronize also watches FShutdown and can withdraw a call
 * that has not begun. Errors of a worker go through Synchronize, so the GUI thread can stop a
 * worker whose error box is still queued. The list takes no lock of its own.
 */
#include "GUI.Types.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>
#include <QWidget>

#include <arpa/inet.h>

#include <cctype>

// main points this at its own object just before RunConsole and resets it to null afterwards, so
// code outside that span must expect null.
TPreferences *Preferences = nullptr;

void Abort() {
  throw EAbort();
}

namespace {

bool IsGuiThread() {
  return qApp && QThread::currentThread() == qApp->thread();
}

// Runs Proc on the GUI thread; from another thread it waits for the result.
template <class TResult> TResult OnGuiThread(const std::function<TResult()> &Proc) {
  // Without an application object Proc runs on the calling thread. On the GUI thread it must run
  // directly, because a blocking queued call to the own thread would deadlock.
  if (!qApp || IsGuiThread())
    return Proc();
  TResult Result{};
  QMetaObject::invokeMethod(
      qApp, [&] { Result = Proc(); }, Qt::BlockingQueuedConnection);
  return Result;
}

bool ShowBox(QMessageBox::Icon Icon, const QString &Caption, const QString &Msg,
             QMessageBox::StandardButtons Buttons) {
  return OnGuiThread<bool>([&] {
    QMessageBox Box(Icon, Caption, Msg, Buttons, QApplication::activeWindow());
    Box.setDefaultButton(QMessageBox::Ok);
    // Escape or closing the box counts as Cancel where there is one, so Confirm returns true only
    // for a real OK.
    Box.setEscapeButton(Buttons & QMessageBox::Cancel ? QMessageBox::Cancel : QMessageBox::Ok);
    return Box.exec() == QMessageBox::Ok;
  });
}

QString ApplicationTitle() {
  QString Title = QGuiApplication::applicationDisplayName();
  return Title.isEmpty() ? QStringLiteral("Vantor") : Title;
}

// Plain ranges keep the answer independent of the locale and defined for negative char values.
bool IsAsciiLetterOrDigit(char C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9');
}

bool IsHexDigit(char C) {
  return (C >= '0' && C <= '9') || (C >= 'a' && C <= 'f') || (C >= 'A' && C <= 'F');
}

// Counts the ":"-separated groups of Text (no "::" inside), or -1 when one of them
// is not 1 to 4 hexadecimal digits. An empty text has no groups.
int CountHexGroups(const std::string &Text) {
  if (Text.empty())
    return 0;
  int Groups = 0;
  size_t Start = 0;
  while (true) {
    size_t End = Text.find(':', Start);
    // A leading or trailing ":" leaves an empty group of length 0, so "1:" gives -1 and not 1.
    size_t Length = (End == std::string::npos ? Text.size() : End) - Start;
    if (Length < 1 || Length > 4)
      return -1;
    ++Groups;
    if (End == std::string::npos)
      return Groups;
    Start = End + 1;
  }
}

} // namespace

bool TDialogMessage::Confirm(const QString &Msg) {
  return ShowBox(QMessageBox::Question, ProductCaption(), Msg,
                 QMessageBox::Ok | QMessageBox::Cancel);
}

void TDialogMessage::Error(const QString &Msg) {
  ShowBox(QMessageBox::Critical, ApplicationTitle(), Msg, QMessageBox::Ok);
}

void TDialogMessage::Success(const QString &Msg) {
  ShowBox(QMessageBox::Information, ProductCaption(), Msg, QMessageBox::Ok);
}

void TDialogMessage::Warning(const QString &Msg) {
  ShowBox(QMessageBox::Warning, ProductCaption(), Msg, QMessageBox::Ok);
}

bool TValidator::IsPortText(const std::string &S, int Lowest) {
  // The length limit counts leading zeros too: "0000000080" passes as 80, one more zero fails.
  if (S.empty() || S.size() > 10)
    return false;
  long Value = 0;
  for (char C : S) {
    if (C < '0' || C > '9')
      return false;
    Value = Value * 10 + (C - '0');
  }
  return Value >= Lowest && Value <= 65535;
}

bool TValidator::IsValidHostName(const std::string &S) {
  if (S.empty() || !IsAsciiLetterOrDigit(S.front()) || !IsAsciiLetterOrDigit(S.back()))
    return false;
  for (char C : S)
    if (!IsAsciiLetterOrDigit(C) && C != '-' && C != '.')
      return false;
  return true;
}

bool TValidator::IsValidIPv4Addr(const std::string &S) {
  // inet_addr stops at a zero byte; what follows it must not slip through.
  if (S.find('\0') != std::string::npos)
    return false;
  in_addr_t Address = inet_addr(S.c_str());
  return Address != htonl(INADDR_ANY) && Address != INADDR_NONE;
}

bool TValidator::IsValidIPv6Addr(const std::string &S) {
  if (S.empty())
    return false;
  for (char C : S)
    if (!IsHexDigit(C) && C != ':')
      return false;
  if (S.find(":::") != std::string::npos)
    return false;
  size_t DoubleColon = S.find("::");
  if (DoubleColon == std::string::npos)
    return CountHexGroups(S) == 8;
  if (S.find("::", DoubleColon + 1) != std::string::npos)
    return false;
  int Left = CountHexGroups(S.substr(0, DoubleColon));
  int Right = CountHexGroups(S.substr(DoubleColon + 2));
  // The "::" must stand for at least one zero group, hence 7 and not 8. "2001:db8::1" gives 2 + 1
  // = 3 and passes; "::" alone gives 0 + 0. A -1 from either side must be caught before the sum.
  return Left >= 0 && Right >= 0 && Left + Right <= 7;
}

// Red is the lowest byte: 0x000080FF gives red 255, green 128, blue 0.
QColor TPreferences::FromColorRef(uint32_t Value) {
  return QColor(Value & 0xFF, (Value >> 8) & 0xFF, (Value >> 16) & 0xFF);
}

// Reverses FromColorRef; the alpha of Color is lost.
uint32_t TPreferences::ToColorRef(const QColor &Color) {
  return static_cast<uint32_t>(Color.red()) | static_cast<uint32_t>(Color.green()) << 8 |
         static_cast<uint32_t>(Color.blue()) << 16;
}

// ---------------------------------------------------------------------------
// TGuiWaitableThread

namespace {

// A call goes from csPending to csRunning to csDone, or from csPending to csCancelled. Each change
// is made under Lock, so a call is either run or cancelled, never both.
enum class TCallState { csPending, csRunning, csDone, csCancelled };

// One call handed to the GUI thread. Shared between the worker and the queued
// event, so a call cancelled by a stopping worker stays valid until the event
// has been delivered and skipped.
struct TSyncCall {
  std::function<void()> Proc;
  std::mutex Lock;
  TCallState State = TCallState::csPending;
  // Needs no lock: it is written before Done is signalled and read only after the wait for Done.
  std::exception_ptr Error;
  TEvent Done{true, false};
};

void RunSyncCall(TSyncCall &Call) {
  {
    std::lock_guard Guard(Call.Lock);
    if (Call.State == TCallState::csCancelled)
      return;
    Call.State = TCallState::csRunning;
  }
  try {
    Call.Proc();
  } catch (...) {
    // The exception is kept for the waiting worker, as it must not escape into Qt's event loop.
    Call.Error = std::current_exception();
  }
  {
    std::lock_guard Guard(Call.Lock);
    Call.State = TCallState::csDone;
  }
  Call.Done.SetEvent();
}

} // namespace

bool TGuiWaitableThread::Synchronize(const std::function<void()> &Proc) {
  if (IsGuiThread()) {
    Proc();
    return true;
  }
  assert(qApp && "GUI.Types: Synchronize needs the application object");
  // The queued event holds its own reference and a copy of Proc, so it can still be delivered
  // after a cancelled Synchronize has returned.
  auto Call = std::make_shared<TSyncCall>();
  Call->Proc = Proc;
  QMetaObject::invokeMethod(
      qApp, [Call] { RunSyncCall(*Call); }, Qt::QueuedConnection);
  if (WaitForAny({&Call->Done, &FShutdown}, std::chrono::milliseconds(-1)) == 1) {
    // The shutdown signal is consumed by the wait; give it back to the body.
    FShutdown.SetEvent();
    std::unique_lock Guard(Call->Lock);
    if (Call->State == TCallState::csPending) {
      Call->State = TCallState::csCancelled;
      return false;
    }
    // RunSyncCall needs Lock again to set csDone, so waiting with it held would deadlock.
    Guard.unlock();
    // The GUI thread is inside Proc already; it finishes without us.
    Call->Done.WaitFor();
  }
  if (Call->Error)
    std::rethrow_exception(Call->Error);
  return true;
}

// Once the queued call runs, ShowBox finds itself on the GUI thread and opens the box directly. A
// worker already told to stop reports nothing.
void TGuiWaitableThread::HandleError(const std::exception &E) {
  if (Terminated())
    return;
  QString Message = QString::fromUtf8(E.what());
  Synchronize([Message] { TDialogMessage::Error(Message); });
}

// ---------------------------------------------------------------------------
// TManagedList

TManagedList::TManagedList(TManagedItemClass ManagedItemClass)
    : FManagedItemClass(std::move(ManagedItemClass)) {
  assert(FManagedItemClass && "GUI.Types: a managed list needs an item class");
}

TManagedItem *TManagedList::Items(int Index) const {
  if (Index < 0 || Index >= Count())
    throw std::out_of_range("List index out of bounds (" + std::to_string(Index) + ")");
  return FItems[static_cast<size_t>(Index)].get();
}

// Item must not be null, since AsJson calls each item without a check. The returned index shifts
// when an earlier item is deleted.
int TManagedList::Add(std::unique_ptr<TManagedItem> Item) {
  FItems.push_back(std::move(Item));
  return Count() - 1;
}

void TManagedList::Delete(int Index) {
  // Called only for its range check, which throws before erase could get a bad position.
  Items(Index);
  FItems.erase(FItems.begin() + Index);
}

// Compares addresses, not contents; -1 means the item is not in the list.
int TManagedList::IndexOf(const TManagedItem *Item) const {
  for (int I = 0; I < Count(); ++I)
    if (FItems[static_cast<size_t>(I)].get() == Item)
      return I;
  return -1;
}

std::string TManagedList::AsJson() const {
  TJsonObject Array = TJsonObject::array();
  for (const auto &Item : FItems) {
    TJsonObject Object = TJsonObject::object();
    Item->WriteFields(Object);
    Array.push_back(std::move(Object));
  }
  return Array.dump(-1, ' ', true);
}

void TManagedList::SetAsJson(const std::string &Json) {
  // Cleared before the text is parsed, so unreadable JSON leaves an empty list and not the old
  // items.
  FItems.clear();
  TJsonObject Array = ParseJsonText(Json);
  if (!Array.is_array())
    throw std::runtime_error("JSON text is not an array");
  for (const auto &Element : Array) {
    if (!Element.is_object())
      throw std::runtime_error("JSON array element is not an object");
    std::unique_ptr<TManagedItem> Item = FManagedItemClass();
    // The item joins the list only after its fields were read; if ReadFields throws, the
    // half-filled item is freed.
    Item->ReadFields(Element);
    FItems.push_back(std::move(Item));
  }
}
