#include "Core.DB.h"

#include "Common.Types.h"
#include "Core.Faults.h"
#include "Core.Logger.h"

#include <sqlite3.h>
#include <syslog.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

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
    // The round trips of each speed test, keyed by the time of its SPEED row
    // (Core.ResponsivenessDB reads and writes them).
    "CREATE TABLE IF NOT EXISTS RESPONSIVENESS (\r\n"
    "TIMESTAMP DATETIME PRIMARY KEY NOT NULL,\r\n"
    "IDLE_PING REAL,\r\n"
    "DOWN_P50 REAL, DOWN_P90 REAL, UP_P50 REAL, UP_P90 REAL,\r\n"
    "DOWN_TCP_P50 REAL, DOWN_TCP_P90 REAL, UP_TCP_P50 REAL, UP_TCP_P90 REAL,\r\n"
    "RPM INTEGER NOT NULL, SAMPLES INTEGER NOT NULL)",
    // The bytes each speed test moved (Core.DataBudget).
    "CREATE TABLE IF NOT EXISTS SPEED_BYTES (\r\n"
    "TIMESTAMP DATETIME PRIMARY KEY NOT NULL,\r\n"
    "BYTES_IN INTEGER NOT NULL, BYTES_OUT INTEGER NOT NULL)",
    // Starts of pinging and changes of its interval (Core.PingSchedule).
    "CREATE TABLE IF NOT EXISTS PING_SCHEDULE (\r\n"
    "TIMESTAMP DATETIME PRIMARY KEY NOT NULL,\r\n"
    "PING_INTERVAL INTEGER NOT NULL, STARTED INTEGER NOT NULL)",
    // The last firing of each alert, by GUID text (Core.AlertHistory).
    "CREATE TABLE IF NOT EXISTS ALERT_FIRED (\r\n"
    "GUID TEXT PRIMARY KEY NOT NULL,\r\n"
    "FIRED_TIME TIMESTAMP NOT NULL,\r\n"
    "ACTIONS TEXT NOT NULL)",
    // Where each outage was and where each hour's lost cycles were (Core.Verdicts).
    "CREATE TABLE IF NOT EXISTS OUTAGE_VERDICT (\r\n"
    "DAY DATE NOT NULL, STARTED TIME NOT NULL, KIND TEXT NOT NULL,\r\n"
    "DURATION INTEGER NOT NULL, VERDICT TEXT NOT NULL,\r\n"
    "HOME INTEGER NOT NULL, PROVIDER INTEGER NOT NULL, BEYOND INTEGER NOT NULL,\r\n"
    "UNKNOWN INTEGER NOT NULL, REASON TEXT,\r\n"
    "PRIMARY KEY (DAY, STARTED, KIND))",
    "CREATE TABLE IF NOT EXISTS HOUR_VERDICT (\r\n"
    "DAY DATE NOT NULL, HOUR INTEGER NOT NULL,\r\n"
    "HOME INTEGER NOT NULL, PROVIDER INTEGER NOT NULL, BEYOND INTEGER NOT NULL,\r\n"
    "UNKNOWN INTEGER NOT NULL,\r\n"
    "PRIMARY KEY (DAY, HOUR))",
    // The echoes to the home router and the provider's first hop per hour
    // (Core.LayerLatency); HISTOGRAM as in LATENCY.
    Lines({"CREATE TABLE IF NOT EXISTS LAYER_LATENCY (", "DAY DATE NOT NULL,",
           "HOUR INTEGER NOT NULL,", "LAYER TEXT NOT NULL,", "FAMILY INTEGER NOT NULL,",
           "ADDRESS TEXT NOT NULL,", "ANSWERED INTEGER NOT NULL,", "LOST INTEGER NOT NULL,",
           "HISTOGRAM BLOB NOT NULL,",
           "PRIMARY KEY (DAY, HOUR, LAYER, FAMILY, ADDRESS)) WITHOUT ROWID"}),
    // The DNS probe's queries per day, hour and resolver (Core.DnsRecord).
    Lines({"CREATE TABLE IF NOT EXISTS DNS_PROBE (", "DAY DATE NOT NULL,", "HOUR INTEGER NOT NULL,",
           "RESOLVER TEXT NOT NULL,", "ANSWERED INTEGER NOT NULL,", "FAILED INTEGER NOT NULL,",
           "HISTOGRAM BLOB NOT NULL,", "PRIMARY KEY (DAY, HOUR, RESOLVER)) WITHOUT ROWID"}),
};

