#include "Core.DB.h"
#include "Core.Journal.h"
#include "Core.Logger.h"
#include "Core.Types.h"
#include "TestSupport.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using TRows = std::vector<std::vector<std::string>>;

// Test builds wait 150 ms, not 3 s, for a database locked by another connection.
const bool ShortBudgetsLogger = ShortBudgetsForTestsOf(__FILE__);

class Journal : public ::testing::Test {
protected:
  void SetUp() override {
    FDb = std::make_unique<TDatabase>(FDir.Path());
    Logger = new TLogger();
    Logger->SetJournalStore(std::make_unique<TDatabaseJournal>(*FDb));
  }
  void TearDown() override {
    FreeAndNil(Logger);
    FDb.reset();
    SetNowFunction(nullptr);
  }
  TRows Events() {
    return TSQLiteReader(FDir.File("Vantor.DB"))
        .Rows("SELECT MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE FROM EVENT ORDER BY ID");
  }
  TTempDir FDir;
  std::unique_ptr<TDatabase> FDb;
};

std::chrono::system_clock::time_point FakeClock;
std::chrono::system_clock::time_point FakeNow() {
  return FakeClock;
}

} // namespace

TEST_F(Journal, EntriesQueueUntilFlushAndKeepOrderTimeAndType) {
  SetNowFunction(FakeNow);
  FakeClock = std::chrono::system_clock::now();
  std::vector<std::string> Times;
  for (int I = 0; I < 10; ++I) {
    Logger->LogInfo("entry %d", I);
    Times.push_back(FormatDateTimeText(Now()));
    FakeClock += std::chrono::milliseconds(1100);
  }
  Logger->LogWarning("100% literal");
  Logger->LogError("Sending e-mail failed: %s", "refused");
  EXPECT_TRUE(Events().empty());
  Logger->Flush();
  TRows Rows = Events();
  ASSERT_EQ(Rows.size(), 12u);
  for (int I = 0; I < 10; ++I)
    EXPECT_EQ(Rows[I], (std::vector<std::string>{"entry " + std::to_string(I), Times[I], "2"}));
  EXPECT_EQ(Rows[10][0], "100% literal");
  EXPECT_EQ(Rows[10][2], "1");
  EXPECT_EQ(Rows[11][0], "Sending e-mail failed: refused");
  EXPECT_EQ(Rows[11][2], "0");
  EXPECT_EQ(Logger->PendingCount(), 0);
}

namespace {

// A journal store that counts what it is asked and takes nothing.
class TRefusingJournal : public TJournalStore {
public:
  explicit TRefusingJournal(int &Calls) : FCalls(Calls) {}
  bool Store(std::deque<std::unique_ptr<TLogItem>> &) override {
    ++FCalls;
    return false;
  }
  int Prune(TDateTime) override {
    ++FCalls;
    return 0;
  }

private:
  int &FCalls;
};

} // namespace

TEST(JournalStore, AnEmptyFlushDoesNotAskTheStore) {
  int Calls = 0;
  TLogger Alone;
  Alone.SetJournalStore(std::make_unique<TRefusingJournal>(Calls));
  Alone.Flush();
  EXPECT_EQ(Calls, 0);
  Alone.LogInfo("kept");
  Alone.Flush();
  EXPECT_EQ(Calls, 1);
  EXPECT_EQ(Alone.PendingCount(), 1) << "a store that cannot take them leaves them queued";
}

// Without a store the entries wait; when the logger goes they reach the system journal
// (stderr outside systemd) rather than vanishing.
TEST(JournalStore, EntriesWithoutAStoreWaitAndGoToTheSystemJournalAtTheEnd) {
  testing::internal::CaptureStderr();
  {
    TLogger Alone;
    Alone.LogWarning("nowhere to go");
    Alone.Flush();
    EXPECT_EQ(Alone.PendingCount(), 1);
    EXPECT_EQ(Alone.PruneJournal(Now()), 0);
  }
  const std::string Said = testing::internal::GetCapturedStderr();
  EXPECT_NE(Said.find("1 journal entries could not be stored: no journal store was installed\n"
                      "nowhere to go\n"),
            std::string::npos)
      << Said;
}

