/*
 * Opens TDatabase on files in a temporary folder and checks what it makes of them: a complete
 * schema, tables or a column added to an older file, or an error. Most tests prepare the file, let
 * a TDatabase open and close it in a scope of its own, and then read the result with the sqlite3
 * program, so they see what reached the disk. The last test queries through the object instead,
 * under its lock.
 */
#include "Core.DB.h"
#include "Core.Types.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>

namespace {

// Test builds wait 150 ms, not 3 s, for a database locked by another connection.
const bool ShortBudgetsDB = ShortBudgetsForTestsOf(__FILE__);

// A failed command is recorded and the test goes on. Each row comes back as one line with '|'
// between its columns, the form the expected strings use.
std::string Sqlite3(const std::string &Path, const std::string &Command) {
  std::string Output;
  EXPECT_EQ(RunProgram({"sqlite3", Path, Command}, &Output), 0) << Output;
  return Output;
}

// The five tables in their first form, as an older agent left them.
void CreateVersion0(const std::string &Path) {
  // UPTIME has no LOST_COUNT here, and user_version is not set, so it keeps SQLite's default of 0.
  Sqlite3(Path,
          "CREATE TABLE EVENT (ID INTEGER PRIMARY KEY NOT NULL, MESSAGE_TEXT TEXT NOT NULL,"
          " MESSAGE_TIME TIMESTAMP NOT NULL, MESSAGE_TYPE INTEGER NOT NULL);"
          "CREATE TABLE CONFIG (PARAM_NAME TEXT NOT NULL PRIMARY KEY, PARAM_VALUE VARIANT);"
          "CREATE TABLE SPEED (TIMESTAMP DATETIME PRIMARY KEY NOT NULL, AVG_IN INTEGER NOT "
          "NULL, AVG_OUT INTEGER NOT NULL, MAX_IN INTEGER NOT NULL, MAX_OUT INTEGER NOT NULL);"
          "CREATE TABLE UPTIME (DAY DATE NOT NULL, HOUR INTEGER NOT NULL, BEST_PING INTEGER "
          "NOT NULL, PING_TOTAL INTEGER NOT NULL, PING_COUNT INTEGER NOT NULL, DIFF_TOTAL "
          "INTEGER NOT NULL, PRIMARY KEY (DAY, HOUR));"
          "CREATE TABLE DOWNTIME (DAY DATE NOT NULL, STARTED TIME NOT NULL, DURATION INTEGER "
          "NOT NULL, PRIMARY KEY (DAY, STARTED));"
          "INSERT INTO UPTIME VALUES ('2024-03-07', 9, 12, 100, 5, 7);"
          "INSERT INTO UPTIME VALUES ('2024-03-07', 10, 11, 90, 4, 3);");
}

} // namespace

// Neither level of Quillon/Vantor exists yet, so the constructor has to create both.
TEST(Database, NewFileGetsTheSchemaVersion1AndMode0600) {
  TTempDir Dir;
  std::string Folder = Dir.File("Quillon/Vantor");
  { TDatabase Db(Folder); }
  std::string Path = Folder + "/Vantor.DB";
  struct stat Info;
  ASSERT_EQ(::stat(Path.c_str(), &Info), 0);
  EXPECT_EQ(Info.st_mode & 0777, 0600u);
  EXPECT_EQ(Sqlite3(Path, ".schema"), ExpectedDatabaseSchema());
  EXPECT_EQ(Sqlite3(Path, "PRAGMA user_version"), "1\n");

  // A second start changes nothing.
  { TDatabase Again(Folder); }
  EXPECT_EQ(Sqlite3(Path, ".schema"), ExpectedDatabaseSchema());
  EXPECT_EQ(Sqlite3(Path, "PRAGMA user_version"), "1\n");
}

// user_version is already 1 when the file is opened again, so the version cannot show that tables
// are missing; they have to be added at version 1 too.
TEST(Database, FileOfAnAgentWithoutLatencyTablesGainsThemInPlace) {
  TTempDir Dir;
  { TDatabase Db(Dir.Path()); }
  const std::string Path = Dir.File("Vantor.DB");
  // The tables added later come back in the order a new file has them.
  Sqlite3(Path, "DROP TABLE LATENCY; DROP TABLE FAMILY_DOWNTIME; DROP TABLE RESPONSIVENESS;"
                "DROP TABLE SPEED_BYTES; DROP TABLE PING_SCHEDULE;"
                "DROP TABLE ALERT_FIRED; DROP TABLE OUTAGE_VERDICT; DROP TABLE HOUR_VERDICT;"
                "DROP TABLE LAYER_LATENCY;"
                "DROP TABLE DNS_PROBE;"
                "INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL) "
                "VALUES ('2024-03-07', 9, 12, 100, 5, 7);"
                "INSERT INTO DOWNTIME VALUES ('2024-03-07', '09:10:00', 30)");
  { TDatabase Db(Dir.Path()); }
  EXPECT_EQ(Sqlite3(Path, ".schema"), ExpectedDatabaseSchema());
  // The INSERT named six columns; the seventh value, 0, is the default of LOST_COUNT.
  EXPECT_EQ(Sqlite3(Path, "SELECT * FROM UPTIME; SELECT * FROM DOWNTIME; PRAGMA user_version"),
            "2024-03-07|9|12|100|5|7|0\n2024-03-07|09:10:00|30\n1\n");
}

