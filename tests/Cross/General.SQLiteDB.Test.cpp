/*
 * These tests drive an SQLite wrapper against database files in temporary directories and check
 * the values, messages and counts that come back. A fixture gives its tests a fresh database with
 * one table T, and they take the lock, open a statement, bind parameters, execute or step, and
 * read fields. Failures arrive as exceptions whose text is compared in full, while misuse of the
 * interface ends in an assertion. The date and time text functions are tested without a database,
 * and symbolic links through a class that creates no table.
 */
#include "Common.Types.h"
#include "General.SQLiteDB.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

namespace {

class TTestDB : public TSQLiteDBEx {
public:
  // The call stands in this constructor's body because the object is already a TTestDB there; a
  // virtual call from a base constructor would not reach this override.
  explicit TTestDB(const std::string &FileName) : TSQLiteDBEx(FileName) { InitializeDatabase(); }

protected:
  void InitializeDatabase() override {
    // ExecSQL throws unless the calling thread holds the lock, so even table creation during
    // construction has to take it.
    Lock();
    ExecSQL("CREATE TABLE T (K INTEGER PRIMARY KEY, S TEXT, D DATE, TM TIME, DT TIMESTAMP, "
            "R REAL)");
    Unlock();
  }
};

class SQLiteDB : public ::testing::Test {
protected:
  // Declared before FDB so that the directory exists when the database file is created in it, and
  // is destroyed only after FDB.
  TTempDir FDir;
  TTestDB FDB{FDir.File("t.db")};
};

// Turns a thrown ESQLiteException into its text so that it can be compared. Other exception types
// pass through and fail the test.
std::string SQLiteErrorOf(const std::function<void()> &Action) {
  try {
    Action();
  } catch (const ESQLiteException &E) {
    return E.what();
  }
  return "(no exception)";
}

TDateTime Make(int Y, int Mo, int D, int H = 0, int Mi = 0, int S = 0, int Ms = 0) {
  return EncodeDateTime({Y, Mo, D, H, Mi, S, Ms});
}

} // namespace

TEST(DateTimeText, ParsesByLengthAndGivesZeroForAnythingElse) {
  struct TCase {
    const char *Text;
    TDateTime Expected;
  } Cases[] = {
      {"2024-03-07 09:05:00", Make(2024, 3, 7, 9, 5, 0)},
      {"2024-03-07", Make(2024, 3, 7)},
      {"2024-03-07T23:59:59", Make(2024, 3, 7, 23, 59, 59)}, // separators are not examined
      {"2024-02-29 00:00:01", Make(2024, 2, 29, 0, 0, 1)},
      {"2023-02-29", 0},
      {"2024-13-01", 0},
      {"2024-03-07 24:00:00", 0},
      {"2024-03-07 09:05", 0},
      {"2024-3-07", 0},
      {"abcd-03-07", 0},
      {"", 0},
  };
  // Two lengths are accepted: 19 characters for date and time, 10 for a date alone. "2024-03-07
  // 09:05" has 16 and "2024-3-07" has 9, so both give zero, as do texts of the right length with
  // an impossible date, such as 29 February 2023.
  for (const TCase &C : Cases)
    EXPECT_DOUBLE_EQ(ParseDateTimeText(C.Text), C.Expected) << C.Text;

  struct TTimeCase {
    const char *Text;
    int H, M, S, Ms;
    bool Valid;
  } Times[] = {{"09:05:00", 9, 5, 0, 0, true},     {"23:59:59.250", 23, 59, 59, 250, true},
               {"9:05:00", 0, 0, 0, 0, false},     {"24:00:00", 0, 0, 0, 0, false},
               {"09:05:00.25", 0, 0, 0, 0, false}, {"xx:05:00", 0, 0, 0, 0, false}};
  for (const TTimeCase &C : Times) {
    // 1899-12-30 is day zero of TDateTime, so a bare time is just a fraction of a day: 09:05:00 is
    // 545 of 1440 minutes, about 0.378. Accepted texts have 8 characters, or 12 with three digits
    // of milliseconds.
    TDateTime Expected = C.Valid ? Make(1899, 12, 30, C.H, C.M, C.S, C.Ms) : 0;
    EXPECT_DOUBLE_EQ(ParseTimeText(C.Text), Expected) << C.Text;
  }
}

