#pragma once

#include "Common.Types.h"
#include "Core.DBFiles.h"
#include "Core.WriteFaults.h"
#include "General.SQLiteDB.h"

#include <memory>
#include <string>
#include <vector>

// The agent's database "Vantor.DB" in the data folder: tables EVENT, CONFIG, SPEED,
// UPTIME and DOWNTIME, and those added later (LATENCY, FAMILY_DOWNTIME, RESPONSIVENESS,
// SPEED_BYTES, PING_SCHEDULE,
// ALERT_FIRED, OUTAGE_VERDICT, HOUR_VERDICT), created or upgraded on every start (user version 1).
// Every table's schema is here, whichever unit reads and writes its rows. It runs in WAL mode, so
// that a reader (the sqlite3 tool, a backup) never blocks the agent's writes, and a statement waits
// Faults::BusyTimeout() for a writer of another program.
class TDatabase : public TSQLiteDBEx {
public:
  // DataDir is created with its missing parents; a new database file is created with
  // mode 0600 because it holds the console password's hash. The data folder may be reached through
  // a symbolic link; the database, its WAL and its shared-memory file may not be links (see
  // DBFiles::PrepareFiles).
  explicit TDatabase(const std::string &DataDir);

  static constexpr const char *FileNameOnly = "Vantor.DB";
  static constexpr int CurrentVersion = 1;
  // The path of the database file in DataDir.
  static std::string DatabasePath(const std::string &DataDir);

  // What opening did to the files (a mode tightened), for the agent's journal.
  std::vector<DBFiles::TNote> TakeOpenNotes() { return std::move(FOpenNotes); }
  // Empty while the database file is still the one opened; else what became of it.
  // Needs no lock.
  std::string LostReason() const;
  // What every writer of this database that keeps its rows when a write fails shares.
  TWriteFaults &WriteFaults() { return FWriteFaults; }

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
  TWriteFaults FWriteFaults;
};

// The agent's database at start: a file that SQLite finds malformed is moved aside
// (DBFiles::MoveAside) with an error in the system journal, and a new one is started;
// then recovery files in the folder are read back. Notes gets what was done, for the
// agent's journal.
std::unique_ptr<TDatabase> OpenAgentDatabase(const std::string &DataDir,
                                             std::vector<DBFiles::TNote> &Notes);
