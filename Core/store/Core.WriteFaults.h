#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class ESQLiteException;
class TSQLiteDB;

// Runs Body between "BEGIN IMMEDIATE" and "COMMIT" on Db, rolling back when it raises
// (the first error is the one rethrown). The caller holds the lock of Db.
void RunInTransaction(TSQLiteDB &Db, const std::function<void()> &Body);

// What a failed write means for the rows it carried.
enum class TWriteFault {
  wfLocked,     // another program holds the lock: wait and retry
  wfUnwritable, // disk full, file or folder read-only, I/O error: keep the rows in memory
  wfFatal       // anything else: the agent cannot go on
};
TWriteFault ClassifyWriteFault(const ESQLiteException &E);

// Shared by the writers of one database that keep their rows when a write fails (the
// journal, the database writer, the pending results). It tells the journal once when
// writes begin to fail and once when they work again, and decides when waiting no
// longer helps.
class TWriteFaults {
public:
  // After a failed write whose rows stay pending. Returns when waiting helps; rethrows
  // the failure when it is not one that time heals, and throws std::runtime_error when
  // another program has held the lock for longer than Faults::LockBudget().
  void Failed(const ESQLiteException &E);
  // After a write that worked.
  void Succeeded();
  bool Failing();

private:
  void Report(const std::string &Text, int Priority);

  std::mutex FLock;
  int64_t FLockedSinceMs = -1;
  bool FReported = false;
};
