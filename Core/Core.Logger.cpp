/*
 * Queues journal entries in memory and later writes them to EVENT as a batch. Add takes just the
 * queue lock; WriteQueued takes the queue lock, then the Database lock, and keeps both for the
 * whole batch, so an Add meanwhile waits. Flush acts on a stored fatal entry after both locks are
 * released.
 */
#include "Core.Logger.h"

#include "Core.DB.h"

#include <cstdio>
#include <unistd.h>

TLogger *Logger = nullptr;

TLogItem::TLogItem(std::string Text, uint8_t MessageType)
    : TCommonLogItem(std::move(Text), Now(), MessageType) {}

TLogger::~TLogger() {
  try {
    Flush();
  } catch (const std::exception &E) {
    std::fprintf(stderr, "Journal entries lost at shutdown: %s\n", E.what());
  }
}

void TLogger::Add(const std::string &Text, uint8_t MessageType) {
  // Built before locking, so the time stamp does not include a wait for a running flush.
  auto Item = std::make_unique<TLogItem>(Text, MessageType);
  TLockGuard<TLoggerItemList> Guard(FItems);
  FItems.Enqueue(std::move(Item));
}

int TLogger::PendingCount() {
  TLockGuard<TLoggerItemList> Guard(FItems);
  return FItems.Count();
}

void TLogger::Flush() {
  if (!WriteQueued())
    return;
  if (FExitHandler) {
    FExitHandler();
    return;
  }
  // _exit does not flush stdio buffers, so buffered output would be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  // The other threads are still running: skip the static destructors they may use.
  ::_exit(1);
}

// Returns true when a fatal entry was stored.
bool TLogger::WriteQueued() {
  bool FatalSeen = false;
  TLockGuard<TLoggerItemList> Guard(FItems);
  // With nothing queued, Database may still be null.
  if (FItems.Count() == 0)
    return false;
  assert(Database && "Core.Logger: flush without a database");
  TLockGuard<TSQLiteDBEx> DatabaseGuard(*Database);
  TSQLiteQuery Query(
      *Database, "INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE) VALUES (?, ?, ?)");
  while (FItems.Count() > 0) {
    std::unique_ptr<TLogItem> Item = FItems.Extract();
    bool FirstFatal = false;
    if (Item->MessageType() == ltFatal) {
      // One notice per batch: info, fatal, fatal gives four rows, the notice third.
      FirstFatal = !FatalSeen;
      FatalSeen = true;
      Item->SetMessageType(ltError);
    }
    Database->SetParamAsString(1, Item->MessageText());
    Database->SetParamAsDateTime(2, Item->MessageTime());
    Database->SetParamAsInt(3, Item->MessageType());
    Database->Exec();
    if (FirstFatal) {
      Database->SetParamAsString(1, RestartNotice);
      Database->SetParamAsDateTime(2, Now());
      Database->SetParamAsInt(3, ltError);
      Database->Exec();
    }
  }
  Query.Free();
  return FatalSeen;
}
