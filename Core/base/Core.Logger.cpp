#include "Core.Logger.h"

#include "Core.DB.h"
#include "Core.Faults.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sqlite3.h>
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
  return Device == Info.st_dev && Inode == Info.st_ino;
}

} // namespace

void WriteSystemJournal(int Priority, const std::string &Text) {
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
  try {
    Flush();
  } catch (const std::exception &E) {
    std::lock_guard<std::mutex> Guard(FFlushLock);
    TLockGuard<TLoggerItemList> ItemsGuard(FItems);
    while (FItems.Count() > 0)
      FUnstored.push_back(FItems.Extract());
    WriteSystemJournal(LOG_ERR, Format("%d journal entries could not be stored: %s",
                                       static_cast<int>(FUnstored.size()), E.what()));
    for (const auto &Item : FUnstored)
      if (!Item->InSystemJournal())
        WriteSystemJournal(Item->MessageType() == ltInformation ? LOG_INFO
                           : Item->MessageType() == ltWarning   ? LOG_WARNING
                                                                : LOG_ERR,
                           Item->MessageText());
  }
}

void TLogger::Add(const std::string &Text, uint8_t MessageType, bool InSystemJournal) {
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
    if (!FFatalLogged.exchange(true))
      FItems.Enqueue(std::make_unique<TLogItem>(RestartNotice, ltError));
  }
  TFatalNotifier Notifier;
  {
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
  FUnstoredCount.store(static_cast<int>(FUnstored.size()));
  if (FUnstored.empty())
    return false;
  bool FatalSeen = false;
  try {
    FatalSeen = WriteBatch(FUnstored);
  } catch (const ESQLiteException &E) {
    FUnstoredCount.store(static_cast<int>(FUnstored.size()));
    // Returns when waiting helps: the entries stay for the next flush.
    WriteFaults.Failed(E);
    return false;
  }
  FUnstoredCount.store(0);
  WriteFaults.Succeeded();
  return FatalSeen;
}

// Stores the entries of Batch in order, removing each once it is stored.
bool TLogger::WriteBatch(std::deque<std::unique_ptr<TLogItem>> &Batch) {
  assert(Database && "Core.Logger: flush without a database");
  bool FatalSeen = false;
  TLockGuard<TSQLiteDBEx> DatabaseGuard(*Database);
  NoteStart();
  TSQLiteQuery Query(
      *Database, "INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE) VALUES (?, ?, ?)");
  while (!Batch.empty()) {
    const TLogItem &Item = *Batch.front();
    const bool Fatal = Item.MessageType() == ltFatal;
    if (Faults::FireOnce("flush-fail"))
      throw ESQLiteException("The database disk image is malformed: flush failure injected "
                             "by a test",
                             SQLITE_CORRUPT);
    Database->SetParamAsString(1, Item.MessageText());
    Database->SetParamAsDateTime(2, Item.MessageTime());
    Database->SetParamAsInt(3, Fatal ? int{ltError} : int{Item.MessageType()});
    Database->Exec();
    FatalSeen = FatalSeen || Fatal;
    Batch.pop_front();
  }
  Query.Free();
  return FatalSeen;
}

void TLogger::NoteStart() {
  if (FStartNoted)
    return;
  // The latest stamp, not the last entry's: a run that ended before its board learnt the
  // time stamped its last entries in 1970.
  TSQLiteQuery Query(*Database, "SELECT MAX(ID), MAX(MESSAGE_TIME) FROM EVENT");
  if (Database->Next() && !Database->GetFieldIsNull(0)) {
    FStartId = Database->GetFieldAsInt64(0);
    FStartTime = Database->GetFieldAsDateTime(1);
  }
  Query.Free();
  FStartSteady = std::chrono::steady_clock::now();
  FStartNoted = true;
}

TDateTime TLogger::AgeReference(TDateTime Now) const {
  if (FStartId == 0)
    return Now;
  const std::chrono::duration<double, std::ratio<86400>> Since =
      std::chrono::steady_clock::now() - FStartSteady;
  return std::min(Now, FStartTime + Since.count());
}

int TLogger::PruneJournal(TDateTime Now) {
  assert(Database && "Core.Logger: prune without a database");
  TLockGuard<TSQLiteDBEx> DatabaseGuard(*Database);
  NoteStart();
  TSQLiteQuery Query(*Database,
                     "DELETE FROM EVENT WHERE (MESSAGE_TIME < :OLDEST AND ID <= :START_ID) OR "
                     "ID <= (SELECT ID FROM EVENT ORDER BY ID DESC LIMIT 1 OFFSET :MAX_ROWS)");
  Database->SetParamByNameAsDateTime("OLDEST", AgeReference(Now) - JournalDays);
  Database->SetParamByNameAsInt64("START_ID", FStartId);
  Database->SetParamByNameAsInt("MAX_ROWS", MaxJournalRows);
  Database->Exec();
  const int Deleted = Database->RowsAffected();
  Query.Free();
  return Deleted;
}
