/*
 * Runs the commands of one device strictly one after another and turns their outcome into the
 * device's state and texts. PostCommand queues a command, RunNext hands it to the HTTP client, and
 * the client's completion is posted to the GUI thread, where Completed calls Succeeded or Failed
 * and then starts the next one. FCurrent marks the command under way, and FState decides what may
 * be queued. The session setup has to come first, as other commands are accepted only in the ready
 * state. Smaller helpers build command tags and the texts for reachability and selections.
 */
#include "GUI.TreeData.h"

#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <cmath>

// ---------------------------------------------------------------------------
// TCommandTag

TCommandTag TCommandTag::Reference(void *Data) {
  // Stores the bare address; the data behind it is not copied.
  TCommandTag Tag;
  Tag.FData = Data;
  return Tag;
}

TCommandTag TCommandTag::Text(std::string Text) {
  TCommandTag Tag = Object(std::make_unique<std::string>(std::move(Text)));
  // Set after Object has wrapped the string, so that AsText accepts the tag and its cast to
  // std::string holds.
  Tag.FKind = tkText;
  return Tag;
}

const std::string &TCommandTag::AsText() const {
  assert(FKind == tkText && "GUI.TreeData: the tag holds no text");
  return *static_cast<const std::string *>(FData);
}

// ---------------------------------------------------------------------------
// TPeriodInfo

int TPeriodInfo::DowntimePerDay() const {
  // Whole days between the two dates; the small allowance absorbs rounding of
  // dates that went through text.
  const int Days = static_cast<int>(std::floor(std::abs(MaxDay - MinDay) + 1e-9));
  // Both end days count: dates 100 and 102 are 2 days apart, so a Downtime of 90 is divided by 3
  // and gives 30. For a single day the divisor is 1, never 0.
  return Downtime / (Days + 1);
}

// ---------------------------------------------------------------------------
// TNodeDevice

TNodeDevice::TCommandItem::TCommandItem(TXMLCommand Command, TCommandNames Names,
                                        TCommandValues Values, TCommandResult Callback,
                                        TCommandTag Tag, TCommandFailure OnFailure)
    : FCommand(Command), FNames(std::move(Names)), FValues(std::move(Values)),
      FCallback(std::move(Callback)), FTag(std::move(Tag)), FOnFailure(std::move(OnFailure)) {}

// The name starts as the host, and "none" is what ToString shows as the last error until a first
// failure.
TNodeDevice::TNodeDevice(const std::string &Host, const std::string &Password)
    : FName(Host), FHost(Host), FPassword(Password), FLastError("none"),
      FPeriodInfo(std::make_unique<TPeriodInfo>()), FSettings(std::make_unique<TDeviceSettings>()),
      FClient(std::make_unique<TGUIHttpClient>()),
      FQueue(std::make_unique<TLockableObjectQueue<TCommandItem>>()) {
  FClient->SetHost(FHost);
  FClient->SetPassword(FPassword);
}

TNodeDevice::~TNodeDevice() {
  assert(!FInHandler && "GUI.TreeData: a device destroyed from its own result handler");
  // Ends the token first: a completion still waiting in the event queue then finds it gone and
  // leaves the destroyed device alone.
  FLife.reset();
  // Waits only until the network thread has let go of a running exchange.
  FClient.reset();
}

void TNodeDevice::PostCommand(TXMLCommand Command, const TCommandNames &Names, TCommandTag Tag,
                              TCommandResult Callback, const TCommandValues &Values,
                              TCommandFailure OnFailure) {
  // The command is dropped silently: neither Callback nor OnFailure is called for it.
  if (FState != dsReady && Command != XmlSessionSetup)
    return;
  {
    // The guard ends with this block, before RunNext takes the same lock.
    TLockGuard Guard(*FQueue);
    FQueue->Enqueue(std::make_unique<TCommandItem>(Command, Names, Values, std::move(Callback),
                                                   std::move(Tag), std::move(OnFailure)));
  }
  RunNext();
}

