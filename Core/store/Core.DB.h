#pragma once

#include "Common.Types.h"
#include "Core.DBFiles.h"
#include "General.SQLiteDB.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The agent's database "Vantor.DB" in the data folder: tables EVENT, CONFIG, SPEED,
// UPTIME and DOWNTIME, created or upgraded on every start (user version 1). It runs
// in WAL mode, so that a reader (the sqlite3 tool, a backup) never blocks the agent's
// writes, and a statement waits Faults::BusyTimeout() for a writer of another program.
class TDatabase : public TSQLiteDBEx {
public:
  // DataDir is created with its missing parents; a new database file is created with
  // mode 0600 because it holds the console password's hash. Empty selects
  // AgentConfig.DataDir (the configuration file's data_dir or --data-dir). The data
  // folder may be reached through a symbolic link; the database, its WAL and its
  // shared-memory file may not be links (see DBFiles::PrepareFiles).
  explicit TDatabase(const std::string &DataDir = std::string());

  static constexpr const char *FileNameOnly = "Vantor.DB";
  static constexpr int CurrentVersion = 1;
  // The path of the database file in DataDir.
  static std::string DatabasePath(const std::string &DataDir);

  // What opening did to the files (a mode tightened), for the agent's journal.
  std::vector<DBFiles::TNote> TakeOpenNotes() { return std::move(FOpenNotes); }
  // Empty while the database file is still the one opened; else what became of it.
  // Needs no lock.
  std::string LostReason() const;

protected:
  void InitializeDatabase() override;

private:
  struct TPrepared {
    std::string Path;
    std::vector<DBFiles::TNote> Notes;
  };
  explicit TDatabase(TPrepared Prepared);

  std::vector<DBFiles::TNote> FOpenNotes;
  DBFiles::TFileIdentity FIdentity;
};

// The agent's database at start: a file that SQLite finds malformed is moved aside
// (DBFiles::MoveAside) with an error in the system journal, and a new one is started;
// then recovery files in the folder are read back. Notes gets what was done, for the
// agent's journal.
std::unique_ptr<TDatabase> OpenAgentDatabase(const std::string &DataDir,
                                             std::vector<DBFiles::TNote> &Notes);

// The agent's one database; created and freed by TMainClass.
extern TDatabase *Database;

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

// Shared by the writers that keep their rows when a write fails (the journal, the
// uptime monitor). It tells the journal once when writes begin to fail and once when
// they work again, and decides when waiting no longer helps.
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

extern TWriteFaults WriteFaults;

// Single rows whose writers do not wait for them (a speed-test result): each is a
// statement run under the Database lock. While the agent's writer runs (DatabaseWriter),
// Add hands the row to it and returns at once. Without one, a row that cannot be
// written now (locked, disk full) waits here, up to MaxWrites, and is written by a
// later Add or by the tick's Retry, in order.
class TPendingWrites {
public:
  using TWrite = std::function<void()>;
  static constexpr size_t MaxWrites = 1000;

  // Adds Write and tries every waiting row, oldest first, in one transaction. Raises
  // (after TWriteFaults) only when waiting does not help.
  void Add(TWrite Write);
  // Tries the waiting rows again.
  void Retry();
  size_t Count();

private:
  std::mutex FLock;
  std::deque<TWrite> FWrites;
};

extern TPendingWrites PendingWrites;
