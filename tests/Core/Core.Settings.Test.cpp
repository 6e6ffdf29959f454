/*
 * Exercises the settings against a real SQLite database in a temporary directory: defaults and
 * round trips, password hashing, the switching of background workers, and the budget and quiet
 * hours that hold speed tests back. Each test gets a fresh database and settings object from the
 * fixture. Stored values are read from the file through a separate reader, so these checks do not
 * rest on what the settings object has in memory.
 */
#include "Core.DB.h"
#include "Core.DataBudget.h"
#include "Core.Settings.h"
#include "Core.Types.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Test builds wait 150 ms, not 3 s, for a database locked by another connection.
const bool ShortBudgetsSettings = ShortBudgetsForTestsOf(__FILE__);

// A measuring worker stand-in that, like the uptime monitor, takes the Settings lock
// once per cycle to read its interval.
class TLockingWorker : public TWaitableThread {
public:
  // Raised in the constructor and lowered at the end of the destructor, so a test can tell a
  // worker that was only taken out of its pointer from one that has been joined and destroyed.
  static inline std::atomic<int> Alive{0};
  // The thread is started in the body, once FSettings and FCycles are initialised, because the
  // loop uses both.
  explicit TLockingWorker(TSettings &Settings) : TWaitableThread(false), FSettings(Settings) {
    ++Alive;
    Start();
  }
  // The join has to happen here: after this destructor the members the loop uses are gone. Alive
  // drops after it, so 0 means the thread has ended too.
  ~TLockingWorker() override {
    StopAndWait();
    --Alive;
  }
  std::atomic<int> FCycles{0};

protected:
  void ProtectedExecute() override {
    while (!Terminated()) {
      {
        // The guard covers the read alone, so the lock is free during the wait below.
        TLockGuard<TSettings> Guard(FSettings);
        (void)FSettings.PingInterval();
      }
      ++FCycles;
      // Waiting on the shutdown event instead of sleeping lets a stop cut the pause short.
      if (FShutdown.WaitFor(1ms) == TWaitResult::wrSignaled)
        return;
    }
  }

private:
  TSettings &FSettings;
};

// ApplyWorker sets and clears this pointer; TearDown frees what a test leaves in it.
TLockingWorker *Worker = nullptr;

class SettingsStore : public ::testing::Test {
protected:
  void SetUp() override {
    FDb = std::make_unique<TDatabase>(FDir.Path());
    FSettings = std::make_unique<TSettings>(*FDb);
  }
  void TearDown() override {
    // The order matters: the worker's thread locks *FSettings, and the settings use *FDb, so each
    // goes before what it depends on.
    FreeAndNil(Worker);
    FSettings.reset();
    FDb.reset();
  }
  // Column may be an expression such as typeof(PARAM_VALUE), which tells a stored NULL from empty
  // text. Key is pasted into the statement, so it must not contain a quote.
  std::string Stored(const std::string &Key, const std::string &Column = "PARAM_VALUE") {
    return TSQLiteReader(FDir.File("Vantor.DB"))
        .Value("SELECT " + Column + " FROM CONFIG WHERE PARAM_NAME = '" + Key + "'");
  }
  void Save() {
    TLockGuard<TSettings> Guard(*FSettings);
    FSettings->SaveCommonParams();
  }
  TTempDir FDir;
  std::unique_ptr<TDatabase> FDb;
  std::unique_ptr<TSettings> FSettings;
};

} // namespace

TEST_F(SettingsStore, NewDatabaseYieldsDefaultsAndValuesRoundTrip) {
  FSettings->LoadCommonParams();
  EXPECT_EQ(FSettings->Password(), "");
  EXPECT_TRUE(FSettings->SpeedEnabled());
  EXPECT_EQ(FSettings->SpeedInterval(), 30);
  EXPECT_TRUE(FSettings->UptimeEnabled());
  EXPECT_EQ(FSettings->PingInterval(), 10);
  EXPECT_TRUE(FSettings->CheckPassword(""));
  EXPECT_FALSE(FSettings->CheckPassword("x"));

  FSettings->SetSpeedEnabled(false);
  FSettings->SetSpeedInterval(45);
  FSettings->SetUptimeEnabled(false);
  FSettings->SetPingInterval(25);
  Save();
  // No password is stored as NULL, neither as empty text nor as a hash of it.
  EXPECT_EQ(Stored("access.password", "typeof(PARAM_VALUE)"), "null");
  EXPECT_EQ(Stored("speed.enabled"), "0");

  // A second settings object never saw the setters above, so what it reports was loaded from the
  // rows.
  TSettings Loaded(*FDb);
  Loaded.LoadCommonParams();
  EXPECT_FALSE(Loaded.SpeedEnabled());
  EXPECT_EQ(Loaded.SpeedInterval(), 45);
  EXPECT_FALSE(Loaded.UptimeEnabled());
  EXPECT_EQ(Loaded.PingInterval(), 25);
  EXPECT_EQ(Loaded.Password(), "");
}