TEST_F(Journal, DatabaseErrorKeepsLaterEntriesQueued) {
  Logger->LogInfo("first");
  Logger->LogInfo("second");
  {
    TLockGuard<TSQLiteDBEx> Lock(*FDb);
    FDb->ExecSQL("CREATE TRIGGER NoFirst BEFORE INSERT ON EVENT WHEN NEW.MESSAGE_TEXT = "
                 "'first' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  EXPECT_THROW(Logger->Flush(), ESQLiteException);
  EXPECT_EQ(FDb->LockCount(), 0);
  EXPECT_EQ(Logger->PendingCount(), 2) << "the entry being written stays queued too";
  {
    TLockGuard<TSQLiteDBEx> Lock(*FDb);
    FDb->ExecSQL("DROP TRIGGER NoFirst");
  }
  Logger->LogInfo("third");
  Logger->Flush();
  TRows Rows = Events();
  ASSERT_EQ(Rows.size(), 3u);
  EXPECT_EQ(Rows[0][0], "first");
  EXPECT_EQ(Rows[2][0], "third");
}

TEST_F(Journal, LockedDatabaseKeepsEntriesAndSaysSoOnce) {
  Logger->LogInfo("first");
  sqlite3 *Other = nullptr;
  ASSERT_EQ(sqlite3_open(FDir.File("Vantor.DB").c_str(), &Other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(Other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  Logger->Flush();
  Logger->Flush();
  EXPECT_EQ(Logger->PendingCount(), 2) << "the entry and one notice of the lock";
  sqlite3_exec(Other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(Other);
  Logger->Flush();
  Logger->Flush();
  TRows Rows = Events();
  ASSERT_EQ(Rows.size(), 3u);
  EXPECT_EQ(Rows[0][0], "first");
  EXPECT_EQ(Rows[1][0].rfind("The database is locked by another program", 0), 0u) << Rows[1][0];
  EXPECT_EQ(Rows[2][0].rfind("The database can be written again", 0), 0u) << Rows[2][0];
}

namespace {

// Entries of an earlier run, stamped DaysAgo before Today, in place of any others.
void InsertEntries(TDatabase &Db, const std::vector<double> &DaysAgo, TDateTime Today) {
  TLockGuard<TSQLiteDBEx> Lock(Db);
  Db.ExecSQL("DELETE FROM EVENT");
  TSQLiteQuery Insert(Db, "INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TIME, "
                          "MESSAGE_TYPE) VALUES (?, ?, 2)");
  for (double Days : DaysAgo) {
    Db.SetParamAsString(1, std::to_string(Days));
    Db.SetParamAsDateTime(2, Today - Days);
    Db.Exec();
  }
}

std::chrono::system_clock::time_point Epoch() {
  return std::chrono::system_clock::from_time_t(2 * 86400);
}

} // namespace

// Age counts from the clock, but never from later than the latest stamp stored before
// this run: with the clock 100 days ahead at start, the real entries stay.
TEST_F(Journal, PruneKeepsNinetyDaysAndTheNewestRows) {
  const TDateTime Today = Now();
  const double In1970 = Today - EncodeDateTime({1970, 1, 3});
  struct TCase {
    double ClockAhead; // days
    bool LastIn1970;   // the last run ended before its board learnt the time
    int Deleted;
    std::string Oldest;
  } Cases[] = {
      {0, false, 2, std::to_string(89.99)},
      {100, false, 2, std::to_string(89.99)},
      {-2, false, 0, std::to_string(91.0)}, // a clock behind deletes less, never more
      {0, true, 3, std::to_string(89.99)},  // the stamp of 1970 goes, the others count
  };
  for (const TCase &C : Cases) {
    TearDown();
    SetUp();
    std::vector<double> DaysAgo{91.0, 90.01, 89.99, 1.0, 0.0};
    if (C.LastIn1970)
      DaysAgo.push_back(In1970);
    InsertEntries(*FDb, DaysAgo, Today);
    EXPECT_EQ(Logger->PruneJournal(Today + C.ClockAhead), C.Deleted) << C.ClockAhead;
    TRows Rows = Events();
    ASSERT_FALSE(Rows.empty());
    EXPECT_EQ(Rows[0][0], C.Oldest) << C.ClockAhead;
  }
}

// An entry written by this run is pruned by the row bound only, whatever its stamp says
// (a board that booted in 1970 and learnt the time later).
TEST_F(Journal, EntriesOfThisRunAreNotPrunedByAge) {
  const TDateTime Today = Now();
  InsertEntries(*FDb, {92.0, 1.0}, Today);
  SetNowFunction(Epoch);
  Logger->LogInfo("Vantor has started");
  Logger->Flush();
  SetNowFunction(nullptr);
  EXPECT_EQ(Logger->PruneJournal(Today), 1);
  TRows Rows = Events();
  ASSERT_EQ(Rows.size(), 2u);
  EXPECT_EQ(Rows[0][0], std::to_string(1.0));
  EXPECT_EQ(Rows[1][0], "Vantor has started");
  EXPECT_EQ(Rows[1][1].substr(0, 4), "1970");
}

TEST_F(Journal, FatalEntryIsStoredWithOneNoticeThenTheProcessEnds) {
  Logger->LogInfo("before");
  Logger->LogFatal("%s FATAL: %s", "TUptimeMonitor", "boom");
  Logger->LogInfo("after 1");
  Logger->LogFatal("second fatal");
  Logger->LogInfo("after 2");
  pid_t Child = ::fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    Logger->Flush();
    ::_exit(42); // not reached when the flush ends the process
  }
  int Status = 0;
  ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 1);

  std::vector<std::pair<std::string, std::string>> Expected = {
      {"before", "2"},
      {"TUptimeMonitor FATAL: boom", "0"},
      {"Internal error: service will be restarted", "0"},
      {"after 1", "2"},
      {"second fatal", "0"},
      {"after 2", "2"}};
  TRows Rows = Events();
  ASSERT_EQ(Rows.size(), Expected.size());
  for (size_t I = 0; I < Rows.size(); ++I) {
    EXPECT_EQ(Rows[I][0], Expected[I].first) << I;
    EXPECT_EQ(Rows[I][2], Expected[I].second) << I;
  }
  // The parent still holds the entries: its flush at TearDown must not end the test.
  Logger->SetExitHandler([] {});
}

TEST_F(Journal, DestructorFlushesWhatIsQueued) {
  Logger->LogInfo("Vantor has stopped");
  FreeAndNil(Logger);
  EXPECT_EQ(Events().size(), 1u);
}