// The database file in the real location of DataDir; DataDir as it is when it does
// not exist.
std::string RealDatabasePath(const std::string &DataDir) {
  std::error_code Error;
  const std::filesystem::path Real = std::filesystem::canonical(DataDir, Error);
  return TDatabase::DatabasePath(Error ? DataDir : Real.string());
}

// Creates the folder and readies the database file before SQLite opens it. The path
// goes through the folder's real location, so that SQLite's refusal of links applies
// to the files in the folder only.
std::string PrepareFile(const std::string &DataDir, std::vector<DBFiles::TNote> &Notes) {
  std::error_code Error;
  std::filesystem::create_directories(DataDir, Error);
  std::string Path = RealDatabasePath(DataDir);
  DBFiles::PrepareFiles(Path, Notes);
  return Path;
}

} // namespace

std::string TDatabase::DatabasePath(const std::string &DataDir) {
  return (std::filesystem::path(DataDir) / FileNameOnly).string();
}

TDatabase::TDatabase(const std::string &DataDir)
    : TDatabase([&DataDir] {
        TPrepared Prepared;
        Prepared.Path = PrepareFile(DataDir, Prepared.Notes);
        return Prepared;
      }()) {}

TDatabase::TDatabase(TPrepared Prepared)
    : TSQLiteDBEx(Prepared.Path, false), FOpenNotes(std::move(Prepared.Notes)) {
  InitializeDatabase();
  SetNullEmptyStrings(true);
  FIdentity = DBFiles::IdentityOf(FileName());
}

std::string TDatabase::LostReason() const {
  return DBFiles::LostReason(FileName(), FIdentity);
}

std::unique_ptr<TDatabase> OpenAgentDatabase(const std::string &DataDir,
                                             std::vector<DBFiles::TNote> &Notes) {
  std::unique_ptr<TDatabase> Db;
  try {
    Db = std::make_unique<TDatabase>(DataDir);
  } catch (const ESQLiteException &E) {
    if (!DBFiles::IsMalformed(E))
      throw;
    // A restart would meet the same file: keep it for a look, and start anew.
    const std::string Path = RealDatabasePath(DataDir);
    const std::string Moved = DBFiles::MoveAside(Path, Now());
    const std::string Text =
        Format("The database %s cannot be read (%s); it was moved to %s and a new one started",
               Path.c_str(), E.what(), Moved.c_str());
    WriteSystemJournal(LOG_ERR, Text);
    Notes.push_back({LOG_ERR, Text});
    Db = std::make_unique<TDatabase>(DataDir);
  }
  for (DBFiles::TNote &Note : Db->TakeOpenNotes())
    Notes.push_back(std::move(Note));
  TLockGuard<TSQLiteDBEx> Guard(*Db);
  DBFiles::ReadBackRecovery(*Db, std::filesystem::path(Db->FileName()).parent_path().string(),
                            Notes);
  return Db;
}

void TDatabase::InitializeDatabase() {
  TLockGuard<TSQLiteDBEx> Guard(*this);
  SetNullEmptyStrings(true);
  SetNullZeroDateTime(true);
  SetBusyTimeout(static_cast<int>(Faults::BusyTimeout().count()));
  // Readers of other programs must never block the agent's writes.
  ExecSQL("PRAGMA journal_mode = WAL");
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