TEST(DateTimeText, WritesFixedWidthTexts) {
  TDateTime Value = Make(2024, 3, 7, 9, 5, 0);
  EXPECT_EQ(FormatDateText(Value), "2024-03-07");
  EXPECT_EQ(FormatTimeText(Value), "09:05:00");
  EXPECT_EQ(FormatDateTimeText(Value), "2024-03-07 09:05:00");
  // A value a hair below the full second still writes the second it rounds to.
  EXPECT_EQ(FormatTimeText(Make(2024, 3, 7, 9, 5, 0) - 1e-10), "09:05:00");
}

TEST_F(SQLiteDB, RoundTripsValuesAndTurnsEmptyAndZeroIntoNull) {
  TLockGuard<TSQLiteDBEx> Lock(FDB);
  FDB.SetNullEmptyStrings(true);
  FDB.SetNullZeroDateTime(true);
  {
    // The named :K takes index 1, so the plain question marks are numbered 2 to 6. The enclosing
    // block ends this query before the SELECT below is opened, since only one statement may be
    // open at a time.
    TSQLiteQuery Query(FDB, "INSERT INTO T (K, S, D, TM, DT, R) VALUES (:K, ?, ?, ?, ?, ?)");
    TDateTime Stamp = Make(2024, 3, 7, 9, 5, 30);
    FDB.SetParamByNameAsInt("K", 1);
    FDB.SetParamAsString(2, "Grüße");
    FDB.SetParamAsDate(3, Stamp);
    FDB.SetParamAsTime(4, Stamp);
    FDB.SetParamAsDateTime(5, Stamp);
    FDB.SetParamAsDouble(6, 2.5);
    FDB.Exec();
    FDB.SetParamByNameAsInt("K", 2);
    FDB.SetParamAsString(2, "");
    FDB.SetParamAsDate(3, 0);
    FDB.SetParamAsTime(4, 0);
    FDB.SetParamAsDateTime(5, 0);
    FDB.ParamSetNull(6);
    FDB.Exec();
    EXPECT_EQ(FDB.RowsAffected(), 1);
    // K is an INTEGER PRIMARY KEY, which SQLite uses as the row id, so the id equals the bound 2.
    EXPECT_EQ(FDB.LastInsertRowId(), 2);
  }
  // Field indexes start at 0, whereas parameter indexes start at 1. The lower-case "tm" below
  // shows that field names match regardless of case.
  TSQLiteQuery Query(FDB, "SELECT K, S, D, TM, DT, R, typeof(S) FROM T ORDER BY K");
  ASSERT_TRUE(FDB.Next());
  EXPECT_EQ(FDB.GetFieldAsString(1), "Grüße");
  EXPECT_DOUBLE_EQ(FDB.GetFieldAsDate(2), Make(2024, 3, 7));
  EXPECT_DOUBLE_EQ(FDB.GetFieldByNameAsTime("tm"), Make(1899, 12, 30, 9, 5, 30));
  EXPECT_DOUBLE_EQ(FDB.GetFieldByNameAsDateTime("DT"), Make(2024, 3, 7, 9, 5, 30));
  // A TIMESTAMP text read as a date gives its date part only.
  EXPECT_DOUBLE_EQ(FDB.GetFieldAsDate(4), Make(2024, 3, 7));
  EXPECT_DOUBLE_EQ(FDB.GetFieldByNameAsDouble("R"), 2.5);
  ASSERT_TRUE(FDB.Next());
  // typeof is evaluated inside SQLite, so it proves that the empty string was stored as NULL;
  // reading S itself gives "" in either case.
  EXPECT_EQ(FDB.GetFieldAsString(6), "null");
  EXPECT_EQ(FDB.GetFieldAsString(1), "");
  for (int Column : {2, 3, 4, 5})
    EXPECT_TRUE(FDB.GetFieldIsNull(Column)) << Column;
  EXPECT_EQ(FDB.GetFieldAsDate(2), 0);
  EXPECT_EQ(FDB.GetFieldAsDateTime(4), 0);
  EXPECT_FALSE(FDB.Next());
}

TEST_F(SQLiteDB, DatesThatDoNotParseReadAsZero) {
  TLockGuard<TSQLiteDBEx> Lock(FDB);
  FDB.ExecSQL("INSERT INTO T (K, D, TM) VALUES (1, '2024-03-0', '9:05')");
  TSQLiteQuery Query(FDB, "SELECT D, TM FROM T");
  ASSERT_TRUE(FDB.Next());
  EXPECT_EQ(FDB.GetFieldAsDate(0), 0);
  EXPECT_EQ(FDB.GetFieldAsTime(1), 0);
}