void TNodeDevice::Disconnect() {
  // FState stays as it is here; after an error Completed goes on to Failed, which changes it.
  FClient->Disconnect();
}

void TNodeDevice::UpdatePassword() {
  FPassword = FSettings->Password();
  // The client holds its own password, so it has to be told as well.
  FClient->SetPassword(FPassword);
}

std::string TNodeDevice::ToString() const {
  switch (FState.load()) {
  case dsNotConnected:
    return Format("%s: %s (%s)", FName.c_str(), "Not connected", FLastError.c_str());
  case dsConnecting:
    return FName;
  case dsVersionMismatch:
    return Format("%s: %s", FName.c_str(), "Version mismatch");
  case dsReady:
    return FNick.empty() ? FName : FNick;
  }
  assert(false && "GUI.TreeData: unknown device state");
  return FName;
}

// Sends the next queued command unless one is under way; its answer comes back to the
// GUI thread, where its handler runs before the command after it is sent.
void TNodeDevice::RunNext() {
  // Also stops a command posted from within a handler from overtaking: it waits in the queue until
  // Completed calls RunNext.
  if (FCurrent)
    return;
  {
    TLockGuard Guard(*FQueue);
    if (FQueue->Count() == 0)
      return;
    FCurrent = FQueue->Extract();
  }
  assert(qApp && "GUI.TreeData: devices need the application object");
  // A weak pointer, so that the pending callback does not itself keep the token alive.
  std::weak_ptr<int> Life = FLife;
  FClient->Begin(FCurrent->FCommand, FCurrent->FNames, FCurrent->FValues,
                 [this, Life](std::exception_ptr Error) {
                   // The completion may arrive on the network thread, so nothing of the device is
                   // touched there; the work is queued to the application object's thread.
                   QMetaObject::invokeMethod(
                       qApp,
                       [this, Life, Error] {
                         if (Life.lock())
                           Completed(Error);
                       },
                       Qt::QueuedConnection);
                 });
}

void TNodeDevice::Completed(std::exception_ptr Error) {
  // Stays current while its handler runs, also through a dialog's event loop.
  TCommandItem *Item = FCurrent.get();
  std::string Message;
  bool Failure = true;
  try {
    if (Error)
      std::rethrow_exception(Error);
    // An exception from the handler lands in the catch blocks below and counts as a failed
    // command, except EAbort, which Succeeded swallows.
    Succeeded(*Item);
    Failure = false;
  } catch (const EHttpException &E) {
    // An agent of the first release: it lacks the command and stays connected.
    if (IsLaterCommand(Item->FCommand) && std::string(E.what()) == UnimplementedCommandText) {
      {
        std::lock_guard Guard(FLacksLock);
        FLacks.insert(Item->FCommand);
      }
      Failure = false;
      // The row may show what the agent lacks ("—").
      if (FOnChange)
        FOnChange(this);
    }
    Message = E.what();
  } catch (const std::exception &E) {
    Message = E.what();
  }
  if (Failure) {
    // The queue is emptied and the connection closed before the failure handlers run, so a new
    // session setup posted by one of them survives and is sent by RunNext below.
    DropQueue();
    Disconnect();
    Failed(Message, Item->FOnFailure);
  }
  // Item points into FCurrent and must not be used after this.
  FCurrent.reset();
  RunNext();
}

bool TNodeDevice::Idle() const {
  // Still busy while a handler runs, because FCurrent is released only after it.
  if (FCurrent)
    return false;
  TLockGuard Guard(*FQueue);
  return FQueue->Count() == 0;
}

bool TNodeDevice::Supports(TXMLCommand Command) const {
  std::lock_guard Guard(FLacksLock);
  // True until the agent has once answered that it does not know the command.
  return FLacks.count(Command) == 0;
}

