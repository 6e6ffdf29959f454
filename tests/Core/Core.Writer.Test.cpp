#include "Core.Writer.h"

#include "Core.DB.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Test builds wait 150 ms, not 3 s, for a database locked by another connection.
const bool ShortBudgetsWriter = ShortBudgetsForTestsOf(__FILE__);

// Rows of one kind ("a" or "b") for CONFIG, in the order they were handed.
class TNamedRows : public TWriteBatch {
public:
  TNamedRows(TDatabase &Db, std::string Kind, int Value) : FDb(Db), FKind(std::move(Kind)) {
    FValues.push_back(Value);
  }
  void Write() override {
    for (int Value : FValues) {
      TSQLiteQuery Query(FDb, "INSERT INTO CONFIG VALUES (?, ?)");
      FDb.SetParamAsString(1, FKind + "." + std::to_string(Value));
      FDb.SetParamAsInt(2, Value);
      FDb.Exec();
      Query.Free();
    }
  }
  bool Absorb(TWriteBatch &Later) override {
    auto *Rows = dynamic_cast<TNamedRows *>(&Later);
    if (!Rows || Rows->FKind != FKind)
      return false;
    FValues.insert(FValues.end(), Rows->FValues.begin(), Rows->FValues.end());
    return true;
  }
  std::string Contents() const override {
    return std::to_string(FValues.size()) + " " + FKind + " rows";
  }

private:
  TDatabase &FDb;
  std::string FKind;
  std::vector<int> FValues;
};

// Another program's write lock, as "sqlite3" without -readonly holds it.
class TOtherWriter {
public:
  explicit TOtherWriter(const std::string &Path) {
    EXPECT_EQ(sqlite3_open(Path.c_str(), &FDb), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(FDb, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~TOtherWriter() { Release(); }
  void Release() {
    if (!FDb)
      return;
    sqlite3_exec(FDb, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(FDb);
    FDb = nullptr;
  }

private:
  sqlite3 *FDb = nullptr;
};

std::string Stored(const std::string &Path) {
  return TSQLiteReader(Path).Value("SELECT group_concat(PARAM_NAME, ' ') FROM CONFIG");
}

} // namespace

// Hand returns at once while the lock is held; the batches wait, one per kind, and are
// stored in their order once the lock is gone.
TEST(DatabaseWriter, BatchesWaitForALockedDatabaseAndKeepTheirOrder) {
  TTempDir Dir;
  TDatabase Db(Dir.Path());
  const std::string Path = Dir.File("Vantor.DB");
  {
    TDatabaseWriter Writer(Db);
    TOtherWriter Lock(Path);
    for (int Value = 1; Value <= 3; ++Value) {
      Writer.Hand(std::make_unique<TNamedRows>(Db, "a", Value));
      Writer.Hand(std::make_unique<TNamedRows>(Db, "b", Value));
      ASSERT_TRUE(Writer.WaitTried(5s)); // hang guard
    }
    EXPECT_EQ(Writer.Waiting(), 2u) << "a later batch is folded into the waiting one of its kind";
    EXPECT_EQ(Stored(Path), "");
    Lock.Release();
    Writer.Hand(std::make_unique<TNamedRows>(Db, "a", 4));
    ASSERT_TRUE(Writer.WaitTried(5s));
    EXPECT_EQ(Writer.Waiting(), 0u);
    EXPECT_EQ(Stored(Path), "a.1 a.2 a.3 a.4 b.1 b.2 b.3");
  }
}

// A clean stop tries once more; what the lock still keeps out is counted in the system
// journal (stderr outside systemd), not lost without a word.
TEST(DatabaseWriter, AStopTriesOnceMoreAndCountsWhatStaysUnstored) {
  struct TCase {
    bool LockedAtStop;
    std::string Stored, Said;
  } Cases[] = {{false, "a.1 a.2", ""},
               {true, "", "2 a rows could not be stored at stop: The database file is locked"}};
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.LockedAtStop ? "locked at stop" : "free at stop");
    TTempDir Dir;
    TDatabase Db(Dir.Path());
    const std::string Path = Dir.File("Vantor.DB");
    testing::internal::CaptureStderr();
    {
      TOtherWriter Lock(Path);
      auto Writer = std::make_unique<TDatabaseWriter>(Db);
      Writer->Hand(std::make_unique<TNamedRows>(Db, "a", 1));
      Writer->Hand(std::make_unique<TNamedRows>(Db, "a", 2));
      ASSERT_TRUE(Writer->WaitTried(5s)); // hang guard
      if (!C.LockedAtStop)
        Lock.Release();
      Writer.reset();
    }
    const std::string Said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Stored(Path), C.Stored);
    if (C.Said.empty())
      EXPECT_EQ(Said.find("could not be stored"), std::string::npos) << Said;
    else
      EXPECT_NE(Said.find(C.Said), std::string::npos) << Said;
  }
}