TEST_F(SQLiteDB, ErrorsCarryTheCodeTextAndSQLitesMessage) {
  TLockGuard<TSQLiteDBEx> Lock(FDB);
  FDB.ExecSQL("INSERT INTO T (K) VALUES (1)");
  EXPECT_EQ(SQLiteErrorOf([&] { FDB.ExecSQL("INSERT INTO T (K) VALUES (1)"); }),
            "Abort due to constraint violation: UNIQUE constraint failed: T.K");
  EXPECT_EQ(SQLiteErrorOf([&] { FDB.FetchTable("SELECT Missing FROM T"); }),
            "SQL error or missing database: no such column: Missing");
  EXPECT_EQ(SQLiteErrorOf([&] { FDB.OpenQuery("SELEC 1"); }),
            "SQL error or missing database: near \"SELEC\": syntax error");
  EXPECT_FALSE(FDB.QueryOpen());
  {
    TSQLiteQuery Query(FDB, "INSERT INTO T (K) VALUES (?)");
    FDB.SetParamAsInt(1, 1);
    EXPECT_EQ(SQLiteErrorOf([&] { FDB.Exec(); }),
              "Abort due to constraint violation: UNIQUE constraint failed: T.K");
    // The statement stays usable.
    FDB.SetParamAsInt(1, 2);
    FDB.Exec();
  }
  // A read error is an error, never "no rows".
  TSQLiteQuery Query(FDB, "SELECT abs(-9223372036854775807 - 1)");
  // The argument is the smallest 64-bit integer, whose absolute value does not fit. The statement
  // therefore opens normally and fails only when it is stepped.
  EXPECT_EQ(SQLiteErrorOf([&] { FDB.Next(); }), "SQL error or missing database: integer overflow");
  try {
    FDB.Next();
  } catch (const ESQLiteException &E) {
    EXPECT_EQ(E.Code(), 1);
  }

  struct TCode {
    int Code;
    const char *Text;
  } Codes[] = {{0, "Successful result"},
               {5, "The database file is locked"},
               {14, "Unable to open the database file"},
               {23, "Authorization denied"},
               {100, "sqlite_step() has another row ready"},
               {101, "sqlite_step() has finished executing"},
               {24, "Unknown DB error (24)"}};
  for (const TCode &C : Codes)
    EXPECT_EQ(TSQLiteDB::ResultCodeText(C.Code), C.Text) << C.Code;
}

TEST_F(SQLiteDB, OpeningAFileThatCannotExistFails) {
  EXPECT_EQ(SQLiteErrorOf([&] { TTestDB Bad(FDir.File("missing/folder/t.db")); }),
            "Unable to open the database file: unable to open database file");
}

TEST_F(SQLiteDB, AccessNeedsTheLockAndBalancedUnlocks) {
  EXPECT_EQ(SQLiteErrorOf([&] { FDB.ExecSQL("SELECT 1"); }), "Database access requires locking");
  EXPECT_EQ(SQLiteErrorOf([&] { FDB.GetVersion(); }), "Database access requires locking");
  FDB.Lock();
  FDB.Lock();
  EXPECT_EQ(FDB.GetVersion(), 0);
  // The lock held by this thread does not let another one in.
  std::string OtherThread;
  // Joining at once makes OtherThread safe to read in the next line.
  std::thread([&] { OtherThread = SQLiteErrorOf([&] { FDB.ExecSQL("SELECT 1"); }); }).join();
  EXPECT_EQ(OtherThread, "Database access requires locking");
  FDB.Unlock();
  FDB.Unlock();
  // One more than the two locks above: the count runs 1, 2, 1, 0, -1. Unlock itself reports
  // nothing; the next access does, with a message different from the one for a count of zero.
  FDB.Unlock();
  EXPECT_EQ(SQLiteErrorOf([&] { FDB.ExecSQL("SELECT 1"); }), "Database locking is not balanced");
  // Raises the count from -1 back to 0, which is balanced again but not locked.
  FDB.Lock();
  EXPECT_EQ(FDB.LockCount(), 0);
}