TEST_F(SettingsStore, PasswordIsStoredAsASaltedHashAndChecked) {
  FSettings->LoadCommonParams();
  FSettings->SetPassword("s3cret ü");
  Save();
  std::string Hash = Stored("access.password");
  EXPECT_TRUE(TSettings::IsPasswordHash(Hash)) << Hash;
  EXPECT_EQ(Hash.find("s3cret"), std::string::npos);

  TSettings Loaded(*FDb);
  Loaded.LoadCommonParams();
  EXPECT_TRUE(Loaded.CheckPassword("s3cret ü"));
  EXPECT_TRUE(Loaded.CheckPassword("s3cret ü")); // from the record of verified logins
  EXPECT_FALSE(Loaded.CheckPassword("S3cret ü"));
  EXPECT_FALSE(Loaded.CheckPassword(""));

  // A new password drops what was verified before.
  Loaded.SetPassword("other");
  EXPECT_FALSE(Loaded.CheckPassword("s3cret ü"));
  EXPECT_TRUE(Loaded.CheckPassword("other"));
  Loaded.SetPassword("");
  EXPECT_TRUE(Loaded.CheckPassword(""));
  EXPECT_FALSE(Loaded.CheckPassword("other"));

  // Two saves of one password use different salts.
  FSettings->SetPassword("s3cret ü");
  Save();
  EXPECT_NE(Stored("access.password"), Hash);
}

TEST_F(SettingsStore, PasswordInTheClearFromAnOlderDatabaseLogsInAndIsHashedAtTheNextSave) {
  {
    TLockGuard<TSQLiteDBEx> Lock(*FDb);
    // Written past SetPassword, so the row really holds clear text.
    FDb->ExecSQL("INSERT INTO CONFIG VALUES ('access.password', 'legacy')");
  }
  FSettings->LoadCommonParams();
  EXPECT_TRUE(FSettings->CheckPassword("legacy"));
  EXPECT_FALSE(FSettings->CheckPassword("legacy "));
  // No new password is set: the save alone turns the row into a hash, and the same password must
  // still log in.
  Save();
  EXPECT_TRUE(TSettings::IsPasswordHash(Stored("access.password")));
  EXPECT_TRUE(FSettings->CheckPassword("legacy"));
}

TEST_F(SettingsStore, StoredTypesAndNullsFollowTheKeys) {
  {
    TLockGuard<TSQLiteDBEx> Lock(*FDb);
    FDb->ExecSQL("INSERT INTO CONFIG VALUES ('speed.enabled', 0);"
                 "INSERT INTO CONFIG VALUES ('speed.interval', NULL);"
                 "INSERT INTO CONFIG VALUES ('json.alert', '[]')");
  }
  FSettings->LoadCommonParams();
  EXPECT_FALSE(FSettings->SpeedEnabled());
  EXPECT_EQ(FSettings->SpeedInterval(), 30);
  Save();
  // The default that stood in for NULL has been written back as a number.
  EXPECT_EQ(Stored("speed.interval", "typeof(PARAM_VALUE)"), "integer");
  // A key this test never touches through the settings has to survive the save unchanged.
  EXPECT_EQ(Stored("json.alert"), "[]");
}

