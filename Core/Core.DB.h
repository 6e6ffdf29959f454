#pragma once

#include "Common.Types.h"
#include "General.SQLiteDB.h"

#include <functional>
#include <string>

// The agent's database "Vantor.DB" in the data folder: tables EVENT, CONFIG, SPEED,
// UPTIME and DOWNTIME, created or upgraded on every start (user version 1).
class TDatabase : public TSQLiteDBEx {
public:
  // DataDir is created with its missing parents; a new database file is created with
  // mode 0600 because it holds the console password's hash. Empty selects
  // AgentConfig.DataDir (the configuration file's data_dir or --data-dir).
  explicit TDatabase(const std::string &DataDir = std::string());

  static constexpr const char *FileNameOnly = "Vantor.DB";
  static constexpr int CurrentVersion = 1;
  // The path of the database file in DataDir.
  static std::string DatabasePath(const std::string &DataDir);

protected:
  void InitializeDatabase() override;
};

// The agent's one database; created and freed by TMainClass.
extern TDatabase *Database;

// Runs Body between "BEGIN IMMEDIATE" and "COMMIT" on Db, rolling back when it raises
// (the first error is the one rethrown). The caller holds the lock of Db.
void RunInTransaction(TSQLiteDB &Db, const std::function<void()> &Body);