TEST(Database, Version0FileGainsLostCountOnEveryRow) {
  TTempDir Dir;
  CreateVersion0(Dir.File("Vantor.DB"));
  { TDatabase Db(Dir.Path()); }
  EXPECT_EQ(Sqlite3(Dir.File("Vantor.DB"), "SELECT HOUR, LOST_COUNT FROM UPTIME ORDER BY HOUR;"
                                           "PRAGMA user_version"),
            "9|0\n10|0\n1\n");
}

// At version 0 the upgrade adds LOST_COUNT, and SQLite refuses a second column of that name. The
// version must stay 0, or the next start would take the failed upgrade as done.
TEST(Database, Version0FileThatHasLostCountFailsAndStaysUnchanged) {
  TTempDir Dir;
  CreateVersion0(Dir.File("Vantor.DB"));
  Sqlite3(Dir.File("Vantor.DB"), "ALTER TABLE UPTIME ADD COLUMN LOST_COUNT INTEGER");
  EXPECT_EQ(ErrorOf([&] { TDatabase Db(Dir.Path()); }),
            "SQL error or missing database: duplicate column name: LOST_COUNT");
  EXPECT_EQ(Sqlite3(Dir.File("Vantor.DB"), "PRAGMA user_version"), "0\n");
}

TEST(Database, OlderFileGainsTheResponsivenessTableAndKeepsItsRows) {
  TTempDir Dir;
  std::string Path = Dir.File("Vantor.DB");
  CreateVersion0(Path);
  // The added column and the version number bring the file to version 1 by hand, so only the later
  // tables are missing.
  Sqlite3(Path, "INSERT INTO SPEED VALUES ('2024-03-07 09:30:00', 1, 2, 3, 4);"
                "ALTER TABLE UPTIME ADD COLUMN LOST_COUNT INTEGER NOT NULL DEFAULT 0;"
                "PRAGMA user_version = 1");
  const std::string Before = Sqlite3(Path, ".dump");
  { TDatabase Db(Dir.Path()); }
  // Everything that was there is there byte for byte; only the new table follows.
  const std::string After = Sqlite3(Path, ".dump");
  // A dump ends with COMMIT; and new tables are written just before it, so the comparison has to
  // stop there.
  const std::string Kept = Before.substr(0, Before.rfind("COMMIT;"));
  EXPECT_EQ(After.substr(0, Kept.size()), Kept);
  EXPECT_NE(After.find("CREATE TABLE RESPONSIVENESS"), std::string::npos);
  EXPECT_EQ(Sqlite3(Path, "SELECT COUNT(*) FROM RESPONSIVENESS"), "0\n");
  EXPECT_EQ(Sqlite3(Path, "SELECT COUNT(*) FROM SPEED_BYTES"), "0\n");
}

// A regular file stands where a parent folder is needed. This fails for root as well, which a
// folder without write permission would not.
TEST(Database, FolderThatCannotBeCreatedFailsToOpen) {
  TTempDir Dir;
  std::string File = Dir.WriteFile("plain-file", "x");
  EXPECT_EQ(ErrorOf([&] { TDatabase Db(File + "/sub"); }),
            "Unable to open the database file: unable to open database file");
}

TEST(Database, SpeedRowsAreFoundByDateThroughTheIndexAndUptimeKeysAreUnique) {
  TTempDir Dir;
  TDatabase Db(Dir.Path());
  TLockGuard<TSQLiteDBEx> Lock(Db);
  // date() cuts off the time, so midnight of the 8th counts and 23:59:59 of the 6th does not: two
  // rows. The plain TIMESTAMP would give one, since '2024-03-08 00:00:00' sorts after
  // '2024-03-08'.
  Db.ExecSQL("INSERT INTO SPEED VALUES ('2024-03-06 23:59:59', 1, 1, 1, 1);"
             "INSERT INTO SPEED VALUES ('2024-03-07 08:00:00', 2, 2, 2, 2);"
             "INSERT INTO SPEED VALUES ('2024-03-08 00:00:00', 3, 3, 3, 3)");
  Db.FetchTable("SELECT COUNT(*) FROM SPEED WHERE date(TIMESTAMP) BETWEEN '2024-03-07' AND "
                "'2024-03-08'");
  EXPECT_EQ(Db.GetResultSet(1), "2");
  Db.FetchTable("EXPLAIN QUERY PLAN SELECT * FROM SPEED WHERE date(TIMESTAMP) BETWEEN "
                "'2024-03-07' AND '2024-03-08'");
  // The column names come before the rows, so this index is the last column of the first row, the
  // text of the plan: with four columns, 4 * 2 - 1 = 7.
  EXPECT_NE(Db.GetResultSet(Db.ResultColumns() * 2 - 1).find("SPEED_DATE_INDEX"),
            std::string::npos);
  Db.ExecSQL("INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, DIFF_TOTAL) "
             "VALUES ('2024-03-07', 9, 1, 1, 1, 0)");
  EXPECT_EQ(ErrorOf([&] {
              Db.ExecSQL("INSERT INTO UPTIME (DAY, HOUR, BEST_PING, PING_TOTAL, PING_COUNT, "
                         "DIFF_TOTAL) VALUES ('2024-03-07', 9, 2, 2, 2, 0)");
            }),
            "Abort due to constraint violation: UNIQUE constraint failed: UPTIME.DAY, UPTIME.HOUR");
}
