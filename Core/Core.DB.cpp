#include "Core.DB.h"

#include "Common.Types.h"
#include "Core.Config.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

TDatabase *Database = nullptr;

namespace {

// Statements as the lines below, each line ended by CR LF.
std::string Lines(std::initializer_list<const char *> List) {
  std::string Text;
  for (const char *Line : List)
    Text += std::string(Line) + "\r\n";
  return Text;
}

const std::string CreateStatements[] = {
    Lines({"CREATE TABLE IF NOT EXISTS EVENT (", "ID INTEGER PRIMARY KEY NOT NULL,",
           "MESSAGE_TEXT TEXT NOT NULL,", "MESSAGE_TIME TIMESTAMP NOT NULL,",
           "MESSAGE_TYPE INTEGER NOT NULL)"}),
    Lines({"CREATE TABLE IF NOT EXISTS CONFIG (", "PARAM_NAME TEXT NOT NULL PRIMARY KEY,",
           "PARAM_VALUE VARIANT)"}),
    Lines({"CREATE TABLE IF NOT EXISTS SPEED (", "TIMESTAMP DATETIME PRIMARY KEY NOT NULL,",
           "AVG_IN INTEGER NOT NULL, AVG_OUT INTEGER NOT NULL,",
           "MAX_IN INTEGER NOT NULL, MAX_OUT INTEGER NOT NULL)"}),
    Lines({"CREATE TABLE IF NOT EXISTS UPTIME (", "DAY DATE NOT NULL,", "HOUR INTEGER NOT NULL,",
           "BEST_PING INTEGER NOT NULL,", "PING_TOTAL INTEGER NOT NULL,",
           "PING_COUNT INTEGER NOT NULL,", "DIFF_TOTAL INTEGER NOT NULL,",
           "PRIMARY KEY (DAY, HOUR))"}),
    Lines({"CREATE TABLE IF NOT EXISTS DOWNTIME (", "DAY DATE NOT NULL,", "STARTED TIME NOT NULL,",
           "DURATION INTEGER NOT NULL,", "PRIMARY KEY (DAY, STARTED))"}),
};

// Tables added after the first release, created after the first ones' index so that a
// new file and an older one that gains them at its next start have the same schema.
// FAMILY is 4 or 6.
const std::string AddedStatements[] = {
    Lines({"CREATE TABLE IF NOT EXISTS LATENCY (", "DAY DATE NOT NULL,", "HOUR INTEGER NOT NULL,",
           "TARGET TEXT NOT NULL,", "FAMILY INTEGER NOT NULL,", "ANSWERED INTEGER NOT NULL,",
           "LOST INTEGER NOT NULL,", "HISTOGRAM BLOB NOT NULL,",
           "PRIMARY KEY (DAY, HOUR, TARGET)) WITHOUT ROWID"}),
    Lines({"CREATE TABLE IF NOT EXISTS FAMILY_DOWNTIME (", "FAMILY INTEGER NOT NULL,",
           "DAY DATE NOT NULL,", "STARTED TIME NOT NULL,", "DURATION INTEGER NOT NULL,",
           "PRIMARY KEY (FAMILY, DAY, STARTED))"}),
};

// Creates the folder and, when missing, an empty database file readable by its owner
// only, before SQLite opens it. Failures are left to SQLite's open, which reports
// "Unable to open the database file" with its own text.
std::string PrepareFile(const std::string &DataDir) {
  std::string Dir = DataDir.empty() ? AgentConfig.DataDir : DataDir;
  std::error_code Error;
  std::filesystem::create_directories(Dir, Error);
  std::string Path = TDatabase::DatabasePath(Dir);
  TUniqueFd File(::open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  return Path;
}

} // namespace

std::string TDatabase::DatabasePath(const std::string &DataDir) {
  return (std::filesystem::path(DataDir) / FileNameOnly).string();
}

TDatabase::TDatabase(const std::string &DataDir) : TSQLiteDBEx(PrepareFile(DataDir)) {
  InitializeDatabase();
  SetNullEmptyStrings(true);
}

void TDatabase::InitializeDatabase() {
  TLockGuard<TSQLiteDBEx> Guard(*this);
  SetNullEmptyStrings(true);
  SetNullZeroDateTime(true);
  SetBusyTimeout(10000);
  ExecSQL("PRAGMA temp_store = 2");
  ExecSQL("PRAGMA foreign_keys = ON");
  ExecSQL("PRAGMA synchronous = NORMAL");
  for (const std::string &Statement : CreateStatements)
    ExecSQL(Statement);
  ExecSQL("CREATE INDEX IF NOT EXISTS SPEED_DATE_INDEX ON SPEED(date(TIMESTAMP))");
  for (const std::string &Statement : AddedStatements)
    ExecSQL(Statement);
  if (GetVersion() == 0) {
    // One transaction, so that a crash between the two steps cannot leave the column
    // added with version 0, which would fail every later start.
    ExecSQL("BEGIN");
    try {
      ExecSQL("ALTER TABLE UPTIME ADD COLUMN LOST_COUNT INTEGER NOT NULL DEFAULT 0");
      SetVersion(CurrentVersion);
      ExecSQL("COMMIT");
    } catch (...) {
      try {
        ExecSQL("ROLLBACK");
      } catch (const ESQLiteException &) {
        // SQLite already rolled back; the first error is the one to report.
      }
      throw;
    }
  }
}

void RunInTransaction(TSQLiteDB &Db, const std::function<void()> &Body) {
  Db.ExecSQL("BEGIN IMMEDIATE");
  try {
    Body();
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