TEST_F(SQLiteDB, FetchTableAndVersion) {
  TLockGuard<TSQLiteDBEx> Lock(FDB);
  FDB.ExecSQL("INSERT INTO T (K, S) VALUES (1, 'a'); INSERT INTO T (K) VALUES (2)");
  FDB.FetchTable("SELECT K, S FROM T ORDER BY K");
  ASSERT_EQ(FDB.ResultRows(), 2);
  std::vector<std::string> Cells;
  // Cells run row by row with the column names first: two columns times one header and two data
  // rows make 6, though ResultRows counts only the data rows. The NULL in S reads as "".
  for (int I = 0; I < 6; ++I)
    Cells.push_back(FDB.GetResultSet(I));
  EXPECT_EQ(Cells, (std::vector<std::string>{"K", "S", "1", "a", "2", ""}));
  FDB.SetVersion(7);
  EXPECT_EQ(FDB.Version(), 7);
}

TEST_F(SQLiteDB, CollationsAndCaseFunctionsFollowTheLocale) {
  TLockGuard<TSQLiteDBEx> Lock(FDB);
  FDB.FetchTable("SELECT uupper('ärger abc'), ulower('ÄÖÜ ABC'), uupper(NULL), "
                 "'ä' = 'Ä' COLLATE USERNOCASE, 'a' = 'A' COLLATE USER");
  // The query has five columns, so cells 0 to 4 are headers and the values start at 5.
  EXPECT_EQ(FDB.GetResultSet(5), "ÄRGER ABC");
  EXPECT_EQ(FDB.GetResultSet(6), "äöü abc");
  EXPECT_EQ(FDB.GetResultSet(7), "");
  EXPECT_EQ(FDB.GetResultSet(8), "1");
  EXPECT_EQ(FDB.GetResultSet(9), "0");
}

TEST_F(SQLiteDB, ProgrammingErrorsFailAssertions) {
#ifdef NDEBUG
  GTEST_SKIP() << "assertions are compiled out";
#endif
  // In this style each death test starts the program anew and runs this test up to the dying
  // statement, so the parent's open query is unaffected.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TLockGuard<TSQLiteDBEx> Lock(FDB);
  TSQLiteQuery Query(FDB, "SELECT K FROM T WHERE K = :K");
  EXPECT_DEATH(FDB.OpenQuery("SELECT 1"), "a statement is already open");
  // An unknown name fails the same index check as a number that is too high.
  EXPECT_DEATH(FDB.SetParamByNameAsInt("MISSING", 1), "parameter index out of range");
  EXPECT_DEATH(FDB.SetParamAsInt(2, 1), "parameter index out of range");
  EXPECT_DEATH(FDB.GetFieldByNameAsInt("NOPE"), "column index out of range");
  // The open statement was not touched by the failed OpenQuery.
  FDB.SetParamByNameAsInt("K", 1);
  EXPECT_FALSE(FDB.Next());
}

namespace {

class TPlainDB : public TSQLiteDB {
public:
  TPlainDB(const std::string &FileName, bool FollowLinks) : TSQLiteDB(FileName, FollowLinks) {}

protected:
  void InitializeDatabase() override {}
};

} // namespace

TEST(SQLiteDBLinks, ASymbolicLinkIsFollowedOnlyWhenAllowed) {
  TTempDir Dir;
  Dir.WriteFile("real.db", ""); // an empty file is an empty database
  ASSERT_EQ(::symlink(Dir.File("real.db").c_str(), Dir.File("link.db").c_str()), 0);
  // This link leads back to the directory itself, so folder/real.db is the same file as real.db,
  // reached through a linked folder. It is refused as well when links are not followed, although
  // its last component is a regular file.
  ASSERT_EQ(::symlink(Dir.Path().c_str(), Dir.File("folder").c_str()), 0);
  const std::string Refused = "Unable to open the database file: unable to open database file";
  const struct {
    const char *Name;
    bool FollowLinks;
    std::string Error;
  } Cases[] = {
      {"real.db", false, "(no exception)"}, {"link.db", true, "(no exception)"},
      {"link.db", false, Refused},          {"folder/real.db", true, "(no exception)"},
      {"folder/real.db", false, Refused},
  };
  for (const auto &Case : Cases)
    EXPECT_EQ(ErrorOf([&] {
                TPlainDB Db(Dir.File(Case.Name), Case.FollowLinks);
                // No lock is taken here: the demand for one is expected of TSQLiteDBEx, not of the
                // plain TSQLiteDB.
                Db.GetVersion();
              }),
              Case.Error)
        << Case.Name << " " << Case.FollowLinks;
}
