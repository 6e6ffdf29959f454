/*
 * Collects log entries in memory and hands them to the installed journal store in batches. Add and
 * LogFatal append to FItems under its own lock; WriteQueued then moves them behind whatever
 * FUnstored still holds and passes that batch to the store. FFlushLock covers FUnstored and FStore
 * and is taken before the queue lock. After a stored fatal entry, Flush ends the process unless a
 * fatal notifier is set, which LogFatal calls straight away.
 */
#include "Core.Logger.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

TLogger *Logger = nullptr;

namespace {

std::mutex NotifierLock;
TFatalNotifier FatalNotifier;

bool FatalNotifierSet() {
  std::lock_guard<std::mutex> Guard(NotifierLock);
  return static_cast<bool>(FatalNotifier);
}

// systemd sets JOURNAL_STREAM to "device:inode" of the stream it connected to stderr.
bool StderrIsJournal() {
  const char *Stream = std::getenv("JOURNAL_STREAM");
  struct stat Info;
  if (!Stream || ::fstat(STDERR_FILENO, &Info) != 0)
    return false;
  unsigned long long Device = 0, Inode = 0;
  if (std::sscanf(Stream, "%llu:%llu", &Device, &Inode) != 2)
    return false;
  // A JOURNAL_STREAM of 8:1234 matches only while stderr is still inode 1234 on device 8; after a
  // redirection it differs and the text goes to stderr as well.
  return Device == Info.st_dev && Inode == Info.st_ino;
}

} // namespace

void WriteSystemJournal(int Priority, const std::string &Text) {
  // Each field is a printf format with its arguments, and nullptr ends the list. Passing Text
  // through %s keeps a percent sign in it from being read as a format.
  sd_journal_send("MESSAGE=%s", Text.c_str(), "PRIORITY=%i", Priority, "SYSLOG_IDENTIFIER=%s",
                  "VTRService", nullptr);
  if (!StderrIsJournal())
    std::fprintf(stderr, "%s\n", Text.c_str());
}

void SetFatalNotifier(TFatalNotifier Notifier) {
  std::lock_guard<std::mutex> Guard(NotifierLock);
  FatalNotifier = std::move(Notifier);
}

TLogItem::TLogItem(std::string Text, uint8_t MessageType, bool InSystemJournal)
    : TCommonLogItem(std::move(Text), Now(), MessageType), FInSystemJournal(InSystemJournal) {}

TLogger::~TLogger() {
  std::string Failure;
  // An exception leaving a destructor would terminate the process, so its reason is kept for the
  // report.
  try {
    Flush();
  } catch (const std::exception &E) {
    Failure = E.what();
  }
  std::lock_guard<std::mutex> Guard(FFlushLock);
  if (Failure.empty() && FStore)
    return;
  {
    TLockGuard<TLoggerItemList> ItemsGuard(FItems);
    while (FItems.Count() > 0)
      FUnstored.push_back(FItems.Extract());
  }
  if (Failure.empty() && !FUnstored.empty())
    Failure = "no journal store was installed";
  if (!Failure.empty())
    ReportUnstored(Failure);
}

void TLogger::SetJournalStore(std::unique_ptr<TJournalStore> Store) {
  std::lock_guard<std::mutex> Guard(FFlushLock);
  FStore = std::move(Store);
}

TJournalStore *TLogger::Store() {
  return FStore.get();
}

// To the system journal: what the store could not take, when the logger goes. The
// caller holds FFlushLock.
void TLogger::ReportUnstored(const std::string &Reason) {
  WriteSystemJournal(LOG_ERR, Format("%d journal entries could not be stored: %s",
                                     static_cast<int>(FUnstored.size()), Reason.c_str()));
  for (const auto &Item : FUnstored)
    if (!Item->InSystemJournal())
      WriteSystemJournal(Item->MessageType() == ltInformation ? LOG_INFO
                         : Item->MessageType() == ltWarning   ? LOG_WARNING
                                                              : LOG_ERR,
                         Item->MessageText());
}

void TLogger::Add(const std::string &Text, uint8_t MessageType, bool InSystemJournal) {
  // Built before the queue lock is taken, so two threads may enqueue in the opposite order of
  // their time stamps.
  auto Item = std::make_unique<TLogItem>(Text, MessageType, InSystemJournal);
  TLockGuard<TLoggerItemList> Guard(FItems);
  FItems.Enqueue(std::move(Item));
}

// The restart notice follows the first fatal entry only: one restart, one notice.
void TLogger::LogFatal(const std::string &Text) {
  WriteSystemJournal(LOG_CRIT, Text);
  {
    TLockGuard<TLoggerItemList> Guard(FItems);
    FItems.Enqueue(std::make_unique<TLogItem>(Text, ltFatal, true));
    // The exchange returns false to the first caller alone, and the queue lock still held puts the
    // notice directly behind its fatal entry.
    if (!FFatalLogged.exchange(true))
      FItems.Enqueue(std::make_unique<TLogItem>(RestartNotice, ltError));
  }
  TFatalNotifier Notifier;
  {
    // Copied under the lock but called after its release, so that a notifier that calls
    // SetFatalNotifier does not deadlock on this mutex.
    std::lock_guard<std::mutex> Guard(NotifierLock);
    Notifier = FatalNotifier;
  }
  if (Notifier)
    Notifier();
}

int TLogger::PendingCount() {
  TLockGuard<TLoggerItemList> Guard(FItems);
  return FItems.Count() + FUnstoredCount.load();
}

void TLogger::Flush() {
  if (!WriteQueued() || FatalNotifierSet())
    return;
  if (FExitHandler) {
    FExitHandler();
    return;
  }
  // _exit writes out no stdio buffers, so they are flushed by hand.
  std::fflush(stdout);
  std::fflush(stderr);
  // The other threads are still running: skip the static destructors they may use.
  ::_exit(1);
}

bool TLogger::WriteQueued() {
  std::lock_guard<std::mutex> FlushGuard(FFlushLock);
  {
    TLockGuard<TLoggerItemList> Guard(FItems);
    while (FItems.Count() > 0)
      FUnstored.push_back(FItems.Extract());
  }
  // Counts the batch before the store runs, as PendingCount reads this number without waiting for
  // FFlushLock.
  FUnstoredCount.store(static_cast<int>(FUnstored.size()));
  TJournalStore *Journal = Store();
  if (FUnstored.empty() || !Journal)
    return false;
  // Looked up before the call, since Store removes each entry it has stored.
  const bool FatalSeen = std::any_of(FUnstored.begin(), FUnstored.end(), [](const auto &Item) {
    return Item->MessageType() == ltFatal;
  });
  bool Stored;
  try {
    Stored = Journal->Store(FUnstored);
  } catch (...) {
    // Store may have taken part of the batch before it threw.
    FUnstoredCount.store(static_cast<int>(FUnstored.size()));
    throw;
  }
  FUnstoredCount.store(static_cast<int>(FUnstored.size()));
  return Stored && FatalSeen;
}

int TLogger::PruneJournal(TDateTime Now) {
  std::lock_guard<std::mutex> FlushGuard(FFlushLock);
  TJournalStore *Journal = Store();
  return Journal ? Journal->Prune(Now) : 0;
}
