#include "Core.DB.h"
#include "Core.PendingWrites.h"
#include "Core.Writer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>

namespace {

// Test builds wait 150 ms, not 3 s, for a database locked by another connection.
const bool ShortBudgetsPendingWrites = ShortBudgetsForTestsOf(__FILE__);

std::string PendingWritesSqlite3(const std::string &Path, const std::string &Command) {
  std::string Output;
  EXPECT_EQ(RunProgram({"sqlite3", Path, Command}, &Output), 0) << Output;
  return Output;
}

// A CONFIG row "row.<Value>" written into Db.
TPendingWrites::TWrite InsertPendingRow(TDatabase &Db, int Value) {
  return [&Db, Value] {
    TSQLiteQuery Query(Db, "INSERT INTO CONFIG VALUES (?, ?)");
    Db.SetParamAsString(1, "row." + std::to_string(Value));
    Db.SetParamAsInt(2, Value);
    Db.Exec();
    Query.Free();
  };
}

} // namespace

TEST(PendingWrites, RowsThatFindTheDatabaseLockedWaitAndAreWrittenInOrder) {
  TTempDir Dir;
  TDatabase Db(Dir.Path());
  TPendingWrites Writes(Db);
  const std::string Path = Dir.File("Vantor.DB");
  sqlite3 *Other = nullptr;
  ASSERT_EQ(sqlite3_open(Path.c_str(), &Other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(Other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  Writes.Add(InsertPendingRow(Db, 1));
  Writes.Add(InsertPendingRow(Db, 2));
  EXPECT_EQ(Writes.Count(), 2u);
  EXPECT_TRUE(Db.WriteFaults().Failing());
  // A reader of the WAL database is never in the way.
  EXPECT_EQ(PendingWritesSqlite3(Path, "PRAGMA journal_mode"), "wal\n");
  sqlite3_exec(Other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(Other);
  Writes.Retry();
  EXPECT_EQ(Writes.Count(), 0u);
  EXPECT_FALSE(Db.WriteFaults().Failing());
  EXPECT_EQ(PendingWritesSqlite3(Path, "SELECT PARAM_VALUE FROM CONFIG ORDER BY rowid"), "1\n2\n");

  // A failure that waiting does not heal raises, and the row stays.
  EXPECT_THROW(Writes.Add(InsertPendingRow(Db, 1)), ESQLiteException);
  EXPECT_EQ(Writes.Count(), 1u);
}

TEST(PendingWrites, RowsGoThroughTheWriterWhileThereIsOneAndWaitWithoutADatabase) {
  TTempDir Dir;
  TDatabase Db(Dir.Path());
  TDatabaseWriter *Current = nullptr;
  TDatabase *Target = nullptr;
  TPendingWrites Writes([&] { return Target; }, [&] { return Current; });
  Writes.Add(InsertPendingRow(Db, 1)); // no database yet: it waits
  EXPECT_EQ(Writes.Count(), 1u);
  Target = &Db;
  {
    TDatabaseWriter Writer(Db);
    Current = &Writer;
    Writes.Add(InsertPendingRow(Db, 2));
    EXPECT_EQ(Writes.Count(), 1u); // handed to the writer, not kept here
    // A hang guard: the writer tries what it was handed at once.
    ASSERT_TRUE(Writer.WaitTried(std::chrono::seconds(5)));
    Current = nullptr;
  }
  EXPECT_EQ(PendingWritesSqlite3(Dir.File("Vantor.DB"), "SELECT PARAM_VALUE FROM CONFIG"), "2\n");
  Writes.Retry();
  EXPECT_EQ(Writes.Count(), 0u);
  EXPECT_EQ(
      PendingWritesSqlite3(Dir.File("Vantor.DB"), "SELECT PARAM_VALUE FROM CONFIG ORDER BY rowid"),
      "2\n1\n");
}
