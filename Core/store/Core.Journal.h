#pragma once

#include "Core.Logger.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

class TDatabase;

// The journal's entries in the table EVENT of a database: what the agent installs in
// its logger (TLogger::SetJournalStore). A fatal entry is stored as an error. A write
// that time heals (locked, disk full) is reported once through the database's
// TWriteFaults and the entries stay with the logger.
class TDatabaseJournal : public TJournalStore {
public:
  explicit TDatabaseJournal(TDatabase &Db);

  bool Store(std::deque<std::unique_ptr<TLogItem>> &Batch) override;
  int Prune(TDateTime Now) override;

private:
  // Stores the entries of Batch in order (one prepared insert), removing each once it
  // is stored.
  void WriteBatch(std::deque<std::unique_ptr<TLogItem>> &Batch);
  // Once, before the first entry of this run is stored: the newest entry so far. The
  // caller holds the database lock.
  void NoteStart();
  // The latest time from which Prune counts the age.
  TDateTime AgeReference(TDateTime Now) const;

  TDatabase &FDb;
  // The last entry stored before this run (ID 0: none) and the latest stamp then; under
  // the database lock.
  bool FStartNoted = false;
  int64_t FStartId = 0;
  TDateTime FStartTime = 0;
  std::chrono::steady_clock::time_point FStartSteady{};
};