// Gives an empty text when there is no target or none answered. One silent IPv6 target beside an
// answering IPv4 one gives "IPv6 down"; if A answers but B and C of the same family do not, it is
// "B, C not answering".
std::string ReachNote(const std::vector<TTargetReach> &Targets) {
  std::vector<std::string> Silent, DownFamilies;
  bool Any = false;
  for (const TTargetReach &Target : Targets)
    Any = Any || Target.Answered;
  if (!Any)
    return {};
  for (int Family : {4, 6}) {
    bool Has = false, Answered = false;
    for (const TTargetReach &Target : Targets)
      if (Target.Family == Family) {
        Has = true;
        Answered = Answered || Target.Answered;
      }
    if (Has && !Answered)
      DownFamilies.push_back(Family == 4 ? "IPv4 down" : "IPv6 down");
  }
  // A family that is down as a whole is reported instead of its single targets.
  if (!DownFamilies.empty())
    return DownFamilies.front();
  for (const TTargetReach &Target : Targets)
    if (!Target.Answered)
      Silent.push_back(Target.Target);
  if (Silent.empty())
    return {};
  std::string Text;
  for (const std::string &Target : Silent)
    Text += (Text.empty() ? "" : ", ") + Target;
  return Text + " not answering";
}

void TNodeDevice::Succeeded(TCommandItem &Item) {
  FInHandler = true;
  struct TLeave {
    bool &Flag;
    // Clears the flag on leaving by an exception too; otherwise the destructor's assertion would
    // fire later.
    ~TLeave() { Flag = false; }
  } Leave{FInHandler};
  FLastAnswer = std::chrono::system_clock::now();
  try {
    // EAbort from this callback ends the handling quietly: FOnChange is skipped, yet the command
    // still counts as successful.
    if (Item.FCallback)
      Item.FCallback(this, FClient->Reader(), Item.FTag);
    if (FOnChange)
      FOnChange(this);
  } catch (const EAbort &) {
  }
}

void TNodeDevice::Failed(const std::string &Message, const TCommandFailure &OnFailure) {
  QString Text = QString::fromStdString(Message);
  // The XML reader hands CR LF over as LF already (XML line-end normalisation).
  Text.replace(QStringLiteral("\r\n"), QStringLiteral(": "));
  // Makes one line for ToString: "Access denied" and "Bad password" on two lines become "access
  // denied: bad password". FLastFailure keeps the message unchanged.
  Text.replace(QChar('\n'), QStringLiteral(": "));
  FLastFailure = Message;
  FLastError = Text.toLower().toStdString();
  // Set before the handlers run, so that they see the device as not connected and may post a
  // session setup.
  FState = dsNotConnected;
  FInHandler = true;
  struct TLeave {
    bool &Flag;
    ~TLeave() { Flag = false; }
  } Leave{FInHandler};
  if (FOnChange)
    FOnChange(this);
  if (OnFailure)
    OnFailure(this);
}

// The command under way is in FCurrent and not affected. The waiting ones vanish without their
// OnFailure being called.
void TNodeDevice::DropQueue() {
  TLockGuard Guard(*FQueue);
  FQueue->Clear();
}

// ---------------------------------------------------------------------------
// Selections

void TDeviceSelected::PostCommand(TXMLCommand Command, const TCommandNames &Names,
                                  TCommandResult Callback, const TCommandValues &Values) {
  // The tag carries the device itself, and no failure handler is passed on.
  FDevice->PostCommand(Command, Names, TCommandTag::Reference(FDevice), std::move(Callback),
                       Values);
}

std::string SelectionText(const std::vector<std::string> &Texts) {
  QStringList Sorted;
  for (const std::string &Text : Texts) {
    QString Entry = QString::fromStdString(Text);
    // The first spelling wins: "beta", "Alpha", "ALPHA" give "Alpha, beta".
    if (!Sorted.contains(Entry, Qt::CaseInsensitive))
      Sorted.append(Entry);
  }
  std::stable_sort(Sorted.begin(), Sorted.end(), [](const QString &A, const QString &B) {
    return QString::compare(A, B, Qt::CaseInsensitive) < 0;
  });
  return Sorted.join(QStringLiteral(", ")).toStdString();
}
