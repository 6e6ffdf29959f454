/*
 * Runs database writes in a transaction and decides what a failed one means for rows still in
 * memory. Writers report each outcome through Failed or Succeeded on a shared TWriteFaults, which
 * announces the start and end of a run of failures once each and raises when waiting is no longer
 * worthwhile. Its state is guarded by FLock, so several writer threads may use it.
 */
#include "Core.WriteFaults.h"

#include "Common.Types.h"
#include "Core.Faults.h"
#include "Core.Logger.h"
#include "General.SQLiteDB.h"

#include <sqlite3.h>
#include <syslog.h>

#include <chrono>
#include <stdexcept>

void RunInTransaction(TSQLiteDB &Db, const std::function<void()> &Body) {
  // IMMEDIATE takes the write lock up front, so another program's lock shows before Body has done
  // any work. It stands outside the try because a failed BEGIN leaves nothing to roll back.
  Db.ExecSQL("BEGIN IMMEDIATE");
  try {
    Body();
    // Inside the try, because a COMMIT that fails can leave the transaction open.
    Db.ExecSQL("COMMIT");
  } catch (...) {
    try {
      Db.ExecSQL("ROLLBACK");
    } catch (const ESQLiteException &) {
      // SQLite has rolled back already; the first error is the one that counts.
    }
    throw;
  }
}

TWriteFault ClassifyWriteFault(const ESQLiteException &E) {
  switch (E.Code()) {
  case SQLITE_BUSY:
  case SQLITE_LOCKED:
    return TWriteFault::wfLocked;
  case SQLITE_FULL:
  case SQLITE_READONLY:
  case SQLITE_IOERR:
  case SQLITE_CANTOPEN:
  case SQLITE_PERM:
    return TWriteFault::wfUnwritable;
  default:
    return TWriteFault::wfFatal;
  }
}

namespace {

// The steady clock keeps the lock budget unaffected by changes to the system time.
int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

void TWriteFaults::Failed(const ESQLiteException &E) {
  const TWriteFault Fault = ClassifyWriteFault(E);
  if (Fault == TWriteFault::wfFatal)
    throw E;
  std::string Text;
  {
    std::lock_guard<std::mutex> Guard(FLock);
    if (Fault == TWriteFault::wfLocked) {
      const int64_t Now = SteadyMs();
      // The time runs from the first locked failure in a row, not from the latest. With a budget
      // of 60000 ms and a first failure at 1000, one at 61000 still waits and one at 61001 raises.
      if (FLockedSinceMs < 0)
        FLockedSinceMs = Now;
      const int64_t Budget = Faults::LockBudget().count();
      if (Now - FLockedSinceMs > Budget)
        throw std::runtime_error(Format("The database has been locked by another program for "
                                        "more than %lld s: %s",
                                        static_cast<long long>(Budget / 1000), E.what()));
    } else {
      // A failure of another kind ends the run of locked ones, so the next lock gets the full
      // budget.
      FLockedSinceMs = -1;
    }
    // One report covers the whole run of failures, even when its cause changes, until Succeeded
    // resets the flag.
    if (FReported)
      return;
    FReported = true;
    Text = Fault == TWriteFault::wfLocked
               ? Format("The database is locked by another program (%s); measurements and "
                        "journal entries wait in memory and are written when it is free",
                        E.what())
               : Format("Cannot write to the database (%s); measurements and journal entries "
                        "are kept in memory and written when it can be written again",
                        E.what());
  }
  // Called after FLock is released: logging may lead to a database write that reports back here,
  // and the mutex is not recursive.
  Report(Text, LOG_WARNING);
}

void TWriteFaults::Succeeded() {
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FLockedSinceMs = -1;
    // Ordinary successes end here silently; only the first one after a reported failure is
    // announced.
    if (!FReported)
      return;
    FReported = false;
  }
  Report("The database can be written again; what was kept in memory has been stored", LOG_INFO);
}

bool TWriteFaults::Failing() {
  std::lock_guard<std::mutex> Guard(FLock);
  return FReported;
}

// To the system journal at once (the database may stay unwritable) and to the
// agent's journal, which stores it when it can.
void TWriteFaults::Report(const std::string &Text, int Priority) {
  WriteSystemJournal(Priority, Text);
  if (!Logger)
    return;
  Logger->Add(Text, Priority == LOG_INFO ? ltInformation : ltWarning, true);
}