TEST_F(SettingsStore, SwitchingAWorkerOffUnderTheLockDoesNotDeadlock) {
  auto Factory = [this] { return new TLockingWorker(*FSettings); };
  FSettings->ApplyWorker(Worker, true, Factory);
  ASSERT_NE(Worker, nullptr);
  while (Worker->FCycles < 3)
    std::this_thread::sleep_for(1ms);
  TLockingWorker *First = Worker;

  // Unchanged values leave the running worker alone.
  FSettings->ApplyWorker(Worker, true, Factory);
  EXPECT_EQ(Worker, First);

  // As the settings command does it: lock, switch off, unlock. The worker is waiting
  // for the lock meanwhile; it is joined only after the lock is released.
  FSettings->Lock();
  // The worker pauses 1 ms per cycle, so 5 ms give it time to come round and block on the lock.
  std::this_thread::sleep_for(5ms);
  FSettings->ApplyWorker(Worker, false, Factory);
  // The pointer is cleared at once while the object lives on. Joining here would hang, as the
  // worker cannot notice its stop before it gets the lock held by this thread.
  EXPECT_EQ(Worker, nullptr);
  EXPECT_EQ(TLockingWorker::Alive, 1);
  FSettings->Unlock();
  EXPECT_EQ(TLockingWorker::Alive, 0); // stopped before the command answers

  FSettings->ApplyWorker(Worker, true, Factory);
  EXPECT_NE(Worker, nullptr);
  EXPECT_EQ(TLockingWorker::Alive, 1);
}

// The agent's worker switch sees every applied change with the new values; a change
// whose save fails is switched back to the values before it.
TEST_F(SettingsStore, ChangesReachTheWorkerSwitchAndASaveThatFailsSwitchesBack) {
  FSettings->LoadCommonParams();
  std::vector<std::string> Switched;
  FSettings->SetWorkerSwitch([&Switched](TSettings &Applied) {
    EXPECT_GE(Applied.LockCount(), 1) << "switched under the Settings lock";
    Switched.push_back(std::string(Applied.UptimeEnabled() ? "uptime" : "-") + "," +
                       (Applied.SpeedEnabled() ? "speed" : "-"));
  });
  // Runs the switch with the loaded defaults, which gives the first entry, "uptime,speed".
  FSettings->ApplyCommonParams();
  // The flags are speed, then uptime, hence the entry "uptime,-"; 20 is the ping interval, stored
  // as uptime.interval.
  FSettings->Change(std::nullopt, false, true, 20, 60);
  EXPECT_EQ(Stored("uptime.interval"), "20");
  // Out of range: nothing is switched, nothing saved.
  EXPECT_THROW(FSettings->Change(std::nullopt, true, false, 0, 60), std::invalid_argument);

  sqlite3 *Other = nullptr;
  // A second connection holds the write lock, so the save below cannot get it and throws once its
  // wait is over.
  ASSERT_EQ(sqlite3_open(FDir.File("Vantor.DB").c_str(), &Other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(Other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_THROW(FSettings->Change(std::nullopt, true, false, 30, 90), ESQLiteException);
  sqlite3_exec(Other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(Other);
  EXPECT_EQ(FSettings->PingInterval(), 20);
  EXPECT_EQ(Stored("uptime.interval"), "20");
  // The third entry is the change applied before its save failed, the fourth the switch back. The
  // refused interval of 0 left none.
  EXPECT_EQ(Switched,
            (std::vector<std::string>{"uptime,speed", "uptime,-", "-,speed", "uptime,-"}));
}

// The speed test's gate and the schedule read the month's bytes from the settings'
// database.
TEST_F(SettingsStore, TheGateRefusesPastTheBudgetAndQuietHoursHoldTheScheduleBack) {
  FSettings->LoadCommonParams();
  {
    TLockGuard<TSQLiteDBEx> Lock(*FDb);
    // 600,000,000 + 500,000,000 bytes give the 1.1 GB in the messages below, with 10^9 bytes to a
    // GB.
    InsertSpeedBytes(*FDb, Now(), {600000000, 500000000});
  }
  // A budget of 0 sets no limit. The gate closes before the budget is used up: 2 GB with 0.9 GB
  // left is refused, 3 GB with 1.9 GB left is not.
  struct TCase {
    int Budget;
    std::string Refusal;
  } Cases[] = {{0, ""},
               {3, ""},
               {2, "Data budget reached (1.1 of 2 GB)"},
               {1, "Data budget reached (1.1 of 1 GB)"}};
  for (const TCase &C : Cases) {
    FSettings->ChangeSchedule(C.Budget, 0, 0);
    EXPECT_EQ(FSettings->SpeedTestRefusal(), C.Refusal) << C.Budget;
  }
  // Minutes since midnight, 1320 to 420, so the window runs across midnight. Its end is exclusive:
  // 07:00 is already outside.
  FSettings->ChangeSchedule(0, 22 * 60, 7 * 60);
  EXPECT_TRUE(FSettings->InQuietHours(EncodeDateTime({2024, 5, 2, 23, 30, 0})));
  EXPECT_FALSE(FSettings->InQuietHours(EncodeDateTime({2024, 5, 2, 7, 0, 0})));
}
